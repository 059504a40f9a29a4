#pragma once

#include <algorithm>
#include <atomic>
#include <functional>

#include "engine/tracking/SteadyClock.h"

namespace korvat::test
{

// A steady clock that moves only when the test says so. A wait does not block:
// it runs duringWait (if set) with the lock released, as a real wait would let a
// producer in, and then lets the clock reach the deadline unless notified data
// made the waiter's condition true (the caller checks it again).
class ManualClock : public SteadyClock
{
public:
    int64_t now() override { return time.load(std::memory_order_relaxed); }

    void waitUntil(std::condition_variable&, std::unique_lock<std::mutex>& lock,
                   int64_t deadline) override
    {
        wait(deadline, &lock);
    }

    void waitUntil(WakeSignal&, int64_t deadline) override { wait(deadline, nullptr); }

    void advance(int64_t nanoseconds) { time.fetch_add(nanoseconds, std::memory_order_relaxed); }

    std::atomic<int64_t> time{1'000'000'000};
    std::function<void()> duringWait;
    int waits = 0;
    int64_t lastWaitStart = 0;
    int64_t lastDeadline = 0;

private:
    // The waiter's lock, if it has one, is released while the hook runs, as a real wait lets a
    // producer in.
    void wait(int64_t deadline, std::unique_lock<std::mutex>* lock)
    {
        ++waits;
        lastWaitStart = time.load(std::memory_order_relaxed);
        lastDeadline = deadline;
        if (duringWait)
        {
            if (lock != nullptr)
                lock->unlock();
            auto hook = std::move(duringWait);
            duringWait = nullptr;
            hook();
            if (lock != nullptr)
                lock->lock();
            return;
        }
        time.store(std::max(time.load(std::memory_order_relaxed), deadline),
                   std::memory_order_relaxed);
    }
};

} // namespace korvat::test
