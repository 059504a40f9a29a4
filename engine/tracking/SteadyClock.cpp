/*
 * Implements the real steady clock: readings of std::chrono::steady_clock in nanoseconds, and
 * waits bounded by deadlines read on that same clock.
 */
#include "engine/tracking/SteadyClock.h"

#include <chrono>

namespace korvat
{

int64_t SteadyClock::now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SteadyClock::waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                            int64_t deadline)
{
    // The deadline becomes a steady_clock time point again, so it only means something if it was
    // read from now on this clock.
    wake.wait_until(lock,
                    std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
}

void SteadyClock::waitUntil(WakeSignal& wake, int64_t deadline)
{
    wake.waitUntil(deadline);
}

SteadyClock& SteadyClock::system()
{
    static SteadyClock clock;
    return clock;
}

} // namespace korvat
