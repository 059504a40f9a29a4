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
// needs.
class DeadlockWatchdog
{
public:
    explicit DeadlockWatchdog(std::string what,
                              std::chrono::seconds limit = std::chrono::seconds(120))
        : watcher(
              [this, what = std::move(what), limit]
              {
                  std::unique_lock<std::mutex> lock(mutex);
                  if (!finished.wait_for(lock, limit, [this] { return done; }))
                  {
                      std::fprintf(stderr, "deadlock: %s did not finish\n", what.c_str());
                      std::fflush(stderr);
                      std::_Exit(1);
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
        finished.notify_all();
        watcher.join();
    }

    DeadlockWatchdog(const DeadlockWatchdog&) = delete;
    DeadlockWatchdog& operator=(const DeadlockWatchdog&) = delete;

private:
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watcher; // last: starts once the rest is ready
};

} // namespace korvat::test
