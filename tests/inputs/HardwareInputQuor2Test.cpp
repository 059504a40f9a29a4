#include <array>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/parallel/ParPool.h"
#include "engine/platform/OpenBlasLibrary.h"
#include "plugin/inputs/HardwareInputQuor2.h"
#include "support/engine/AmbisonicPlaneWave.h"
#include "support/engine/DeviceChainRig.h"

namespace korvat
{
namespace
{

constexpr double pi = 3.141592653589793;
using Rig = test::DeviceChainRig<HardwareInputQuor2>;

class HardwareInputQuor2Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!openBlas().isLoaded())
            GTEST_SKIP() << "OpenBLAS is needed for the encoder";
    }

    ParPool pool{2, 0};
};

TEST_F(HardwareInputQuor2Test, AsksFor4msBlocksAndOversamplesBelow88200Hz)
{
    struct Case
    {
        double deviceRate;
        int deviceFrames;
        bool oversampling;
    };
    for (const Case c : {Case{44100.0, 176, true}, Case{48000.0, 192, true},
                         Case{88200.0, 352, false}, Case{96000.0, 384, false}})
    {
        Rig rig(1, &pool, {c.deviceRate}, 48000.0, 256);
        rig.linkDevice();
        EXPECT_EQ(rig.node.in.fs, c.deviceRate);
        EXPECT_EQ(rig.device.n, c.deviceFrames) << c.deviceRate;
        EXPECT_EQ(rig.node.isOversampling(), c.oversampling) << c.deviceRate;
        EXPECT_EQ(rig.node.out.nch, 4);

        rig.sink.start(nullptr);
        // Half a device block, set anew at every start.
        EXPECT_DOUBLE_EQ(rig.node.getMargin(),
                         double(static_cast<float>(0.5 * c.deviceFrames / c.deviceRate)));
        rig.node.setMargin(0.3);
        rig.sink.stop(nullptr);
        rig.sink.start(nullptr);
        EXPECT_NEAR(rig.node.getMargin(), 0.002, 1e-5) << c.deviceRate;
        EXPECT_NE(rig.node.getBufferTracker(), nullptr);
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

struct PlaneWaveCase
{
    double hostRate;
    int hostFrames;
    double ppm;
    Direction from;
};

class HardwareInputQuor2Clocks : public HardwareInputQuor2Test,
                                 public ::testing::WithParamInterface<PlaneWaveCase>
{
};

// A plane wave of a 1 kHz sine from a known direction, recorded at 10 degrees
// Celsius with the temperature in the status words, played by a device whose
// clock is skewed against the host's: the host gets full blocks of the order's
// channels, the omni channel is one unbroken sine, the first-order intensity
// points back at the source, and the encoder works at the array's temperature.
TEST_P(HardwareInputQuor2Clocks, EncodesThePlaneWaveContinuouslyAtTheArraysTemperature)
{
    const PlaneWaveCase c = GetParam();
    const double hz = 1000.0;
    const float celsius = 10.0f;
    const std::array<uint16_t, 5> words{2, uint16_t(celsius * 256.0f), 0, 0, 0};
    const test::LoopedArrayRecording recording(c.from, 48000.0, 4800, {hz}, 0.1, celsius, words);

    Rig rig(3, &pool, {48000.0}, c.hostRate, c.hostFrames);
    rig.recording = &recording;
    rig.linkDevice();
    rig.sink.start(nullptr);
    test::DeviceHostTimeline timeline(rig.device, rig.clock, c.ppm);

    const double omega = 2.0 * pi * hz * (1.0 + c.ppm * 1e-6) / c.hostRate;
    const test::PlaneWaveRun run = test::runPlaneWave(rig, timeline, omega, 4.0, 2.0);

    EXPECT_EQ(run.otherBlocks, 0);
    EXPECT_GT(run.fullBlocks, 0);
    EXPECT_EQ(rig.sink.lastBlock.nch, 16);
    const double amplitude = run.omni.rms() * std::sqrt(2.0);
    EXPECT_GT(amplitude, 0.01);
    // A dropped or repeated sample would leave about 0.13 of the amplitude.
    EXPECT_LT(run.omni.worst, 0.01 * amplitude);
    EXPECT_LT(test::angleBetween(run.direction(), c.from), 5.0 * pi / 180.0);

    // The metadata thread runs on its own; it has had several periods of input.
    for (int i = 0;
         i < 500 &&
         std::abs(test::encoderCelsius(rig.node.arrayEncoder(), rig.device.fs) - celsius) > 0.05;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NEAR(test::encoderCelsius(rig.node.arrayEncoder(), rig.device.fs), celsius, 0.05);
}

INSTANTIATE_TEST_SUITE_P(DeviceAt48k, HardwareInputQuor2Clocks,
                         ::testing::Values(PlaneWaveCase{48000.0, 256, 200.0, {0.0f, 1.0f, 0.0f}},
                                           PlaneWaveCase{
                                               44100.0, 256, -200.0, {0.6f, -0.48f, 0.64f}}));

} // namespace
} // namespace korvat
