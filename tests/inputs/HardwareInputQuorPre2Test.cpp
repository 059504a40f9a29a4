#include <array>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/parallel/ParPool.h"
#include "engine/platform/OpenBlasLibrary.h"
#include "plugin/inputs/HardwareInputQuorPre2.h"
#include "support/engine/AmbisonicPlaneWave.h"
#include "support/engine/DeviceChainRig.h"
#include "support/engine/ScratchDirectory.h"

namespace korvat
{
namespace
{

constexpr double pi = 3.141592653589793;
using Rig = test::DeviceChainRig<HardwareInputQuorPre2>;

// Every test reads its settings from a file of its own (absent unless written).
class HardwareInputQuorPre2Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!blasLoaded)
            GTEST_SKIP() << "OpenBLAS is needed for the encoder";
    }

    void writeSettings(const std::string& values)
    {
        scratch.write("velkaron.reg", "Windows Registry Editor Version 5.00\r\n\r\n"
                                      "[HKEY_LOCAL_MACHINE\\Software\\Korvat\\Velkaron]\r\n" +
                                          values);
    }

    // The encoding runs on the ThreadFilter's thread: the timeline waits after
    // every device block until that thread has passed it on to the tracker.
    static void waitForThread(HardwareInputQuorPre2& node)
    {
        ThreadFilter& boundary = node.threadBoundary();
        while (boundary.sampleReader.position() != boundary.sampleWriter.position())
            std::this_thread::yield();
    }

    // Loaded (once per process) before the settings file is redirected, since
    // the library's path is a setting too.
    const bool blasLoaded = openBlas().isLoaded();
    test::ScratchDirectory scratch;
    std::string path = (scratch.root / "velkaron.reg").string();
    test::ScopedEnvironment env{"KORVAT_SETTINGS", path.c_str()};
    ParPool pool{2, 0};
};

TEST_F(HardwareInputQuorPre2Test, MarginComesFromTheBufferSetting)
{
    struct Case
    {
        const char* settings; // nullptr: no settings file
        double margin;
    };
    for (const Case c :
         {Case{nullptr, 0.064}, Case{"", 0.064}, Case{"\"buffer\"=\"\"\r\n", 0.064},
          Case{"\"buffer\"=\"0.1\"\r\n", 0.1}, Case{"\"buffer\"=\" 0.25s\"\r\n", 0.25},
          Case{"\"buffer\"=\"abc\"\r\n", 0.064}, Case{"\"buffer\"=\"-0.5\"\r\n", 0.064},
          Case{"\"buffer\"=\"nan\"\r\n", 0.064}, Case{"\"buffer\"=dword:00000001\r\n", 0.064}})
    {
        if (c.settings != nullptr)
            writeSettings(c.settings);
        Rig rig(1, &pool, {48000.0}, 48000.0, 128);
        EXPECT_NEAR(rig.node.getMargin(), c.margin, 1e-6) << (c.settings ? c.settings : "none");
        // A start leaves it as the setting gave it.
        rig.linkDevice();
        rig.sink.start(nullptr);
        EXPECT_NEAR(rig.node.getMargin(), c.margin, 1e-6);
    }
}

TEST_F(HardwareInputQuorPre2Test, AsksFor4msBlocksAndOversamplesBelow88200Hz)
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
        Rig rig(2, &pool, {c.deviceRate}, 48000.0, 128);
        rig.linkDevice();
        EXPECT_EQ(rig.node.in.fs, c.deviceRate);
        EXPECT_EQ(rig.device.n, c.deviceFrames) << c.deviceRate;
        EXPECT_EQ(rig.node.isOversampling(), c.oversampling) << c.deviceRate;
        EXPECT_EQ(rig.node.out.nch, 9);
        EXPECT_NE(rig.node.getBufferTracker(), nullptr);
        rig.sink.start(nullptr);
        EXPECT_NE(rig.node.getQuor(), nullptr);
    }
}

struct PlaneWaveCase
{
    double hostRate;
    int hostFrames;
    double ppm;
    Direction from;
};

class HardwareInputQuorPre2Clocks : public HardwareInputQuorPre2Test,
                                    public ::testing::WithParamInterface<PlaneWaveCase>
{
};

// As for the chain that encodes on the host's thread, with short host blocks:
// full blocks of the order's channels, an unbroken omni sine, the source's
// direction from the first-order intensity, the array's temperature in the
// encoder.
TEST_P(HardwareInputQuorPre2Clocks, EncodesThePlaneWaveContinuouslyAtTheArraysTemperature)
{
    const PlaneWaveCase c = GetParam();
    const double hz = 1000.0;
    const float celsius = 31.5f;
    const std::array<uint16_t, 5> words{2, uint16_t(celsius * 256.0f), 0, 0, 0};
    const test::LoopedArrayRecording recording(c.from, 48000.0, 4800, {hz}, 0.1, celsius, words);

    Rig rig(2, &pool, {48000.0}, c.hostRate, c.hostFrames);
    rig.recording = &recording;
    rig.linkDevice();
    rig.sink.start(nullptr);
    test::DeviceHostTimeline timeline(rig.device, rig.clock, c.ppm);
    timeline.afterDeviceCallback = [&rig] { waitForThread(rig.node); };

    const double omega = 2.0 * pi * hz * (1.0 + c.ppm * 1e-6) / c.hostRate;
    const test::PlaneWaveRun run = test::runPlaneWave(rig, timeline, omega, 4.0, 2.0);

    EXPECT_EQ(run.otherBlocks, 0);
    EXPECT_GT(run.fullBlocks, 0);
    EXPECT_EQ(rig.sink.lastBlock.nch, 9);
    const double amplitude = run.omni.rms() * std::sqrt(2.0);
    EXPECT_GT(amplitude, 0.01);
    EXPECT_LT(run.omni.worst, 0.01 * amplitude);
    EXPECT_LT(test::angleBetween(run.direction(), c.from), 5.0 * pi / 180.0);

    for (int i = 0;
         i < 500 &&
         std::abs(test::encoderCelsius(rig.node.arrayEncoder(), rig.device.fs) - celsius) > 0.05;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NEAR(test::encoderCelsius(rig.node.arrayEncoder(), rig.device.fs), celsius, 0.05);
}

INSTANTIATE_TEST_SUITE_P(DeviceAt48k, HardwareInputQuorPre2Clocks,
                         ::testing::Values(PlaneWaveCase{48000.0, 128, -200.0, {-0.8f, 0.0f, 0.6f}},
                                           PlaneWaveCase{
                                               44100.0, 128, 200.0, {0.0f, -0.6f, -0.8f}}));

} // namespace
} // namespace korvat
