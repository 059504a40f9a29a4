#pragma once

#include <cstdint>

#include <semaphore.h>

namespace korvat {

// A wake-up that one thread gives without ever blocking or taking a lock, and
// another waits for, bounded by a time on the steady clock. Gives are counted:
// each wait takes one, and a give that came before the wait ends it at once.
//
// Threading: give from any thread, including a real-time one (an atomic count
// and, only when someone waits, a kernel wake-up); wait and drain from one
// thread at a time.
class WakeSignal
{
public:
    WakeSignal();
    ~WakeSignal();

    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    void give();
    // Waits until a give or until the steady clock (nanoseconds, the clock of
    // std::chrono::steady_clock) reads deadline; true when it took a give. May
    // return early without one.
    bool waitUntil(int64_t deadline);
    // Takes every give that nobody waited for.
    void drain();

private:
    sem_t semaphore;
};

} // namespace korvat
