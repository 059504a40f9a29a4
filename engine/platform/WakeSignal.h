#pragma once

#include <cstdint>

#include <semaphore.h>

namespace korvat {

// A wake-up that one thread gives without ever blocking or taking a lock, and
// others wait for, without end or bounded by a time on the steady clock. Gives
// are counted: each wait takes one, and a give that came before the wait ends it
// at once. Several threads may wait at once: every give wakes one of them (the
// kernel's semaphore, which loses no wake-up however the waits interleave).
//
// Threading: give from any thread, including a real-time one (an atomic count
// and, only when someone waits, a kernel wake-up); wait, waitUntil and drain
// from any thread.
class WakeSignal
{
public:
    WakeSignal();
    ~WakeSignal();

    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    void give(int count = 1);
    void wait();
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
