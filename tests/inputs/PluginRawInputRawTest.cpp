#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/Graph.h"
#include "plugin/inputs/PluginRawInputRaw.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

// source -> node -> sink, as the processor links an input node.
class RawNode : public ::testing::Test
{
protected:
    RawNode()
    {
        connectChain({&source, &node, &sink});
        source.setFs(48000.0, nullptr);
        source.setN(4, nullptr);
        source.setNch(2, nullptr);
    }

    // Pushes 4 frames x 2 channels of ones and returns channel 0 of what arrives.
    std::vector<float> push()
    {
        std::vector<float>& buffer = source.buffer;
        std::fill(buffer.begin(), buffer.end(), 1.0f);
        source.process(Block{4, 2, buffer.data()}, nullptr);
        std::vector<float> seen;
        for (int f = 0; f < sink.lastBlock.frames; ++f)
            seen.push_back(sink.lastBlock.data[f * 2]);
        return seen;
    }

    AudioSource source;
    PluginRawInputRaw node;
    AudioSink sink;
};

TEST_F(RawNode, FormatsCrossThroughTheGain)
{
    EXPECT_EQ(sink.nch, 2);
    EXPECT_EQ(sink.n, 4);
    EXPECT_EQ(sink.fs, 48000.0);
    EXPECT_EQ(node.getBufferTracker(), nullptr);
    EXPECT_EQ(node.getQuor(), nullptr);
}

// The processor gives a fresh node its gain before the first block (a restored one, say): it is
// heard from the first sample, not ramped in from unity.
TEST_F(RawNode, FirstBlockHasTheProcessorsGain)
{
    node.setGain(0.5f);
    sink.start(nullptr);
    EXPECT_EQ(push(), (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(push(), (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(node.getGain(), 0.5f);
}

// A gain set while the node is stopped applies from the first block after the next start; one
// set while it runs is ramped in across the next block.
TEST_F(RawNode, GainSetWhileStoppedAppliesFromTheNextStart)
{
    sink.start(nullptr);
    push();
    sink.stop(nullptr);
    node.setGain(0.0f);
    sink.start(nullptr);
    EXPECT_EQ(push(), (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f}));
    node.setGain(1.0f);
    EXPECT_EQ(push(), (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f}));
}

TEST_F(RawNode, LatencyIsZeroAndValidOnlyWhileStarted)
{
    EXPECT_FALSE(node.latency().valid);
    sink.start(nullptr);
    const Latency running = node.latency();
    EXPECT_TRUE(running.valid);
    EXPECT_EQ(running.seconds, 0.0);
    EXPECT_TRUE(pathLatency(&source, &sink).valid);
    sink.stop(nullptr);
    EXPECT_FALSE(node.latency().valid);
}

// The gain is set from a control thread while the audio thread processes: every sample lies
// between the smallest and the largest gain set (a ramp never leaves that range), and the last
// gain set is the one the node reports. ThreadSanitizer checks the hand-over.
TEST_F(RawNode, GainSetFromAnotherThreadWhileProcessing)
{
    sink.start(nullptr);
    const float gains[] = {0.25f, 2.0f, 0.5f, 1.5f};
    std::atomic<bool> done{false};
    std::thread control(
        [&]
        {
            for (int i = 0; i < 2000; ++i)
                node.setGain(gains[i % 4]);
            done.store(true);
        });
    for (int blocks = 0; !done.load() || blocks < 100; ++blocks)
        for (float v : push())
        {
            ASSERT_GE(v, 0.25f);
            ASSERT_LE(v, 2.0f);
        }
    control.join();
    EXPECT_EQ(node.getGain(), 1.5f);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
