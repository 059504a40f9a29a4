#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/Graph.h"
#include "engine/parallel/ParPool.h"
#include "engine/platform/OpenBlasLibrary.h"
#include "plugin/inputs/PluginRawInputQuor2.h"

namespace korvat {
namespace {

// source -> node -> sink driven like the host adapter: push a block, tick the
// sink when nothing arrived, collect what the sink received.
struct HostDrive
{
    HostDrive(int order, int hostFrames, ParPool* pool)
        : node(order, pool, 20000.0f, 0.004f, 0.003f, 0.05f, 0.1f, 1000.0f, 2, 1.0f, 8388608.0f,
               true),
          frames(hostFrames)
    {
        connectChain({&source, &node, &sink});
        source.setFs(48000.0, nullptr);
        source.setN(hostFrames, nullptr);
        source.setNch(84, nullptr);
        sink.setFs(48000.0, nullptr);
        sink.setN(hostFrames, nullptr);
        sink.start(nullptr);
    }

    ~HostDrive() { sink.stop(nullptr); }

    // One host callback of capsule noise; returns the channel count that arrived.
    int64_t callback(std::mt19937& rng)
    {
        std::normal_distribution<float> noise(0.0f, 0.05f);
        for (float& v : source.buffer)
            v = noise(rng);
        sink.lastBlock = {};
        source.process(Block{frames, 84, source.buffer.data()}, nullptr);
        if (sink.lastBlock.frames == 0)
            sink.tick(frames / 48000.0, nullptr);
        const Block out = sink.lastBlock;
        for (int64_t i = 0; i < out.frames * out.nch; ++i)
            energy += static_cast<double>(out.data[i]) * out.data[i];
        return out.nch;
    }

    AudioSource source;
    PluginRawInputQuor2 node;
    AudioSink sink;
    int frames;
    double energy = 0.0;
};

class HostEncodingChain : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!openBlas().isLoaded())
            GTEST_SKIP() << "OpenBLAS is needed for the encoder";
    }

    ParPool pool{2, 0};
};

TEST_F(HostEncodingChain, ShortHostBlocksMoveTheProcessingToItsOwnThread)
{
    struct Case
    {
        int hostFrames;
        bool ownThread;
    };
    for (const Case c : {Case{64, true}, Case{128, true}, Case{129, false}, Case{256, false},
                         Case{512, false}})
    {
        HostDrive drive(1, c.hostFrames, &pool);
        EXPECT_EQ(drive.node.processesOnOwnThread(), c.ownThread) << c.hostFrames;
    }
}

TEST_F(HostEncodingChain, RestartWithANewBlockLengthSwitches)
{
    HostDrive drive(1, 128, &pool);
    ASSERT_TRUE(drive.node.processesOnOwnThread());
    drive.sink.stop(nullptr);
    drive.source.setN(256, nullptr);
    drive.sink.setN(256, nullptr);
    drive.frames = 256;
    drive.sink.start(nullptr);
    EXPECT_FALSE(drive.node.processesOnOwnThread());
}

TEST_F(HostEncodingChain, DeliversTheOrdersChannelsOnEitherThread)
{
    std::mt19937 rng(3);
    for (int hostFrames : {128, 256})
    {
        HostDrive drive(3, hostFrames, &pool);
        int64_t channels = 0;
        for (int i = 0; i < 200; ++i)
            channels = drive.callback(rng);
        EXPECT_EQ(channels, 16) << hostFrames;
        EXPECT_GT(drive.energy, 0.0) << "processed samples reach the host";
        EXPECT_EQ(drive.node.getGain(), 1.0f);
        EXPECT_NE(drive.node.getQuor(), nullptr);
    }
}

} // namespace
} // namespace korvat
