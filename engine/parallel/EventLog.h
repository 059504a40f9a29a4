#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace korvat {

// One entry of the pool's event log.
struct PoolEvent
{
    int64_t time = 0;      // steady-clock nanoseconds when written
    int32_t processor = 0; // logical processor the writing thread ran on
    int32_t thread = 0;    // ParPool::threadIndex of the writing thread
    int32_t kind = 0;      // kindBusyBegin, kindBusyEnd, kindMark; 0 = never written
};

// A fixed ring of the last `capacity` events. Event number k (from 0) lives in
// entry k mod capacity, so each event overwrites the one capacity events older.
//
// Threading: any number of threads write at once without a lock or allocation;
// a reader (the CPU plot on the message thread) copies the entries while they
// go on. Each entry carries a sequence stamp (2k + 1 while event k is being
// written, 2k + 2 once it is complete), so a copy either sees one whole event or
// reports the entry as never written: no entry mixes two events. A writer that
// finds its entry being written by another thread, or already holding a newer
// event, drops its event rather than wait; that takes a writer stalled for a
// whole lap of the ring.
class EventLog
{
public:
    static constexpr int32_t kindBusyBegin = 1;
    static constexpr int32_t kindBusyEnd = 2;
    static constexpr int32_t kindMark = 3;

    // A log of capacity zeroed entries and a count of 0.
    explicit EventLog(int capacity);

    void write(const PoolEvent& event);

    // Copies every entry, in entry order, into entries (resized to capacity()),
    // and returns the count read after the copy, which may already include
    // events that the copy missed. An entry caught half-written comes out zero.
    int64_t copyTo(std::vector<PoolEvent>& entries) const;

    int64_t capacity() const { return capacityEntries; }
    // Events ever written (claimed).
    int64_t count() const { return written.load(std::memory_order_acquire); }

private:
    struct Slot
    {
        std::atomic<uint64_t> stamp{0};
        std::atomic<int64_t> time{0};
        std::atomic<int32_t> processor{0};
        std::atomic<int32_t> thread{0};
        std::atomic<int32_t> kind{0};
    };

    std::unique_ptr<Slot[]> slots;
    int64_t capacityEntries;
    std::atomic<int64_t> written{0};
};

} // namespace korvat
