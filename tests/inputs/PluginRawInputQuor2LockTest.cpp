#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include "engine/parallel/ParPool.h"
#include "engine/platform/OpenBlasLibrary.h"
#include "plugin/inputs/PluginRawInputQuor2.h"
#include "support/CaseName.h"
#include "support/engine/HostChainRig.h"

// The test binary's pthread_mutex_lock: it forwards to the next definition (the C library's, or a
// sanitizer's in front of it), and while a test has armed the census it counts, for the audio
// thread and for all other threads, every acquisition and every acquisition that found the mutex
// held (so that the caller had to wait). std::mutex, std::lock_guard and std::unique_lock all
// come through it, and so does every wait on a std::condition_variable, which needs its mutex
// locked first. Unarmed it only forwards, so every other test of the binary sees the usual
// behaviour.
namespace
{

std::atomic<bool> censusArmed{false};
// The thread whose locks are told apart: the test's own thread, standing in for the host's audio
// thread.
std::atomic<pthread_t> audioThread{};

struct LockCounts
{
    std::atomic<long> acquisitions{0};
    std::atomic<long> contended{0};
};
LockCounts onAudioThread;
LockCounts onOtherThreads;

LockCounts* countsOfCaller()
{
    if (!censusArmed.load(std::memory_order_relaxed))
        return nullptr;
    return pthread_equal(pthread_self(), audioThread.load(std::memory_order_relaxed))
               ? &onAudioThread
               : &onOtherThreads;
}

template <typename Fn> Fn next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using MutexFn = int (*)(pthread_mutex_t*);

} // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    static const MutexFn lock = next<MutexFn>("pthread_mutex_lock");
    static const MutexFn tryLock = next<MutexFn>("pthread_mutex_trylock");
    if (LockCounts* counts = countsOfCaller())
    {
        counts->acquisitions.fetch_add(1, std::memory_order_relaxed);
        const int tried = tryLock(mutex);
        if (tried != EBUSY)
            return tried;
        counts->contended.fetch_add(1, std::memory_order_relaxed);
    }
    return lock(mutex);
}

namespace korvat
{
namespace
{

// Counts locks and waits between construction and the end of the census, with the calling
// thread as the audio thread.
class LockCensus
{
public:
    LockCensus()
    {
        for (LockCounts* c : {&onAudioThread, &onOtherThreads})
        {
            c->acquisitions.store(0);
            c->contended.store(0);
        }
        audioThread.store(pthread_self());
        censusArmed.store(true);
    }
    ~LockCensus() { censusArmed.store(false); }
    void end() { censusArmed.store(false); }
};

TEST(LockCensus, TellsUncontendedFromContendedLocksPerThread)
{
    std::mutex mutex;
    LockCensus census;
    {
        std::lock_guard<std::mutex> lock(mutex); // free: one acquisition, not contended
    }
    std::thread other([&] { std::lock_guard<std::mutex> lock(mutex); });
    other.join();
    census.end();
    EXPECT_EQ(onAudioThread.acquisitions.load(), 1);
    EXPECT_EQ(onAudioThread.contended.load(), 0);
    EXPECT_GE(onOtherThreads.acquisitions.load(), 1); // the thread's start-up may lock too
    {
        std::lock_guard<std::mutex> lock(mutex); // after the census: not counted
    }
    EXPECT_EQ(onAudioThread.acquisitions.load(), 1);

    // A lock held elsewhere is counted as contended.
    LockCensus second;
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
    while (onOtherThreads.contended.load() == 0)
        std::this_thread::yield();
    elsewhere.unlock();
    waiter.join();
    second.end();
    EXPECT_EQ(onOtherThreads.contended.load(), 1);
}

struct LockCase
{
    int order;
    int hostFrames; // 256: the chain runs on the audio thread; 128: on its own thread
};

class HostChainLocks : public ::testing::TestWithParam<LockCase>
{
protected:
    void SetUp() override
    {
        if (!openBlas().isLoaded())
            GTEST_SKIP() << "OpenBLAS is needed for the encoder";
    }
};

// In steady state no thread of the chain ever waits for a lock: over a long run of host
// callbacks, every mutex the audio thread (and the chain's own thread, and the pool's workers)
// takes is free when it takes it. With the chain on the audio thread, the only locks it takes
// are the encoder's and the core's, once per frame (so it never waits on a condition either,
// which would need a mutex of its own); with the chain on its own thread it takes none. The
// metadata thread, which exchanges the encoder under the encoder's lock once per metadata period,
// is given a period far longer than the run (its first pass ends during the warm-up); it is the one
// other user of the locks the frames take.
TEST_P(HostChainLocks, LongRunNeverWaitsForALock)
{
    const auto [order, hostFrames] = GetParam();
    ParPool pool(2, 0);
    test::HostChainRig rig(order, hostFrames, &pool, 3600.0f);
    std::vector<std::vector<float>> blocks = test::capsuleNoiseBlocks(16, hostFrames, 23);
    auto callback = [&](int i) { rig.push(blocks[size_t(i) % blocks.size()].data()); };

    const int warmUp = 24000 / hostFrames; // half a second
    for (int i = 0; i < warmUp; ++i)
        callback(i);
    // The metadata thread's first pass (its signal comes with the second block) re-samples the
    // whole encoder before it exchanges it under the encoder's lock; under a sanitizer on a busy
    // machine that takes a second or more, and it must be over before the steady state.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
#else
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
#endif

    const int callbacks = 2 * warmUp;
    {
        LockCensus census;
        for (int i = 0; i < callbacks; ++i)
        {
            callback(warmUp + i);
            if (hostFrames < 129)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Let the chain's own thread finish the last blocks inside the census.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(onAudioThread.contended.load(), 0);
    EXPECT_EQ(onOtherThreads.contended.load(), 0);
    const long frameLocks = onAudioThread.acquisitions.load() + onOtherThreads.acquisitions.load();
    if (hostFrames >= 129)
    {
        // The chain runs on the audio thread: the encoder's and the core's lock once per frame
        // (one frame per host block of 256), free every time.
        EXPECT_EQ(onAudioThread.acquisitions.load(), 2 * callbacks);
        EXPECT_EQ(onOtherThreads.acquisitions.load(), 0);
    }
    else
    {
        // The audio thread only hands blocks over and takes what is ready: no lock at all.
        EXPECT_EQ(onAudioThread.acquisitions.load(), 0);
        EXPECT_GT(frameLocks, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(OrdersAndThreads, HostChainLocks,
                         ::testing::Values(LockCase{1, 256}, LockCase{5, 256}, LockCase{5, 128}),
                         [](const auto& info) {
                             return test::caseName("order", info.param.order, "block",
                                                   info.param.hostFrames);
                         });

} // namespace
} // namespace korvat
