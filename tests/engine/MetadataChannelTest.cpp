#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/Graph.h"
#include "engine/metadata/MetadataChannel.h"
#include "support/engine/FloatMode.h"
#include "support/engine/MetadataWords.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

// Records the temperatures handed to the encoder.
struct TemperatureLog
{
    void operator()(double celsius)
    {
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(celsius);
        flushing.push_back(test::threadFlushesDenormals());
        changed.notify_all();
    }

    // Waits (bounded) until `count` temperatures have arrived.
    std::vector<double> waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return values.size() >= count; });
        return values;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<double> values;
    // Whether the metadata thread ran with flush-to-zero and denormals-are-zero, per temperature.
    std::vector<bool> flushing;
};

// A source feeding a collecting tap whose metadata thread reports to a log.
class Channel : public ::testing::Test
{
protected:
    static constexpr int channels = 84;
    static constexpr int blockFrames = 480;  // 100 blocks per second at 48 kHz

    Channel() : extract(2, 8388608.0f, true), channel(extract, 1.0f, std::ref(log))
    {
        connect(&source, &extract);
        source.setFs(48000.0, nullptr);
        source.setN(blockFrames, nullptr);
        source.setNch(channels, nullptr);
        source.start(nullptr);
        channel.arm(48000.0, blockFrames);
        channel.start();
    }

    // One block of a 24-bit-like signal with an even channel 0 (model id 2
    // keeps bit 0 clear), times gain; the last frame carries the words.
    void push(const std::array<uint16_t, 5>* words, double gain = 1.0)
    {
        std::vector<float> block(static_cast<size_t>(blockFrames * channels));
        for (int f = 0; f < blockFrames; ++f, ++time)
            for (int c = 0; c < channels; ++c)
            {
                const double x = 0.02 * std::sin(0.0131 * time * (c + 1));
                block[static_cast<size_t>(f * channels + c)] =
                    static_cast<float>(2.0 * std::round(x * 8388608.0 / 2.0) / 8388608.0);
            }
        if (words != nullptr)
            test::embedWords(block.data() + (blockFrames - 1) * channels, channels, *words);
        for (float& v : block)
            v = static_cast<float>(v * gain);
        source.process(Block{blockFrames, channels, block.data()}, nullptr);
        channel.count();
    }

    // The fixture's thread keeps subnormals, as a host's thread may; the metadata thread it
    // starts must not inherit that.
    test::KeepSubnormals owner;
    AudioSource source;
    MetadataExtract extract;
    TemperatureLog log;
    MetadataChannel channel;
    long time = 0;
};

TEST_F(Channel, FirstPeriodAtTheSecondBlockThenOncePerSecond)
{
    const std::array<uint16_t, 5> words{2, 0xFF00, 0, 0, 0};  // -1.0 degrees
    push(&words);
    push(&words);
    std::vector<double> seen = log.waitFor(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], -1.0);

    for (int i = 0; i < 99; ++i)
        push(&words);
    seen = log.waitFor(1);
    EXPECT_EQ(seen.size(), 1u) << "99 more blocks are not a period yet";
    push(&words);
    seen = log.waitFor(2);
    EXPECT_EQ(seen.size(), 2u);
    channel.end();
}

TEST_F(Channel, WithoutTheModelIdTheTemperatureIs25)
{
    const std::array<uint16_t, 5> otherModel{3, 0x1000, 0, 0, 0};
    push(&otherModel);
    push(&otherModel);
    EXPECT_EQ(log.waitFor(1).at(0), 25.0);
    channel.end();
}

TEST_F(Channel, TheScaleFollowsAHostGain)
{
    const double gain = 0.5;
    const std::array<uint16_t, 5> words{2, 0x1900, 0, 0, 0};  // 25.0 degrees... then 30.5
    const std::array<uint16_t, 5> warmer{2, static_cast<uint16_t>(30.5 * 256), 0, 0, 0};
    push(&words, gain);
    push(&words, gain);
    // The first period's pass must have run before the second period ends: the thread runs one
    // pass for periods that end while it has not yet woken.
    ASSERT_EQ(log.waitFor(1).size(), 1u);
    for (int i = 2; i < 6; ++i)
        push(&words, gain);  // 2880 samples collected by now
    for (int i = 0; i < 100; ++i)
        push(&warmer, gain);
    const std::vector<double> seen = log.waitFor(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NEAR(extract.scale.load(), 8388608.0 / gain, 8388608.0 * 1e-3);
    EXPECT_EQ(seen[1], 30.5) << "decoded at the estimated scale";
    channel.end();
}

TEST_F(Channel, EndJoinsAndTheThreadCanStartAgain)
{
    channel.end();
    EXPECT_FALSE(channel.running());
    channel.arm(48000.0, blockFrames);
    channel.start();
    EXPECT_TRUE(channel.running());
    push(nullptr);
    push(nullptr);
    EXPECT_EQ(log.waitFor(1).at(0), 25.0);
}

TEST_F(Channel, TheMetadataThreadFlushesDenormals)
{
    push(nullptr);
    push(nullptr);
    ASSERT_EQ(log.waitFor(1).size(), 1u);
    channel.end();
    channel.arm(48000.0, blockFrames);
    channel.start();
    push(nullptr);
    push(nullptr);
    ASSERT_EQ(log.waitFor(2).size(), 2u);
    channel.end();
    EXPECT_EQ(log.flushing, (std::vector<bool>{true, true}));
}

// The producer outruns the metadata thread: one-frame blocks, each ending a period, cycle through
// the array at 25.5 and 32.25 degrees and another model. However the two threads meet, the
// encoder only ever gets a temperature that one of the frames stands for.
TEST(MetadataChannelRace, EveryTemperatureIsOneAFrameStandsFor)
{
    constexpr int channels = 84;
    MetadataExtract extract(2, 8388608.0f, false);
    AudioSource source;
    connect(&source, &extract);
    source.setFs(48000.0, nullptr);
    source.setN(1, nullptr);
    source.setNch(channels, nullptr);
    source.start(nullptr);
    TemperatureLog log;
    MetadataChannel channel(extract, 0.0f, std::ref(log));
    channel.arm(48000.0, 1);
    channel.start();

    const std::array<uint16_t, 5> cycle[] = {
        {2, 0x1980, 0, 0, 0}, {2, 0x2040, 0, 0, 0}, {3, 0x7F00, 0, 0, 0}};
    std::vector<std::vector<float>> frames;
    for (const std::array<uint16_t, 5>& words : cycle)
    {
        frames.emplace_back(channels, 0.125f);
        test::embedWords(frames.back().data(), channels, words);
    }
    for (int i = 0; i < 20000; ++i)
    {
        source.process(Block{1, channels, frames[static_cast<size_t>(i % 3)].data()}, nullptr);
        channel.count();
    }
    ASSERT_FALSE(log.waitFor(1).empty());
    channel.end();
    for (const double celsius : log.waitFor(0))
        ASSERT_TRUE(celsius == 25.5 || celsius == 32.25 || celsius == 25.0) << celsius;
}

TEST(MetadataChannelCountdown, ShortPeriodsStillSignal)
{
    MetadataExtract extract(2, 8388608.0f, false);
    TemperatureLog log;
    MetadataChannel channel(extract, 0.0f, std::ref(log));
    channel.arm(48000.0, 64);
    channel.start();
    for (int i = 0; i < 6; ++i)
    {
        channel.count();
        log.waitFor(static_cast<size_t>(std::max(0, i)));
    }
    EXPECT_GE(log.waitFor(3).size(), 3u) << "a reload of 0 blocks must not stop the countdown";
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
