#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "engine/parallel/ParPool.h"
#include "plugin/inputs/HardwareInputQuorPre.h"
#include "support/CaseName.h"
#include "support/engine/DeviceChainRig.h"
#include "support/engine/EncoderChainTest.h"
#include "support/engine/EncodingChainChecks.h"
#include "support/engine/FirstGenerationChains.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using Arguments = test::FirstGenerationArguments<HardwareInputQuorPre>;
using Rig = test::DeviceChainRig<HardwareInputQuorPre>;

using HardwareInputQuorPreTest = test::EncoderChainTest;

// The device is asked for blocks of blockPeriod (truncated: 0.01 s in single precision is just
// below 441 frames at 44.1 kHz), never shorter than 32 frames, also when it offers its own length
// as it is linked; the tracker's margin is half a device block at every start, or a whole one
// when the host's blocks are shorter than the device's; the resampler is the two-stage one below
// 88200 Hz.
TEST_F(HardwareInputQuorPreTest, DeviceBlocksMarginAndResampler)
{
    struct Case
    {
        double deviceRate;
        float blockPeriod;
        int deviceFrames;
        int hostFrames;
        double marginBlocks;
    };
    for (const Case c : {Case{48000.0, 0.004f, 192, 256, 0.5}, Case{48000.0, 0.004f, 192, 128, 1.0},
                         Case{96000.0, 0.004f, 384, 192, 0.5}, Case{44100.0, 0.01f, 440, 256, 1.0},
                         Case{48000.0, 0.0005f, 32, 64, 0.5}})
    {
        Rig rig(Arguments{1, true, &pool, c.blockPeriod}, 4, {c.deviceRate}, 48000.0, c.hostFrames);
        rig.linkDevice();
        EXPECT_EQ(rig.device.n, c.deviceFrames) << c.deviceRate << " Hz, " << c.blockPeriod;
        EXPECT_EQ(rig.node.isTwoStageResampler(), c.deviceRate < 88200.0);
        rig.node.setMargin(0.5);
        rig.sink.start(nullptr);
        EXPECT_NEAR(rig.node.getMargin(), c.marginBlocks * c.deviceFrames / c.deviceRate, 1e-7)
            << c.deviceFrames << " device frames, " << c.hostFrames << " host frames";
        EXPECT_NE(rig.node.getQuor(), nullptr);
    }
}

// Started from the device's side, the chain delivers what it delivers when the host's sink
// starts it: the node's set-up waits for its inner stages either way.
TEST_F(HardwareInputQuorPreTest, SameOutputStartedFromEitherSide)
{
    for (bool useCore : {true, false})
    {
        SCOPED_TRACE(useCore ? "core" : "lfcutoff");
        test::expectDeviceChainSameFromEitherSide<HardwareInputQuorPre>(
            Arguments{2, useCore, &pool});
    }
}

TEST_F(HardwareInputQuorPreTest, WithoutTheCoreHigherOrdersFollowTheLowFrequencyLimit)
{
    test::expectHigherOrdersLimitedAtLowFrequencies<HardwareInputQuorPre>(
        Arguments{3, false, &pool});
}

TEST_F(HardwareInputQuorPreTest, NotchesRemoveTheConvertersTonesAndPassOthers)
{
    test::expectDeviceChainNotches<HardwareInputQuorPre>(Arguments{2, true, &pool});
}

using ClockCase = test::FirstGenerationClockCase;

class HardwareInputQuorPreClocks : public HardwareInputQuorPreTest,
                                   public ::testing::WithParamInterface<ClockCase>
{
};

// As for the live device chains, with the encoding inside the device's callbacks.
TEST_P(HardwareInputQuorPreClocks, EncodesThePlaneWaveContinuouslyAtTheArraysTemperature)
{
    const ClockCase& c = GetParam();
    test::expectPlaneWaveEncodedContinuouslyBy<HardwareInputQuorPre>(Arguments{2, c.useCore, &pool},
                                                                     2, c.wave, 33.0f);
}

INSTANTIATE_TEST_SUITE_P(
    DeviceAt48k, HardwareInputQuorPreClocks,
    ::testing::Values(ClockCase{true, {48000.0, 128, -200.0, {-0.8f, 0.0f, 0.6f}}},
                      ClockCase{false, {48000.0, 256, 100.0, {0.36f, 0.48f, 0.8f}}},
                      ClockCase{true, {44100.0, 48, 150.0, {0.6f, 0.0f, 0.8f}}}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return info.param.name(); });

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
