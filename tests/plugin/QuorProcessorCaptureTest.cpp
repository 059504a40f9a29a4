#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "analysis/DirectionMap.h"
#include "engine/dsp/Blas.h"
#include "engine/platform/OpenBlasLibrary.h"
#include "plugin/QuorProcessor.h"
#include "support/juce/BufferNoise.h"
#include "support/juce/ObservedProcessor.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using Ring = DirectionMap::Ring;
using test::deliverNotifications;
using test::NotificationCounts;
using test::ObservedProcessor;

constexpr double rate = 48000.0;
constexpr int blockFrames = 256;

class QuorProcessorCaptureTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!openBlas().isLoaded())
            GTEST_SKIP() << "machine: no BLAS library configured";
        openblas_set_num_threads(1);
        processor = std::make_unique<ObservedProcessor>(counts);
        deliverNotifications();
    }

    void TearDown() override
    {
        processor.reset();
        deliverNotifications();
    }

    // Blocks of capsule noise through the running processor.
    void play(int blocks)
    {
        std::normal_distribution<float> noise(0.0f, 0.05f);
        juce::AudioBuffer<float> buffer(89, blockFrames);
        juce::MidiBuffer midi;
        for (int b = 0; b < blocks; ++b)
        {
            test::fillNoise(buffer, rng, std::ref(noise), 84);
            processor->processBlock(buffer, midi);
        }
    }

    NotificationCounts counts;
    std::unique_ptr<ObservedProcessor> processor;
    std::mt19937 rng{3};
};

// A direction map on another thread owns the ring; the processor hands it to every chain it
// builds. Rebuilds delete the chain and its core while the map reads, and the next chain goes on
// writing into the same ring; once the map lets the ring go, the chains write nothing and the
// ring is freed. Under the sanitizers this is the check of those lifetimes and of the reading
// racing with nothing.
TEST_F(QuorProcessorCaptureTest, RingFollowsRebuildsAndLivesAsLongAsItsMap)
{
    EXPECT_EQ(processor->captureFormat().bins, 0); // no chain yet
    processor->setInput(QuorProcessor::dawInput);
    processor->setOrder(3);
    processor->prepare(rate, blockFrames);
    const CaptureFormat format = processor->captureFormat();
    ASSERT_EQ(format.bins, 426);
    EXPECT_DOUBLE_EQ(format.binHz, rate / 1024);
    // Host blocks longer than the chain's 4 ms period: one frame per block.
    EXPECT_DOUBLE_EQ(format.entrySeconds, blockFrames / rate);

    auto ring = std::make_shared<Ring>(32, CaptureEntry(format.bins));
    const std::weak_ptr<Ring> watch = ring;
    auto map = std::make_unique<DirectionMap>(static_cast<float>(format.binHz), ring,
                                              static_cast<float>(format.entrySeconds), 1e-12f,
                                              0.01f, 0.5f, 1.0f, 16, 1);
    processor->attachCapture(ring);
    ring.reset(); // the map is its only owner

    std::atomic<bool> reading{true};
    std::thread reader(
        [&]
        {
            while (reading.load())
            {
                map->update();
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });

    const auto written = [&] { return map->ring->written.load(); };
    play(10);
    const int64_t first = written();
    EXPECT_GT(first, 5);

    processor->setOrder(5); // a rebuild: the order-3 chain and its core are deleted
    play(10);
    const int64_t second = written();
    EXPECT_GT(second, first + 5);

    processor->setInput(QuorProcessor::noInput); // no chain at all
    play(4);
    EXPECT_EQ(written(), second);
    EXPECT_EQ(processor->captureFormat().bins, 0);
    processor->setInput(QuorProcessor::dawInput);
    play(10);
    EXPECT_GT(written(), second + 5);

    reading.store(false);
    reader.join();
    map.reset();
    EXPECT_TRUE(watch.expired()); // the chain kept no hold on it
    play(4);                      // and writes into nothing now

    deliverNotifications();
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
