// The plug-in module under settings that give it no OpenBLAS, as a host loads it (also only to
// scan it): loading never fails, never throws out of the module and opens no window (which, on a
// display where the module's windows cannot work, takes the host down); the plug-in outputs
// silence. Each case needs a process of its own (see ModuleProcess.h).
#include <gtest/gtest.h>

#ifdef KORVAT_VST3_LIBRARY_DIR

#include <filesystem>
#include <string>

#include "support/engine/ScratchDirectory.h"
#include "support/juce/ModuleProcess.h"
#include "tools/testhost/Vst3Host.h"

using namespace korvat;

namespace KORVAT_TEST_UNIT
{
namespace
{

constexpr int capsules = 84;

// Loads the module with KORVAT_SETTINGS naming `settings`, then runs noise through its raw chain.
void loadAndProcess(const std::filesystem::path& settings)
{
    const std::string folder = juce::File(KORVAT_VST3_LIBRARY_DIR).getFullPathName().toStdString();
    if (test::libraryLoadedFrom(folder))
        GTEST_SKIP() << "the module is loaded already; run this test in a process of its own";
    test::ScopedEnvironment environment("KORVAT_SETTINGS", settings.c_str());

    testing::internal::CaptureStderr();
    Vst3Host host(juce::File(KORVAT_VST3_LIBRARY_DIR).getChildFile("../.."));
    Vst3Host::runMessages(200);
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("OpenBLAS Not Found: "), std::string::npos) << reported;

    host.applySettings({-1, 1.0f, "DAW", {}});
    host.prepare(48000.0, 256);
    juce::AudioBuffer<float> input(capsules, 1024);
    for (int c = 0; c < capsules; ++c)
        for (int f = 0; f < input.getNumSamples(); ++f)
            input.setSample(c, f, 0.25f);
    const juce::AudioBuffer<float> output = host.process(input);
    EXPECT_EQ(output.getMagnitude(0, output.getNumSamples()), 0.0f);
}

} // namespace

TEST(ModuleSettings, EmptySettingsFile)
{
    test::ScratchDirectory scratch;
    loadAndProcess(scratch.write("velkaron.reg", ""));
}

TEST(ModuleSettings, SettingsPathNamesAFolder)
{
    test::ScratchDirectory scratch;
    std::filesystem::create_directories(scratch.root / "velkaron.reg");
    loadAndProcess(scratch.root / "velkaron.reg");
}

TEST(ModuleSettings, OpenBlasPathNamesAnotherFile)
{
    test::ScratchDirectory scratch;
    const std::filesystem::path notALibrary = scratch.write("libopenblas.so.0", "not a library");
    loadAndProcess(
        scratch.write("velkaron.reg", "Windows Registry Editor Version 5.00\r\n\r\n"
                                      "[HKEY_LOCAL_MACHINE\\Software\\Korvat\\Velkaron]\r\n"
                                      "\"openblas\"=\"" +
                                          notALibrary.string() + "\"\r\n"));
}

#endif
} // namespace KORVAT_TEST_UNIT
