#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/graph/Graph.h"
#include "engine/parallel/ThreadFilter.h"
#include "support/CaseName.h"
#include "support/Eventually.h"
#include "support/ThreadStates.h"
#include "support/engine/FloatMode.h"
#include "support/engine/StreamNodes.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using test::CaptureSink;
using test::isUnbrokenRamp;
using test::RampSource;

// Records the threads that deliver blocks, besides what CaptureSink keeps.
class ThreadSink : public CaptureSink
{
public:
    void process(Block block, AudioNodeBase* from) override
    {
        CaptureSink::process(block, from);
        threads.insert(std::this_thread::get_id());
        if (!test::threadFlushesDenormals())
            keptSubnormals.fetch_add(1, std::memory_order_relaxed);
        delivered.fetch_add(1, std::memory_order_release);
    }

    std::set<std::thread::id> threads;
    std::atomic<int> delivered{0};
    // Blocks delivered on a thread without flush-to-zero and denormals-are-zero.
    std::atomic<int> keptSubnormals{0};
};

template <typename Sink = ThreadSink> struct Chain
{
    Chain(float bufferSeconds, bool deferThread, double fs, int n, int nch)
        : stage(bufferSeconds, nullptr, deferThread)
    {
        connectChain({&source, &stage, &sink});
        source.setFs(fs, nullptr);
        source.setNch(nch, nullptr);
        source.setN(n, nullptr);
    }

    // Waits until the stage's thread has pushed everything handed to it.
    void drain()
    {
        while (stage.countReader.position() != stage.countWriter.position())
            std::this_thread::yield();
        // The reader moves before the last push ends; stopping joins the thread,
        // after which everything it pushed is visible here.
        stage.stopThread();
    }

    RampSource source;
    ThreadFilter stage;
    Sink sink;
};

struct SizeCase
{
    float bufferSeconds;
    double fs;
    int n, nch;
    int64_t blocks;
};

class ThreadFilterRings : public ::testing::TestWithParam<SizeCase>
{
};

TEST_P(ThreadFilterRings, WholeBlocksAndTenCountsPerBlock)
{
    const SizeCase c = GetParam();
    Chain chain(c.bufferSeconds, true, c.fs, c.n, c.nch);
    chain.source.start(nullptr);
    EXPECT_EQ(int64_t(chain.stage.sampleRing.size()), c.blocks * c.n * c.nch);
    EXPECT_EQ(int64_t(chain.stage.countRing.size()), c.blocks * 10);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadFilterRings,
    ::testing::Values(SizeCase{0.1f, 48000, 192, 84, 25},
                      // 0.7f lies just below 0.7: rounding, not truncation, gives 70.
                      SizeCase{0.7f, 48000, 480, 2, 70},
                      // Without buffering the ring still holds 16 ms of whole blocks.
                      SizeCase{0.0f, 48000, 192, 84, 4}, SizeCase{0.0f, 48000, 64, 2, 12},
                      SizeCase{0.001f, 44100, 32, 1, 23},
                      // No block length or rate yet: no ring, nothing divided by 0.
                      SizeCase{0.1f, 48000, 0, 2, 0}, SizeCase{0.1f, 0, 64, 2, 0}),
    [](const auto& info)
    {
        return test::caseName("bufferSeconds", info.param.bufferSeconds, "fs", info.param.fs,
                              "block", info.param.n, "channels", info.param.nch);
    });

TEST(ThreadFilter, DeferredStagePassesBlocksOnTheProducersThread)
{
    Chain chain(0.1f, true, 48000, 64, 2);
    chain.source.start(nullptr);
    EXPECT_FALSE(chain.stage.threadRunning());
    chain.source.push(64);
    EXPECT_EQ(chain.sink.blockFrames, (std::vector<int64_t>{64}));
    EXPECT_EQ(chain.sink.threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
}

TEST(ThreadFilter, BlocksFromTheOutPortAreIgnored)
{
    Chain chain(0.1f, true, 48000, 64, 2);
    chain.source.start(nullptr);
    std::vector<float> samples(128, 1.0f);
    chain.stage.process(Block{64, 2, samples.data()}, &chain.stage.out);
    EXPECT_TRUE(chain.sink.blockFrames.empty());
}

struct ProducerCase
{
    float bufferSeconds;
    int nch;
    int maxFrames;
};

class ThreadFilterProducer : public ::testing::TestWithParam<ProducerCase>
{
};

// Many random-length blocks from a producer thread all arrive, in order, on the
// stage's own thread.
TEST_P(ThreadFilterProducer, EveryBlockArrivesInOrder)
{
    const ProducerCase c = GetParam();
    Chain chain(c.bufferSeconds, false, 48000, 64, c.nch);
    chain.source.start(nullptr);
    const int64_t ringFloats = int64_t(chain.stage.sampleRing.size());
    std::thread producer(
        [&]
        {
            std::mt19937 rng(11);
            std::uniform_int_distribution<int> length(1, c.maxFrames);
            for (int i = 0; i < 2000; ++i)
            {
                const int frames = length(rng);
                // Stay within the ring, as a real-time producer must.
                const ThreadFilter& stage = chain.stage;
                while (stage.sampleWriter.position() - stage.sampleReader.position() +
                               frames * c.nch >
                           ringFloats ||
                       stage.countWriter.position() - stage.countReader.position() >=
                           stage.countWriter.size)
                    std::this_thread::yield();
                chain.source.push(frames);
            }
        });
    producer.join();
    chain.drain();
    EXPECT_TRUE(isUnbrokenRamp(chain.sink.samples));
    EXPECT_EQ(int64_t(chain.sink.samples.size()), chain.source.produced);
    EXPECT_EQ(chain.sink.threads.count(std::this_thread::get_id()), 0u);
    for (int64_t nch : chain.sink.blockChannels)
        ASSERT_EQ(nch, c.nch);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadFilterProducer,
                         ::testing::Values(ProducerCase{0.1f, 2, 150}, ProducerCase{0.0f, 3, 64},
                                           ProducerCase{0.01f, 1, 7}),
                         [](const auto& info)
                         {
                             return test::caseName("bufferSeconds", info.param.bufferSeconds,
                                                   "channels", info.param.nch, "frames",
                                                   info.param.maxFrames);
                         });

// The stage's thread runs the rest of the chain with flush-to-zero and denormals-are-zero, though
// the thread that starts it keeps subnormals; so does a thread started anew.
TEST(ThreadFilter, ItsThreadFlushesDenormals)
{
    const test::KeepSubnormals owner;
    Chain chain(0.1f, false, 48000, 64, 2);
    chain.source.start(nullptr);
    for (int i = 0; i < 8; ++i)
        chain.source.push(64);
    chain.drain();
    chain.stage.startThread();
    for (int i = 0; i < 8; ++i)
        chain.source.push(64);
    chain.drain();
    EXPECT_EQ(chain.sink.delivered.load(), 16);
    EXPECT_EQ(chain.sink.threads.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(chain.sink.keptSubnormals.load(), 0);
}

TEST(ThreadFilter, BlockAcrossTheRingEndLeavesAsTwo)
{
    // 0.5 s at 1000 Hz in blocks of 50 frames of 2 channels: a ring of 1000 floats.
    Chain chain(0.5f, false, 1000, 50, 2);
    chain.source.start(nullptr);
    ASSERT_EQ(chain.stage.sampleRing.size(), 1000u);
    for (int i = 0; i < 9; ++i)
        chain.source.push(50);
    while (chain.sink.delivered.load(std::memory_order_acquire) < 9)
        std::this_thread::yield();
    chain.source.push(100); // floats 900 to 1100
    chain.drain();
    ASSERT_EQ(chain.sink.blockFrames.size(), 11u);
    EXPECT_EQ(chain.sink.blockFrames[9], 50);
    EXPECT_EQ(chain.sink.blockFrames[10], 50);
    EXPECT_TRUE(isUnbrokenRamp(chain.sink.samples));
}

TEST(ThreadFilter, BlockLongerThanTheRingPassesOnTheProducersThread)
{
    Chain chain(0.0f, true, 1000, 4, 1); // a ring of 16 frames
    chain.source.start(nullptr);
    ASSERT_EQ(chain.stage.sampleRing.size(), 16u);
    chain.stage.startThread();
    chain.source.push(4);
    chain.source.push(17); // waits for the first block, then goes on from here
    EXPECT_EQ(chain.sink.blockFrames, (std::vector<int64_t>{4, 17}));
    EXPECT_EQ(chain.sink.threads.count(std::this_thread::get_id()), 1u);
    EXPECT_TRUE(isUnbrokenRamp(chain.sink.samples));
    chain.drain();
}

// A sink that holds the stage's thread until the test lets it go.
class GatedSink : public ThreadSink
{
public:
    void process(Block block, AudioNodeBase* from) override
    {
        std::unique_lock<std::mutex> lock(gate);
        ThreadSink::process(block, from);
    }
    std::mutex gate;
};

// The producer runs ahead of a held thread by more than the ring holds: it waits for room
// instead of dropping, and every block arrives in order once the thread goes on.
TEST(ThreadFilter, FullRingHoldsTheProducerUntilTheThreadMakesRoom)
{
    Chain<GatedSink> chain(0.0f, false, 1000, 4, 2);
    chain.source.start(nullptr);
    const int64_t ringBlocks = int64_t(chain.stage.sampleRing.size()) / (4 * 2);
    ASSERT_EQ(ringBlocks, 4);

    std::unique_lock<std::mutex> held(chain.sink.gate);
    std::atomic<int> pushed{0};
    std::atomic<pid_t> producerId{0};
    std::thread producer(
        [&]
        {
            producerId.store(gettid(), std::memory_order_release);
            for (int i = 0; i < 3 * ringBlocks; ++i)
            {
                chain.source.push(4);
                pushed.fetch_add(1, std::memory_order_release);
            }
        });
    // The block held at the gate keeps its place in the ring until its push returns: the ring
    // takes ringBlocks blocks, and the producer gets no further until the gate opens. Its push
    // of the next block waits for room asleep (the thread it waits for may need its processor),
    // waking at least every millisecond to look again: once it has fallen asleep three times
    // more with no block pushed, it has looked again and waited again.
    while (pushed.load(std::memory_order_acquire) < ringBlocks)
        std::this_thread::yield();
    const pid_t producerThread = producerId.load(std::memory_order_acquire);
    const long asleep = test::voluntarySwitches(producerThread);
    EXPECT_TRUE(test::eventually(
        [&]
        {
            return pushed.load(std::memory_order_acquire) > ringBlocks ||
                   test::voluntarySwitches(producerThread) >= asleep + 3;
        }))
        << "the producer neither went on nor fell asleep";
    EXPECT_EQ(pushed.load(std::memory_order_acquire), ringBlocks);
    held.unlock();
    producer.join();
    chain.drain();
    EXPECT_EQ(int64_t(chain.sink.blockFrames.size()), 3 * ringBlocks);
    EXPECT_TRUE(isUnbrokenRamp(chain.sink.samples));
}

// Synchronous mode: a block waits for the thread to push what came before it and then passes on
// the producer's thread, so it has reached the sink when process returns; leaving the mode hands
// the blocks to the thread again.
TEST(ThreadFilter, SynchronousStageFinishesEveryBlockBeforeReturning)
{
    Chain chain(0.1f, false, 48000, 64, 2);
    chain.source.start(nullptr);
    chain.source.push(64);
    chain.stage.setSynchronous(true);
    for (int i = 1; i <= 20; ++i)
    {
        chain.source.push(64);
        ASSERT_EQ(chain.sink.delivered.load(std::memory_order_acquire), i + 1);
    }
    EXPECT_EQ(chain.sink.threads.count(std::this_thread::get_id()), 1u);
    chain.stage.setSynchronous(false);
    chain.source.push(64);
    chain.drain();
    EXPECT_EQ(chain.sink.blockFrames.size(), 22u);
    EXPECT_EQ(chain.sink.threads.size(), 2u);
    EXPECT_TRUE(isUnbrokenRamp(chain.sink.samples));
}

TEST(ThreadFilter, StopThreadMakesNoFurtherPass)
{
    Chain chain(0.0f, false, 48000, 64, 2);
    chain.source.start(nullptr);
    chain.source.push(64);
    chain.drain(); // joins the thread
    ASSERT_EQ(chain.sink.blockFrames.size(), 1u);
    EXPECT_FALSE(chain.stage.threadRunning());

    // A fresh thread starts without a stale permit: nothing is pushed again.
    chain.stage.startThread();
    chain.stage.stopThread();
    chain.stage.stopThread(); // nothing runs: nothing happens
    chain.stage.startThread();
    chain.source.push(64);
    chain.drain();
    EXPECT_EQ(chain.sink.blockFrames, (std::vector<int64_t>{64, 64}));
    EXPECT_TRUE(isUnbrokenRamp(chain.sink.samples));
}

TEST(ThreadFilter, StoppedGraphHandsNothingOver)
{
    Chain chain(0.1f, false, 48000, 64, 1);
    chain.source.start(nullptr);
    chain.source.push(64);
    while (chain.sink.delivered.load(std::memory_order_acquire) < 1)
        std::this_thread::yield();
    chain.source.stop(nullptr);
    chain.source.push(64);
    // A restart with another block length resizes the rings under a parked thread.
    chain.source.setN(32, nullptr);
    chain.source.start(nullptr);
    EXPECT_EQ(chain.stage.sampleRing.size(), size_t(std::llround(0.1 * 48000 / 32) * 32));
    chain.source.push(32);
    chain.drain();
    ASSERT_EQ(chain.sink.blockFrames, (std::vector<int64_t>{64, 32}));
    EXPECT_EQ(chain.sink.samples[64], 129.0f) << "the block pushed while stopped never arrives";
}

TEST(ThreadFilter, StopFromItsOwnThreadIsRefused)
{
    class StoppingSink : public AudioSink
    {
    public:
        void process(Block, AudioNodeBase*) override
        {
            try
            {
                stage->stopThread();
            }
            catch (const std::system_error& e)
            {
                refused = e.code() == std::errc::resource_deadlock_would_occur;
            }
            done.store(true, std::memory_order_release);
        }
        ThreadFilter* stage = nullptr;
        bool refused = false;
        std::atomic<bool> done{false};
    };
    RampSource source;
    ThreadFilter stage(0.1f, nullptr, false);
    StoppingSink sink;
    sink.stage = &stage;
    connectChain({&source, &stage, &sink});
    source.setFs(48000, nullptr);
    source.setNch(1, nullptr);
    source.setN(16, nullptr);
    source.start(nullptr);
    source.push(16);
    while (!sink.done.load(std::memory_order_acquire))
        std::this_thread::yield();
    stage.stopThread();
    EXPECT_TRUE(sink.refused);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
