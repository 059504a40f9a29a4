#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "engine/platform/WakeSignal.h"
#include "support/engine/RealtimeCensus.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

int64_t steadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr int64_t oneMinute = 60'000'000'000;

TEST(WakeSignal, AGiveBeforeTheWaitEndsItAndIsTakenOnce)
{
    WakeSignal signal;
    signal.give();
    EXPECT_TRUE(signal.waitUntil(steadyNow() + oneMinute));
    // Taken: the next wait runs to its deadline (already past).
    EXPECT_FALSE(signal.waitUntil(steadyNow() - 1));
}

TEST(WakeSignal, WaitEndsAtItsDeadlineWithoutAGive)
{
    WakeSignal signal;
    const int64_t deadline = steadyNow() + 2'000'000; // 2 ms
    EXPECT_FALSE(signal.waitUntil(deadline));
    EXPECT_GE(steadyNow(), deadline);
}

TEST(WakeSignal, DrainTakesEveryGive)
{
    WakeSignal signal;
    for (int i = 0; i < 3; ++i)
        signal.give();
    signal.drain();
    EXPECT_FALSE(signal.waitUntil(steadyNow() - 1));
}

// A give from another thread ends a wait whose deadline is a minute away, and the giver neither
// allocates nor takes a lock.
TEST(WakeSignal, AGiveFromAnotherThreadWakesTheWaiter)
{
    WakeSignal signal;
    std::atomic<bool> waiting{false};
    test::CensusCounts giver;
    std::thread device(
        [&]
        {
            while (!waiting.load())
                std::this_thread::yield();
            test::ThreadRoleScope role(test::ThreadRole::device);
            test::RealtimeCensus census;
            signal.give();
            census.end();
            giver = census.of(test::ThreadRole::device);
        });
    waiting.store(true);
    EXPECT_TRUE(signal.waitUntil(steadyNow() + oneMinute));
    device.join();
    EXPECT_EQ(giver.allocations, 0);
    EXPECT_EQ(giver.lockAcquisitions, 0);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
