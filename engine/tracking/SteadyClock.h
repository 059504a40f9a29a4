#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/platform/WakeSignal.h"

namespace korvat
{

// The steady clock as the buffer tracker sees it: nanoseconds since an
// arbitrary epoch, and waits (on a condition variable, or on a wake-up whose
// giver never blocks) bounded by a time on that same clock. The system clock is
// the real one; tests substitute a clock they drive by hand, so that rates,
// warm-up and stalls play out deterministically.
//
// Threading: now and waitUntil may be called from any thread.
class SteadyClock
{
public:
    virtual ~SteadyClock() = default;

    // Steady-clock nanoseconds.
    virtual int64_t now();
    // Waits on wake (lock held on entry and on return, released while waiting)
    // until it is notified or the clock reads deadline; may return early.
    virtual void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                           int64_t deadline);
    // Waits until wake is given (taking the give) or the clock reads deadline;
    // may return early.
    virtual void waitUntil(WakeSignal& wake, int64_t deadline);

    // The process-wide real steady clock.
    static SteadyClock& system();
};

} // namespace korvat
