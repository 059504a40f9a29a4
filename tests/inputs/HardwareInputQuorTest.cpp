#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "engine/parallel/ParPool.h"
#include "plugin/inputs/HardwareInputQuor.h"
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

using Arguments = test::FirstGenerationArguments<HardwareInputQuor>;
using Rig = test::DeviceChainRig<HardwareInputQuor>;

using HardwareInputQuorTest = test::EncoderChainTest;

// The device keeps its own 4 ms blocks; the resampler is the two-stage one below 88200 Hz and
// can be switched; the tracker's margin is the caller's; the core is there with useCore only.
TEST_F(HardwareInputQuorTest, FormatsResamplerAndCore)
{
    for (const test::DeviceRateCase& c : test::deviceRateCases)
        for (bool useCore : {true, false})
        {
            Rig rig(Arguments{2, useCore, &pool}, 9, {c.deviceRate}, 48000.0, 256);
            rig.linkDevice();
            EXPECT_EQ(rig.node.in.fs, c.deviceRate);
            EXPECT_EQ(rig.device.n, c.deviceFrames) << c.deviceRate;
            EXPECT_EQ(rig.node.isTwoStageResampler(), c.deviceRate < 88200.0) << c.deviceRate;
            EXPECT_EQ(rig.node.out.nch, 9);
            EXPECT_NE(rig.node.getBufferTracker(), nullptr);
            rig.node.setMargin(0.003);
            rig.sink.start(nullptr);
            EXPECT_DOUBLE_EQ(rig.node.getMargin(), 0.003);
            EXPECT_EQ(rig.node.getQuor() != nullptr, useCore);
            rig.sink.stop(nullptr);
            rig.node.setTwoStageResampler(c.deviceRate >= 88200.0);
            EXPECT_EQ(rig.node.isTwoStageResampler(), c.deviceRate >= 88200.0);
        }
}

// Started from the device's side, the chain delivers what it delivers when the host's sink
// starts it: the node's set-up waits for its inner stages either way.
TEST_F(HardwareInputQuorTest, SameOutputStartedFromEitherSide)
{
    for (bool useCore : {true, false})
    {
        SCOPED_TRACE(useCore ? "core" : "lfcutoff");
        test::expectDeviceChainSameFromEitherSide<HardwareInputQuor>(Arguments{2, useCore, &pool});
    }
}

TEST_F(HardwareInputQuorTest, WithoutTheCoreHigherOrdersFollowTheLowFrequencyLimit)
{
    test::expectHigherOrdersLimitedAtLowFrequencies<HardwareInputQuor>(Arguments{3, false, &pool});
}

TEST_F(HardwareInputQuorTest, NotchesRemoveTheConvertersTonesAndPassOthers)
{
    test::expectDeviceChainNotches<HardwareInputQuor>(Arguments{2, true, &pool});
}

using ClockCase = test::FirstGenerationClockCase;

class HardwareInputQuorClocks : public HardwareInputQuorTest,
                                public ::testing::WithParamInterface<ClockCase>
{
};

// As for the live device chains: against a skewed device clock the host gets full blocks, the
// omni is one unbroken sine of the wave's level, the first order points back at the source and
// the encoder follows the array's temperature; with the core and with the low-frequency limit.
TEST_P(HardwareInputQuorClocks, EncodesThePlaneWaveContinuouslyAtTheArraysTemperature)
{
    const ClockCase& c = GetParam();
    test::expectPlaneWaveEncodedContinuouslyBy<HardwareInputQuor>(Arguments{3, c.useCore, &pool}, 3,
                                                                  c.wave, 12.5f);
}

INSTANTIATE_TEST_SUITE_P(
    DeviceAt48k, HardwareInputQuorClocks,
    ::testing::Values(ClockCase{true, {48000.0, 256, 200.0, {0.0f, 1.0f, 0.0f}}},
                      ClockCase{true, {44100.0, 256, -200.0, {0.6f, -0.48f, 0.64f}}},
                      ClockCase{false, {48000.0, 512, -150.0, {-0.8f, 0.0f, -0.6f}}}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return info.param.name(); });

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
