#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace korvat::test
{

// Ends the test binary with a message when the code under test has not finished long after any
// machine would have: a deadlock then fails its test instead of hanging the run until the test
// driver's own time-out. Not a measure of speed: the limit is far beyond what the slowest build
// needs. A long test that makes progress in steps calls step() after each, and the limit then
// holds for every step rather than for the whole test.
class DeadlockWatchdog
{
public:
    explicit DeadlockWatchdog(std::string what,
                              std::chrono::seconds limit = std::chrono::seconds(120))
        : watcher(
              [this, what = std::move(what), limit]
              {
                  std::unique_lock<std::mutex> lock(mutex);
                  while (!done)
                  {
                      const long seen = steps;
                      if (!woken.wait_for(lock, limit, [&] { return done || steps != seen; }))
                      {
                          std::fprintf(stderr, "deadlock: %s did not finish\n", what.c_str());
                          std::fflush(stderr);
                          std::_Exit(1);
                      }
                  }
              })
    {
    }

    ~DeadlockWatchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        woken.notify_all();
        watcher.join();
    }

    void step()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++steps;
        }
        woken.notify_all();
    }

    DeadlockWatchdog(const DeadlockWatchdog&) = delete;
    DeadlockWatchdog& operator=(const DeadlockWatchdog&) = delete;

private:
    std::mutex mutex;
    std::condition_variable woken;
    bool done = false;
    long steps = 0;
    std::thread watcher; // last: starts once the rest is ready
};

} // namespace korvat::test
