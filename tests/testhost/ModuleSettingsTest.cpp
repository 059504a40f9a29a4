// The plug-in module under settings that give it no OpenBLAS, as a host loads it (also only to
// scan it): loading never fails, never throws out of the module and opens no window (which, on a
// display where the module's windows cannot work, takes the host down); the plug-in outputs
// silence. Each case needs a process of its own (see ModuleProcess.h).
#include <gtest/gtest.h>

#ifdef KORVAT_VST3_LIBRARY_DIR

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/engine/ScratchDirectory.h"
#include "support/juce/ModuleProcess.h"
#include "support/juce/TestHostRun.h"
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

#ifdef KORVAT_TESTHOST_PROGRAM

// Settings files the module cannot use, as a host (here the test host program, a process of its
// own for each) loads the module with them: the host creates the plug-in more than once, and the
// standard error stream says once which file was read or refused and why. Reading neither waits
// for a pipe's writer nor reads a device or a sparse file without end.
TEST(ModuleSettings, UnusableSettingsAreToldOnceWithTheFileAndTheReason)
{
    test::ScratchDirectory scratch;
    std::filesystem::create_directories(scratch.root / "folder.reg");
    const std::string fifo = (scratch.root / "pipe.reg").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink(scratch.root / "gone.reg", scratch.root / "link.reg");
    const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n"
                               "[HKEY_LOCAL_MACHINE\\Software\\Korvat\\Velkaron]\r\n";
    const std::string large =
        scratch.write("large.reg", header + std::string(std::size_t{1} << 20, ' ')).string();
    const std::string sparse = scratch.write("sparse.reg", header).string();
    std::filesystem::resize_file(sparse, std::uintmax_t{1} << 40);
    const std::string notALibrary = scratch.write("libopenblas.so.0", "not a library").string();
    const std::string wrongLibrary =
        scratch.write("library.reg", header + "\"openblas\"=\"" + notALibrary + "\"\r\n").string();
    const std::string limit = "more than the 1048576 bytes a settings file may have";
    struct Case
    {
        std::string path;
        std::string report; // the line after "OpenBLAS Not Found: settings file <path> "
    };
    const Case cases[] = {
        {(scratch.root / "folder.reg").string(), "refused: it is a directory, not a regular file"},
        {fifo, "refused: it is a named pipe, not a regular file"},
        {(scratch.root / "link.reg").string(),
         "refused: it is a symbolic link to a file that does not exist"},
        {large, "refused: it is " + std::to_string(header.size() + (std::size_t{1} << 20)) +
                    " bytes long, " + limit},
        {sparse, "refused: it is 1099511627776 bytes long, " + limit},
        {"/dev/zero", "refused: it is a character device, not a regular file"},
        {scratch.write("empty.reg", "").string(),
         "read: it has no value \"openblas\" under "
         "[HKEY_LOCAL_MACHINE\\Software\\Korvat\\Velkaron]"},
        {wrongLibrary,
         "read: its \"openblas\" library " + notALibrary + " cannot be loaded: " + notALibrary},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        const test::TestHostOutcome outcome =
            test::runTestHost("--order -1 --seconds 0.1", "KORVAT_SETTINGS='" + c.path + "'");
        const std::string title = "OpenBLAS Not Found: ";
        const size_t first = outcome.output.find(title);
        ASSERT_NE(first, std::string::npos) << outcome.output;
        EXPECT_EQ(outcome.output.find(title, first + 1), std::string::npos) << outcome.output;
        const std::string line =
            outcome.output.substr(first, outcome.output.find('\n', first) - first);
        EXPECT_EQ(line.rfind(title + "settings file " + c.path + " " + c.report, 0), 0u) << line;
        EXPECT_EQ(outcome.status, 3) << "the plug-in outputs silence\n" << outcome.output;
    }
}

#endif
#endif
} // namespace KORVAT_TEST_UNIT
