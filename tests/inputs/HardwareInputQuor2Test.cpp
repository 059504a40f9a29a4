
#include <gtest/gtest.h>

#include "engine/parallel/ParPool.h"
#include "plugin/inputs/HardwareInputQuor2.h"
#include "support/CaseName.h"
#include "support/engine/DeviceChainRig.h"
#include "support/engine/EncoderChainTest.h"
#include "support/engine/EncodingChainChecks.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using Rig = test::DeviceChainRig<HardwareInputQuor2>;

using HardwareInputQuor2Test = test::EncoderChainTest;

TEST_F(HardwareInputQuor2Test, AsksFor4msBlocksAndOversamplesBelow88200Hz)
{
    for (const test::DeviceRateCase& c : test::deviceRateCases)
    {
        Rig rig(1, &pool, {c.deviceRate}, 48000.0, 256);
        rig.linkDevice();
        test::expectDeviceFormats(rig, 1, c);

        rig.sink.start(nullptr);
        // Half a device block, set anew at every start.
        EXPECT_DOUBLE_EQ(rig.node.getMargin(),
                         double(static_cast<float>(0.5 * c.deviceFrames / c.deviceRate)));
        rig.node.setMargin(0.3);
        rig.sink.stop(nullptr);
        rig.sink.start(nullptr);
        EXPECT_NEAR(rig.node.getMargin(), 0.002, 1e-5) << c.deviceRate;
        EXPECT_NE(rig.node.getQuor(), nullptr);
    }
}

TEST_F(HardwareInputQuor2Test, OversamplingCanBeSwitched)
{
    Rig rig(1, &pool, {48000.0}, 48000.0, 256);
    rig.linkDevice();
    rig.node.setOversampling(false);
    EXPECT_FALSE(rig.node.isOversampling());
    rig.node.setOversampling(true);
    EXPECT_TRUE(rig.node.isOversampling());
}

class HardwareInputQuor2Clocks : public HardwareInputQuor2Test,
                                 public ::testing::WithParamInterface<test::PlaneWaveCase>
{
};

TEST_P(HardwareInputQuor2Clocks, EncodesThePlaneWaveContinuouslyAtTheArraysTemperature)
{
    test::expectPlaneWaveEncodedContinuously<HardwareInputQuor2>(3, &pool, GetParam(), 10.0f);
}

INSTANTIATE_TEST_SUITE_P(
    DeviceAt48k, HardwareInputQuor2Clocks,
    ::testing::Values(test::PlaneWaveCase{48000.0, 256, 200.0, {0.0f, 1.0f, 0.0f}},
                      test::PlaneWaveCase{44100.0, 256, -200.0, {0.6f, -0.48f, 0.64f}}),
    [](const auto& info)
    {
        return test::caseName("fs", info.param.hostRate, "block", info.param.hostFrames, "ppm",
                              info.param.ppm);
    });

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
