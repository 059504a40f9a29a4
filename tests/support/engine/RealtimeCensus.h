#pragma once

#include <cstdint>

// The real-time census of a test binary. The binary that links RealtimeCensus.cpp gets its global
// allocation functions (plain malloc and free) and its pthread_mutex_lock (forwarding to the next
// definition: the C library's, or a sanitizer's in front of it) from there. While a census is
// armed they count, per role of the calling thread, every allocation, every lock acquisition and
// every acquisition that found the mutex held, so that the caller had to wait. std::mutex,
// std::lock_guard and std::unique_lock all come through pthread_mutex_lock, and so does every wait
// on a std::condition_variable, which needs its mutex locked first. Unarmed they only forward, so
// every other test of the binary sees the usual behaviour.
//
// The allocation functions can also be told to fail one allocation of one thread, so that a test
// can inject std::bad_alloc at any point of a piece of code.
//
// They also keep count of the bytes held, so that a test can measure the most memory a piece of
// code takes at once (AllocationPeak).

namespace korvat::test
{

// The part a thread plays in a census. A thread that was not told otherwise counts as other.
enum class ThreadRole
{
    audio,  // the host's audio thread
    device, // the array device's callback thread
    other,
};

// The calling thread plays role until this goes; then its previous role again. A thread may
// change roles at any time, for example when one thread runs both sides of a simulated timeline.
class ThreadRoleScope
{
public:
    explicit ThreadRoleScope(ThreadRole role);
    ~ThreadRoleScope();
    ThreadRoleScope(const ThreadRoleScope&) = delete;
    ThreadRoleScope& operator=(const ThreadRoleScope&) = delete;

private:
    ThreadRole previous;
};

struct CensusCounts
{
    long allocations = 0;
    long lockAcquisitions = 0;
    long lockWaits = 0; // acquisitions that found the mutex held
};

// Counts on every thread from construction until end() (or destruction); one census at a time.
class RealtimeCensus
{
public:
    RealtimeCensus();
    ~RealtimeCensus();
    RealtimeCensus(const RealtimeCensus&) = delete;
    RealtimeCensus& operator=(const RealtimeCensus&) = delete;

    void end();
    CensusCounts of(ThreadRole role) const;
    // All roles together.
    CensusCounts total() const;
};

// Makes the calling thread's allocation number `nth` (1 for the next one) from construction on
// throw std::bad_alloc, once; the thread's later allocations succeed again. Disarmed when it goes.
class AllocationFailure
{
public:
    explicit AllocationFailure(long nth);
    ~AllocationFailure();
    AllocationFailure(const AllocationFailure&) = delete;
    AllocationFailure& operator=(const AllocationFailure&) = delete;

    // Whether the allocation failed (the thread reached it).
    bool happened() const;
    // The thread's allocations since construction, the failed one included.
    long allocations() const;
};

// The most bytes held at once through the allocation functions, on every thread together, from
// construction on, counted from what was held at construction: blocks allocated before and freed
// meanwhile lower the count, so a measure of what a step takes starts after the frees before it.
// One at a time.
class AllocationPeak
{
public:
    AllocationPeak();
    AllocationPeak(const AllocationPeak&) = delete;
    AllocationPeak& operator=(const AllocationPeak&) = delete;

    long long bytes() const;

private:
    long long heldAtStart;
};

} // namespace korvat::test
