#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/parallel/ParPool.h"
#include "engine/platform/OpenBlasLibrary.h"
#include "plugin/inputs/HardwareInputQuorPre2.h"
#include "support/CaseName.h"
#include "support/engine/CapturedErrors.h"
#include "support/engine/DeviceChainRig.h"
#include "support/engine/EncodingChainChecks.h"
#include "support/engine/ScratchDirectory.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using Rig = test::DeviceChainRig<HardwareInputQuorPre2>;

// Every test reads its settings from a file of its own (absent unless written).
class HardwareInputQuorPre2Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!blasLoaded)
            GTEST_SKIP() << "machine: OpenBLAS is needed for the encoder";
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

// A "buffer" value that cannot be used is named on the standard error stream, once however often
// a chain is built; one that is used, or none, says nothing. (Told once per process: the values
// here are used by no other test.)
TEST_F(HardwareInputQuorPre2Test, AnUnusableBufferSettingIsNamedOnce)
{
    struct Case
    {
        const char* settings;
        const char* message; // the standard error stream's line; "" for none
    };
    for (const Case c :
         {Case{"\"buffer\"=\"0.1\"\r\n", ""},
          Case{"\"buffer\"=\"1e9\"\r\n",
               "Settings: \"buffer\"=\"1e9\" ignored: seconds of extra buffering from 0 to 2, "
               "as decimal text\n"},
          Case{"\"buffer\"=dword:00000003\r\n",
               "Settings: \"buffer\"=dword:00000003 ignored: seconds of extra buffering from 0 "
               "to 2, as decimal text, written as text (\"...\"), not as a dword\n"}})
    {
        writeSettings(c.settings);
        const test::CapturedErrors errors;
        for (int chain = 0; chain < 3; ++chain)
            Rig rig(1, &pool, {48000.0}, 48000.0, 128);
        EXPECT_EQ(errors.text(), c.message);
    }
}

TEST_F(HardwareInputQuorPre2Test, AsksFor4msBlocksAndOversamplesBelow88200Hz)
{
    for (const test::DeviceRateCase& c : test::deviceRateCases)
    {
        Rig rig(2, &pool, {c.deviceRate}, 48000.0, 128);
        rig.linkDevice();
        test::expectDeviceFormats(rig, 2, c);
        rig.sink.start(nullptr);
        EXPECT_NE(rig.node.getQuor(), nullptr);
    }
}

class HardwareInputQuorPre2Clocks : public HardwareInputQuorPre2Test,
                                    public ::testing::WithParamInterface<test::PlaneWaveCase>
{
};

// As for the chain that encodes on the host's thread, with short host blocks.
TEST_P(HardwareInputQuorPre2Clocks, EncodesThePlaneWaveContinuouslyAtTheArraysTemperature)
{
    test::expectPlaneWaveEncodedContinuously<HardwareInputQuorPre2>(2, &pool, GetParam(), 31.5f,
                                                                    waitForThread);
}

INSTANTIATE_TEST_SUITE_P(
    DeviceAt48k, HardwareInputQuorPre2Clocks,
    ::testing::Values(test::PlaneWaveCase{48000.0, 128, -200.0, {-0.8f, 0.0f, 0.6f}},
                      test::PlaneWaveCase{44100.0, 128, 200.0, {0.0f, -0.6f, -0.8f}}),
    [](const auto& info)
    {
        return test::caseName("fs", info.param.hostRate, "block", info.param.hostFrames, "ppm",
                              info.param.ppm);
    });

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
