
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engine/parallel/ParPool.h"
#include "plugin/inputs/HardwareInputQuor2.h"
#include "support/CaseName.h"
#include "support/engine/DeviceChainRig.h"
#include "support/engine/EncoderChainTest.h"
#include "support/engine/EncodingChainChecks.h"
#include "support/engine/StreamNodes.h"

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

// The processor opens the array device while the host plays: it forgets the tracker's statistics
// and links the device, whose first block comes at some moment within a host callback. The host's
// block reaches the tracker as the sub-blocks the chain pulls it in (192 frames: one; 512: four
// of 128; 1024: four of 256; 2048: eight of 256). What the tracker hands to the transforms is one
// unbroken run of the device's frames from the first on, with frames at every sub-block: no frame
// skipped or played twice and no sub-block left empty, which the encoder and the de-emphasis
// would turn into a click several times the signal's level.
TEST_F(HardwareInputQuor2Test, ADeviceOpenedWhileTheHostPlaysReachesTheTransformsUnbroken)
{
    for (const int hostFrames : {192, 512, 1024, 2048})
        for (const double deviceStart : {0.2, 0.7}) // in host blocks after the link
        {
            SCOPED_TRACE(test::caseName("block", hostFrames, "deviceStart", deviceStart));
            Rig rig(1, &pool, {48000.0}, 48000.0, hostFrames);
            // Sample k of the device's stream (frames times capsules) is (k + 1) / 2^24: every
            // value exact, and small enough for the metadata tap to read as it reads the array.
            constexpr float step = 1.0f / 16777216.0f;
            rig.device.fill = [](int64_t first, int64_t frames, float* out)
            {
                for (int64_t i = 0; i < frames * test::ScriptedArrayDevice::capsules; ++i)
                    out[i] = float(first * test::ScriptedArrayDevice::capsules + i + 1) * step;
            };
            rig.sink.start(nullptr);
            test::DeviceHostTimeline timeline(rig.device, rig.clock, 0.0);
            for (int i = 0; i < 4; ++i)
                timeline.hostCallback(rig.sink, hostFrames, 48000.0);

            // A tap on the tracker's out port, beside the transform it feeds.
            BufferTracker& tracker = *rig.node.getBufferTracker();
            test::CaptureSink transformInput;
            connect(&tracker, &transformInput);
            tracker.resetStatistics();
            rig.linkDevice();
            timeline.deviceOrigin =
                rig.clock.now() + std::llround(deviceStart * hostFrames / 48000.0 * 1e9);
            const int64_t callbacks = std::llround(0.3 * 48000.0 / hostFrames);
            for (int64_t i = 0; i < callbacks; ++i)
                timeline.hostCallback(rig.sink, hostFrames, 48000.0);

            const std::vector<int64_t>& frames = transformInput.blockFrames;
            const auto firstRelease =
                std::find_if(frames.begin(), frames.end(), [](int64_t f) { return f > 0; });
            ASSERT_NE(firstRelease, frames.end());
            for (auto f = firstRelease; f != frames.end(); ++f)
                ASSERT_GT(*f, 0) << "an empty sub-block, " << (f - firstRelease)
                                 << " sub-blocks after the first frames";
            std::vector<float> counts;
            for (const float v : transformInput.samples)
                if (v != 0.0f) // frames before the device's first play as silence
                    counts.push_back(v / step);
            ASSERT_FALSE(counts.empty());
            EXPECT_TRUE(test::isUnbrokenRamp(counts, counts.front()))
                << "a frame skipped or played twice";
        }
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
