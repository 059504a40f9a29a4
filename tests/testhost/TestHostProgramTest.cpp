// The test host as a user runs it to encode a recording: it must never report success on a broken
// result. Each case runs the program and reads its exit status and what it printed.
#include <gtest/gtest.h>

#if defined(KORVAT_VST3_LIBRARY_DIR) && defined(KORVAT_TESTHOST_PROGRAM)

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "support/engine/ScratchDirectory.h"
#include "tools/testhost/PlaneWaveRecording.h"
#include "tools/testhost/WavFiles.h"

using namespace korvat;

namespace KORVAT_TEST_UNIT
{
namespace
{

struct Outcome
{
    int status = -1;
    std::string output; // standard output and error, interleaved
};

Outcome runHost(const std::string& arguments)
{
    const std::string bundle =
        juce::File(KORVAT_VST3_LIBRARY_DIR).getChildFile("../..").getFullPathName().toStdString();
    const std::string command = std::string("'") + KORVAT_TESTHOST_PROGRAM + "' --plugin '" +
                                bundle + "' " + arguments + " 2>&1";
    Outcome outcome;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return outcome;
    std::array<char, 4096> chunk{};
    size_t got = 0;
    while ((got = fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        outcome.output.append(chunk.data(), got);
    const int raw = pclose(pipe);
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return outcome;
}

bool says(const Outcome& outcome, const std::string& text)
{
    return outcome.output.find(text) != std::string::npos;
}

} // namespace

TEST(TestHostProgramTest, InputFilesItCannotUseAreErrors)
{
    test::ScratchDirectory scratch;
    const std::string missing = (scratch.root / "missing.wav").string();
    Outcome outcome = runHost("--in '" + missing + "'");
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_TRUE(says(outcome, missing + ": no such file")) << outcome.output;

    const std::string text = scratch.write("text.wav", "no samples here").string();
    outcome = runHost("--in '" + text + "'");
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_TRUE(says(outcome, "not a WAV file")) << outcome.output;
}

// A run whose output is all silence (here the plug-in's input is "none") is no result.
TEST(TestHostProgramTest, SilentOutputIsAFailure)
{
    const Outcome outcome = runHost("--plugin-input none --order 3 --seconds 0.2");
    EXPECT_EQ(outcome.status, 3) << outcome.output;
    EXPECT_TRUE(says(outcome, "the output is silent")) << outcome.output;
    EXPECT_FALSE(says(outcome, "angle between")) << outcome.output;
}

// Broadband noise from below and behind: the direction comes from the band the calibration
// resolves first order in, and is right.
TEST(TestHostProgramTest, BroadbandPlaneWaveDirectionComesFromTheAccurateBand)
{
    const Outcome outcome =
        runHost("--order 3 --azimuth -110 --elevation -35 --frequency 0 --seconds 0.3");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_TRUE(says(outcome, "direction from the band 202 Hz to 10707 Hz")) << outcome.output;
    std::smatch angle;
    ASSERT_TRUE(
        std::regex_search(outcome.output, angle, std::regex("angle between: +([0-9.]+) deg")))
        << outcome.output;
    EXPECT_LT(std::stod(angle[1]), 1.0) << outcome.output;
}

// A recording that stops short of what its header promises, and one with two channels, are
// encoded as far as they go, with a warning for each.
TEST(TestHostProgramTest, CutOffAndNarrowRecordingsAreReadWithAWarning)
{
    test::ScratchDirectory scratch;
    PlaneWaveRecording wave;
    wave.frequency = 1000.0;
    wave.seconds = 0.3;
    const std::vector<float> capsules = wave.synthesise();
    Recording recording;
    const int frames = static_cast<int>(capsules.size() / 84);
    recording.audio.setSize(84, frames);
    for (int c = 0; c < 84; ++c)
        for (int f = 0; f < frames; ++f)
            recording.audio.setSample(c, f, capsules[size_t(f) * 84 + size_t(c)]);
    const std::filesystem::path whole = scratch.root / "whole.wav";
    writeWav(juce::File(whole.string()), recording, 84);
    std::filesystem::resize_file(whole, std::filesystem::file_size(whole) / 2);

    Outcome outcome = runHost("--order -1 --in '" + whole.string() + "'");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_TRUE(
        says(outcome, "is cut off: its header promises " + std::to_string(frames) + " frames"))
        << outcome.output;

    const std::filesystem::path narrow = scratch.root / "narrow.wav";
    writeWav(juce::File(narrow.string()), recording, 2);
    outcome = runHost("--order -1 --in '" + narrow.string() + "'");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_TRUE(says(outcome, "has 2 channels, not 84")) << outcome.output;
}

// A bus layout reaches the plug-in when the host prepares it: without the capsule channels (64 on
// the first bus, the second off) the plug-in leaves "DAW" then, and the host says so rather than
// stand by the settings it saw before.
TEST(TestHostProgramTest, SettingsChangedWhenPreparedAreReported)
{
    const Outcome outcome = runHost("--layout 7 --order 1 --seconds 0.2");
    EXPECT_NE(outcome.status, 0) << outcome.output;
    EXPECT_TRUE(says(outcome, "settings after the run: order 1, gain 1, input \"none\""))
        << outcome.output;
    EXPECT_TRUE(says(outcome, "warning: the plug-in changed its settings during the run"))
        << outcome.output;
}

TEST(TestHostProgramTest, HelpNamesTheBandAndTheExitStatuses)
{
    const Outcome outcome = runHost("--help");
    EXPECT_EQ(outcome.status, 0);
    for (const char* text : {"first-order waveform error is at most -10 dB",
                             "3  the output is silent, or holds NaN or infinite samples",
                             "4  the plug-in's latency changed during the run"})
        EXPECT_TRUE(says(outcome, text)) << text;
}

#endif
} // namespace KORVAT_TEST_UNIT
