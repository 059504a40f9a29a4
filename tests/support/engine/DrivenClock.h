#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/tracking/SteadyClock.h"

namespace korvat::test
{

// A steady clock that moves only when the test moves it, and whose waits really wait: a thread
// paced by it (a simulated interface) runs exactly as far as the test has moved the clock and
// then sleeps. A waiter re-reads the clock every fraction of a millisecond of real time, so a
// move never goes unnoticed; the test never depends on how long that takes.
class DrivenClock : public SteadyClock
{
public:
    int64_t now() override { return time.load(std::memory_order_acquire); }

    void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                   int64_t deadline) override
    {
        if (now() < deadline)
            wake.wait_for(lock, std::chrono::microseconds(200));
    }

    void waitUntil(WakeSignal& wake, int64_t deadline) override
    {
        if (now() >= deadline)
            return;
        const auto slice = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        wake.waitUntil(
            std::chrono::duration_cast<std::chrono::nanoseconds>(slice.time_since_epoch()).count());
    }

    void advance(int64_t nanoseconds) { time.fetch_add(nanoseconds, std::memory_order_acq_rel); }
    void advanceSeconds(double seconds)
    {
        advance(static_cast<int64_t>(seconds * 1e9));
    }

    std::atomic<int64_t> time{1'000'000'000};
};

} // namespace korvat::test
