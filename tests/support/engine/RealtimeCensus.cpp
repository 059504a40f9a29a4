/*
 * Replaces the global operator new and delete and pthread_mutex_lock so that, while a
 * RealtimeCensus is armed, every allocation, lock acquisition and contended acquisition is tallied
 * in the counters of the calling thread's role. Every operator new goes through allocate or
 * allocateAligned, which first ask noteAllocation whether an armed AllocationFailure wants this
 * one to fail, then allocate with malloc or aligned_alloc and add the block's usable size to
 * heldBytes. Every operator delete goes through release, which subtracts the same usable size.
 * AllocationPeak reads the running maximum, and the lock forwards to the next definition found by
 * dlsym.
 */
#include "support/engine/RealtimeCensus.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>

namespace
{

using korvat::test::ThreadRole;

// Must equal the number of ThreadRole enumerators, since counts is indexed by the role cast to
// int.
constexpr int roleCount = 3;

struct RoleCounts
{
    std::atomic<long> allocations{0};
    std::atomic<long> lockAcquisitions{0};
    std::atomic<long> lockWaits{0};
};

std::atomic<bool> censusArmed{false};
RoleCounts counts[roleCount];

// Bytes of the blocks the allocation functions have handed out and not yet taken back, on every
// thread (as malloc_usable_size counts them), and the most held at once since the last
// AllocationPeak began.
std::atomic<long long> heldBytes{0};
std::atomic<long long> mostHeldBytes{0};

void noteHeld(void* p)
{
    if (p == nullptr)
        return;
    const auto size = static_cast<long long>(malloc_usable_size(p));
    // fetch_add returns the old total, so adding size gives the new one: 100 held plus a 32-byte
    // block gives 132.
    const long long held = heldBytes.fetch_add(size, std::memory_order_relaxed) + size;
    long long most = mostHeldBytes.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads most, so the loop stops once this thread stored
    // held or another stored at least as much.
    while (held > most &&
           !mostHeldBytes.compare_exchange_weak(most, held, std::memory_order_relaxed))
    {
    }
}

void noteReleased(void* p)
{
    if (p != nullptr)
        heldBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)),
                            std::memory_order_relaxed);
}

// Plain data, so that reading it from an allocation function never allocates.
thread_local ThreadRole threadRole = ThreadRole::other;
// The calling thread's allocations since its AllocationFailure was made; 0 = none armed.
thread_local long failureAt = 0;
thread_local long allocationsSinceArmed = 0;
thread_local bool failureHappened = false;

RoleCounts* countsOfCaller()
{
    if (!censusArmed.load(std::memory_order_relaxed))
        return nullptr;
    return &counts[static_cast<int>(threadRole)];
}

// Counts the allocation, and tells whether it is the one to fail.
bool noteAllocation()
{
    if (RoleCounts* c = countsOfCaller())
        c->allocations.fetch_add(1, std::memory_order_relaxed);
    // Zero means no AllocationFailure is armed on this thread; the census count above still
    // happens.
    if (failureAt == 0)
        return false;
    // With failureAt 3, only the third allocation returns true; later ones pass 3 and never match
    // again, so the failure happens once.
    if (++allocationsSinceArmed != failureAt)
        return false;
    failureHappened = true;
    return true;
}

void* allocate(std::size_t size)
{
    if (noteAllocation())
        return nullptr;
    // A zero-byte malloc may return null, which the throwing operators would turn into bad_alloc;
    // one byte avoids that.
    void* p = std::malloc(size == 0 ? 1 : size);
    noteHeld(p);
    return p;
}

void* allocateAligned(std::size_t size, std::align_val_t alignment)
{
    if (noteAllocation())
        return nullptr;
    const std::size_t a = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes at alignment 64
    // rounds to 128, and 0 becomes 64.
    const std::size_t rounded = (size + a - 1) / a * a;
    void* p = std::aligned_alloc(a, rounded == 0 ? a : rounded);
    noteHeld(p);
    return p;
}

// Out of line, so that the compiler does not pair a free it can see with the operator new that
// allocated through malloc and warn about a mismatch that is none.
[[gnu::noinline]] void release(void* p) noexcept
{
    noteReleased(p);
    std::free(p);
}

template <typename Fn> Fn next(const char* name)
{
    // RTLD_NEXT skips this definition and finds the one after it in lookup order.
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using MutexFn = int (*)(pthread_mutex_t*);

} // namespace

void* operator new(std::size_t size)
{
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}

void* operator new(std::size_t size, std::align_val_t alignment)
{
    if (void* p = allocateAligned(size, alignment))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size, std::align_val_t alignment)
{
    if (void* p = allocateAligned(size, alignment))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    release(p);
}

void operator delete[](void* p) noexcept
{
    release(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    release(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    release(p);
}

void operator delete(void* p, std::align_val_t) noexcept
{
    release(p);
}

void operator delete[](void* p, std::align_val_t) noexcept
{
    release(p);
}

void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    release(p);
}

void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    release(p);
}

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    // Resolved once, on the first call, and reused after that.
    static const MutexFn lock = next<MutexFn>("pthread_mutex_lock");
    static const MutexFn tryLock = next<MutexFn>("pthread_mutex_trylock");
    if (RoleCounts* c = countsOfCaller())
    {
        c->lockAcquisitions.fetch_add(1, std::memory_order_relaxed);
        // Trying first lets a held mutex count as a wait; success or any error other than EBUSY is
        // returned as it is.
        const int tried = tryLock(mutex);
        if (tried != EBUSY)
            return tried;
        c->lockWaits.fetch_add(1, std::memory_order_relaxed);
    }
    // Reached when unarmed, and when the armed try found the mutex held.
    return lock(mutex);
}

namespace korvat::test
{

// Keeping the old role lets nested scopes restore roles in reverse order.
ThreadRoleScope::ThreadRoleScope(ThreadRole role) : previous(threadRole)
{
    threadRole = role;
}

ThreadRoleScope::~ThreadRoleScope()
{
    threadRole = previous;
}

RealtimeCensus::RealtimeCensus()
{
    // The counts are shared by every census, so they are zeroed before arming; this is why only
    // one census can run at a time.
    for (RoleCounts& c : counts)
    {
        c.allocations.store(0);
        c.lockAcquisitions.store(0);
        c.lockWaits.store(0);
    }
    censusArmed.store(true);
}

RealtimeCensus::~RealtimeCensus()
{
    end();
}

void RealtimeCensus::end()
{
    // The counts are kept after this, so of() still reads them until the next census zeroes them.
    censusArmed.store(false);
}

CensusCounts RealtimeCensus::of(ThreadRole role) const
{
    const RoleCounts& c = counts[static_cast<int>(role)];
    return {c.allocations.load(), c.lockAcquisitions.load(), c.lockWaits.load()};
}

CensusCounts RealtimeCensus::total() const
{
    CensusCounts sum;
    for (const ThreadRole role : {ThreadRole::audio, ThreadRole::device, ThreadRole::other})
    {
        const CensusCounts c = of(role);
        sum.allocations += c.allocations;
        sum.lockAcquisitions += c.lockAcquisitions;
        sum.lockWaits += c.lockWaits;
    }
    return sum;
}

AllocationFailure::AllocationFailure(long nth)
{
    // Resetting before failureAt is set makes nth count from this point.
    allocationsSinceArmed = 0;
    failureHappened = false;
    failureAt = nth;
}

AllocationFailure::~AllocationFailure()
{
    failureAt = 0;
}

bool AllocationFailure::happened() const
{
    return failureHappened;
}

long AllocationFailure::allocations() const
{
    return allocationsSinceArmed;
}

AllocationPeak::AllocationPeak() : heldAtStart(heldBytes.load())
{
    // Setting the peak to the current total means only later rises count, and bytes() is 0 when
    // nothing climbs above the start.
    mostHeldBytes.store(heldAtStart);
}

long long AllocationPeak::bytes() const
{
    return mostHeldBytes.load() - heldAtStart;
}

} // namespace korvat::test
