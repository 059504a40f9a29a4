#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/parallel/ParPool.h"
#include "plugin/inputs/PluginRawInputQuor2.h"
#include "support/Eventually.h"
#include "support/ThreadStates.h"
#include "support/engine/HostChainRig.h"
#include "support/engine/NeedsOpenBlas.h"
#include "support/engine/RealtimeCensus.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

TEST(LockCensus, TellsUncontendedFromContendedLocksPerThread)
{
    std::mutex mutex;
    test::ThreadRoleScope audio(test::ThreadRole::audio);
    test::RealtimeCensus census;
    {
        std::lock_guard<std::mutex> lock(mutex); // free: one acquisition, not contended
    }
    std::thread other([&] { std::lock_guard<std::mutex> lock(mutex); });
    other.join();
    census.end();
    EXPECT_EQ(census.of(test::ThreadRole::audio).lockAcquisitions, 1);
    EXPECT_EQ(census.of(test::ThreadRole::audio).lockWaits, 0);
    // The thread's start-up may lock too.
    EXPECT_GE(census.of(test::ThreadRole::other).lockAcquisitions, 1);
    {
        std::lock_guard<std::mutex> lock(mutex); // after the census: not counted
    }
    EXPECT_EQ(census.of(test::ThreadRole::audio).lockAcquisitions, 1);

    // A lock held elsewhere is counted as contended.
    test::RealtimeCensus second;
    std::unique_lock<std::mutex> elsewhere(mutex);
    std::atomic<bool> waiting{false};
    std::thread waiter(
        [&]
        {
            waiting = true;
            std::lock_guard<std::mutex> lock(mutex);
        });
    while (!waiting)
        std::this_thread::yield();
    // The waiter either finds the mutex held or has not reached it yet; hold it until it is
    // counted as contended.
    while (second.of(test::ThreadRole::other).lockWaits == 0)
        std::this_thread::yield();
    elsewhere.unlock();
    waiter.join();
    second.end();
    EXPECT_EQ(second.of(test::ThreadRole::other).lockWaits, 1);
}

using HostChainLocks = test::NeedsOpenBlas<::testing::TestWithParam<test::HostChainCase>>;

// In steady state no thread of the chain ever waits for a lock: over a long run of host
// callbacks, every mutex the audio thread (and the chain's own thread, and the pool's workers)
// takes is free when it takes it. With the chain on the audio thread, the only locks it takes
// are the encoder's and the core's, once per frame (so it never waits on a condition either,
// which would need a mutex of its own); with the chain on its own thread it takes none. The
// metadata thread, which exchanges the encoder under the encoder's lock once per metadata period,
// is given a period far longer than the run: its one pass (the array's status words give 18
// degrees Celsius, so that it re-samples and exchanges) comes with the second block and is over
// before the steady state; it is the one other user of the locks the frames take. Each host tick
// waits for the chain's own thread, as a thread that keeps up in real time has finished by then.
TEST_P(HostChainLocks, LongRunNeverWaitsForALock)
{
    const auto [order, hostFrames] = GetParam();
    constexpr double arrayCelsius = 18.0;
    ParPool pool(2, 0);
    test::HostChainRig rig(order, hostFrames, &pool, 3600.0f);
    std::vector<std::vector<float>> blocks =
        test::capsuleNoiseBlocks(16, hostFrames, 23, arrayCelsius);
    auto callback = [&](int i) { rig.pushInStep(blocks[size_t(i) % blocks.size()].data()); };

    const int warmUp = 24000 / hostFrames; // half a second
    ASSERT_TRUE(rig.warmUp(warmUp, arrayCelsius, callback))
        << "the metadata thread's pass set the encoder to the array's temperature";
    // Threads outside the chain take locks of their own as they fall idle, such as OpenBLAS's
    // workers, which spin for a while after their last job (or the library's start) and then
    // sleep under a mutex: the steady state begins once every thread but this one sleeps.
    ASSERT_TRUE(test::eventually(test::othersAsleep)) << "the process's threads fell idle";

    const int callbacks = 2 * warmUp;
    test::ThreadRoleScope audio(test::ThreadRole::audio);
    test::RealtimeCensus census;
    for (int i = 0; i < callbacks; ++i)
        callback(warmUp + i);
    census.end();
    EXPECT_TRUE(rig.caughtUp) << "the chain's thread never caught up";
    const test::CensusCounts onAudioThread = census.of(test::ThreadRole::audio);
    const test::CensusCounts onOtherThreads = census.of(test::ThreadRole::other);
    EXPECT_EQ(onAudioThread.lockWaits, 0);
    EXPECT_EQ(onOtherThreads.lockWaits, 0);
    const long frameLocks = onAudioThread.lockAcquisitions + onOtherThreads.lockAcquisitions;
    if (hostFrames >= 129)
    {
        // The chain runs on the audio thread: the encoder's and the core's lock once per frame
        // (one frame per host block of 256), free every time.
        EXPECT_EQ(onAudioThread.lockAcquisitions, 2 * callbacks);
        EXPECT_EQ(onOtherThreads.lockAcquisitions, 0);
    }
    else
    {
        // The audio thread only hands blocks over and takes what is ready: no lock at all.
        EXPECT_EQ(onAudioThread.lockAcquisitions, 0);
        EXPECT_GT(frameLocks, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(OrdersAndThreads, HostChainLocks,
                         ::testing::Values(test::HostChainCase{1, 256}, test::HostChainCase{5, 256},
                                           test::HostChainCase{5, 128}),
                         [](const auto& info) { return info.param.name(); });

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
