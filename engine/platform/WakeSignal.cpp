/*
 * Wraps a process-private POSIX semaphore that starts at zero: give posts, wait takes one,
 * waitUntil takes one before an absolute monotonic deadline, and drain takes what is left without
 * blocking.
 */
#include "engine/platform/WakeSignal.h"

#include <cerrno>
#include <ctime>

namespace korvat {

WakeSignal::WakeSignal()
{
    sem_init(&semaphore, 0, 0);
}

WakeSignal::~WakeSignal()
{
    sem_destroy(&semaphore);
}

void WakeSignal::give(int count)
{
    for (int i = 0; i < count; ++i)
        sem_post(&semaphore);
}

void WakeSignal::wait()
{
    // Retries only on EINTR; any other error ends the wait without a give.
    while (sem_wait(&semaphore) != 0 && errno == EINTR)
    {
    }
}

bool WakeSignal::waitUntil(int64_t deadline)
{
    // std::chrono::steady_clock reads CLOCK_MONOTONIC.
    timespec until{};
    until.tv_sec = static_cast<time_t>(deadline / 1'000'000'000);
    until.tv_nsec = static_cast<long>(deadline % 1'000'000'000);
    // Division truncates toward zero, so a deadline of -1 ns gives 0 s and -1 ns, which becomes -1
    // s and 999999999 ns.
    if (until.tv_nsec < 0)
    {
        until.tv_sec -= 1;
        until.tv_nsec += 1'000'000'000;
    }
    return sem_clockwait(&semaphore, CLOCK_MONOTONIC, &until) == 0;
}

void WakeSignal::drain()
{
    while (sem_trywait(&semaphore) == 0)
    {
    }
}

} // namespace korvat
