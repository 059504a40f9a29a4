#include "engine/parallel/EventLog.h"

#include <algorithm>

namespace korvat {

EventLog::EventLog(int capacity)
    : slots(new Slot[static_cast<size_t>(std::max(capacity, 1))]),
      capacityEntries(std::max(capacity, 1))
{
}

void EventLog::write(const PoolEvent& event)
{
    const int64_t k = written.fetch_add(1, std::memory_order_relaxed);
    Slot& slot = slots[static_cast<size_t>(k % capacityEntries)];
    const uint64_t writing = 2 * static_cast<uint64_t>(k) + 1;

    // Claim the entry: only from a complete (even) stamp of an older event.
    uint64_t stamp = slot.stamp.load(std::memory_order_relaxed);
    do
    {
        if ((stamp & 1) != 0 || stamp >= writing)
            return;
    } while (!slot.stamp.compare_exchange_weak(stamp, writing, std::memory_order_relaxed));
    // Release stores: a reader whose acquire load sees any of these fields also
    // sees the claim above when it checks the stamp again.
    slot.time.store(event.time, std::memory_order_release);
    slot.processor.store(event.processor, std::memory_order_release);
    slot.thread.store(event.thread, std::memory_order_release);
    slot.kind.store(event.kind, std::memory_order_release);
    slot.stamp.store(writing + 1, std::memory_order_release);
}

int64_t EventLog::copyTo(std::vector<PoolEvent>& entries) const
{
    entries.resize(static_cast<size_t>(capacityEntries));
    for (int64_t i = 0; i < capacityEntries; ++i)
    {
        const Slot& slot = slots[static_cast<size_t>(i)];
        PoolEvent event;
        const uint64_t before = slot.stamp.load(std::memory_order_acquire);
        event.time = slot.time.load(std::memory_order_acquire);
        event.processor = slot.processor.load(std::memory_order_acquire);
        event.thread = slot.thread.load(std::memory_order_acquire);
        event.kind = slot.kind.load(std::memory_order_acquire);
        const uint64_t after = slot.stamp.load(std::memory_order_relaxed);
        const bool whole = before != 0 && (before & 1) == 0 && before == after;
        entries[static_cast<size_t>(i)] = whole ? event : PoolEvent{};
    }
    return count();
}

} // namespace korvat
