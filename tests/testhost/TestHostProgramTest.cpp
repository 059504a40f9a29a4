// The test host as a user runs it to encode a recording: it must never report success on a broken
// result. Each case runs the program and reads its exit status and what it printed.
#include <gtest/gtest.h>

#if defined(KORVAT_VST3_LIBRARY_DIR) && defined(KORVAT_TESTHOST_PROGRAM)

#include <filesystem>
#include <regex>
#include <string>

#include "support/engine/AnsweringPipe.h"
#include "support/engine/ScratchDirectory.h"
#include "support/juce/TestHostRun.h"
#include "tools/testhost/PlaneWaveRecording.h"
#include "tools/testhost/WavFiles.h"

using namespace korvat;

namespace KORVAT_TEST_UNIT
{
using Outcome = test::TestHostOutcome;
using test::runTestHost;

TEST(TestHostProgramTest, InputFilesItCannotUseAreErrors)
{
    test::ScratchDirectory scratch;
    const std::string missing = (scratch.root / "missing.wav").string();
    Outcome outcome = runTestHost("--in '" + missing + "'");
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_TRUE(outcome.says(missing + ": no such file")) << outcome.output;

    const std::string text = scratch.write("text.wav", "no samples here").string();
    outcome = runTestHost("--in '" + text + "'");
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_TRUE(outcome.says("not a WAV file")) << outcome.output;
}

// A run whose output is all silence (here the plug-in's input is "none") is no result.
TEST(TestHostProgramTest, SilentOutputIsAFailure)
{
    const Outcome outcome = runTestHost("--plugin-input none --order 3 --seconds 0.2");
    EXPECT_EQ(outcome.status, 3) << outcome.output;
    EXPECT_TRUE(outcome.says("the output is silent")) << outcome.output;
    EXPECT_FALSE(outcome.says("angle between")) << outcome.output;
}

// Broadband noise from below and behind: the direction comes from the band the calibration
// resolves first order in, and is right.
TEST(TestHostProgramTest, BroadbandPlaneWaveDirectionComesFromTheAccurateBand)
{
    const Outcome outcome =
        runTestHost("--order 3 --azimuth -110 --elevation -35 --frequency 0 --seconds 0.3");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_TRUE(outcome.says("direction from the band 202 Hz to 10707 Hz")) << outcome.output;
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

    Outcome outcome = runTestHost("--order -1 --in '" + whole.string() + "'");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_TRUE(
        outcome.says("is cut off: its header promises " + std::to_string(frames) + " frames"))
        << outcome.output;

    const std::filesystem::path narrow = scratch.root / "narrow.wav";
    writeWav(juce::File(narrow.string()), recording, 2);
    outcome = runTestHost("--order -1 --in '" + narrow.string() + "'");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_TRUE(outcome.says("has 2 channels, not 84")) << outcome.output;
}

// A bus layout reaches the plug-in when the host prepares it: without the capsule channels (64 on
// the first bus, the second off) the plug-in leaves "DAW" then, and the host says so rather than
// stand by the settings it saw before.
TEST(TestHostProgramTest, SettingsChangedWhenPreparedAreReported)
{
    const Outcome outcome = runTestHost("--layout 7 --order 1 --seconds 0.2");
    EXPECT_NE(outcome.status, 0) << outcome.output;
    EXPECT_TRUE(outcome.says("settings after the run: order 1, gain 1, input \"none\""))
        << outcome.output;
    EXPECT_TRUE(outcome.says("warning: the plug-in changed its settings during the run"))
        << outcome.output;
}

TEST(TestHostProgramTest, HelpNamesTheBandAndTheExitStatuses)
{
    const Outcome outcome = runTestHost("--help");
    EXPECT_EQ(outcome.status, 0);
    for (const char* text : {"first-order waveform error is at most -10 dB",
                             "3  the output is silent, or holds NaN or infinite samples",
                             "4  the plug-in's latency changed during the run"})
        EXPECT_TRUE(outcome.says(text)) << text;
}

// Numbers the host cannot use are refused before anything converts them: beyond the range of the
// type they go to (an int, a float, a count of frames) or not finite.
TEST(TestHostProgramTest, NumbersOutOfRangeAreRefused)
{
    struct Case
    {
        const char* arguments;
        const char* says;
    };
    const Case cases[] = {
        {"--order 1e10",
         "--order needs a whole number from -2147483648 to 2147483647, not \"1e10\""},
        {"--order -2147483649",
         "--order needs a whole number from -2147483648 to 2147483647, not \"-2147483649\""},
        {"--order nan", "--order needs a finite number, not \"nan\""},
        {"--order 2.5", "--order needs a whole number, not \"2.5\""},
        {"--block 3e9", "--block needs a whole number from -2147483648 to 2147483647, not \"3e9\""},
        {"--gain 1e39", "--gain needs a number from -3.40282e+38 to 3.40282e+38, not \"1e39\""},
        {"--celsius -1e300",
         "--celsius needs a number from -3.40282e+38 to 3.40282e+38, not \"-1e300\""},
        {"--level 1e300", "--level needs a number from -3.40282e+38 to 3.40282e+38, not \"1e300\""},
        {"--map out.png --map-decay 1e40",
         "--map-decay needs a number from -3.40282e+38 to 3.40282e+38, not \"1e40\""},
        {"--seconds inf", "--seconds needs a finite number, not \"inf\""},
        {"--seconds 1e300", "--seconds 1e+300 at 48000 Hz is more than 2147483647 frames"},
        {"--rate 1e300", "--seconds 2 at 1e+300 Hz is more than 2147483647 frames"},
    };
    for (const Case& c : cases)
    {
        const Outcome outcome = runTestHost(c.arguments);
        EXPECT_EQ(outcome.status, 1) << c.arguments << "\n" << outcome.output;
        EXPECT_TRUE(outcome.says(std::string("korvat_testhost: ") + c.says + "\n"))
            << c.arguments << "\n"
            << outcome.output;
    }
}

// A state file that is no state the host saved is refused, with the reason and exit status 1,
// rather than applied as nothing; a pipe is refused without waiting for a writer.
TEST(TestHostProgramTest, StateFilesItCannotUseAreErrors)
{
    test::ScratchDirectory scratch;
    const std::string saved = (scratch.root / "saved.state").string();
    Outcome outcome = runTestHost("--order -1 --seconds 0.1 --save-state '" + saved + "'");
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    juce::MemoryBlock state;
    ASSERT_TRUE(juce::File(saved).loadFileAsData(state));
    std::string record(static_cast<const char*>(state.getData()), state.getSize());
    // JUCE's binary header (a magic number and the text's length) before text that is no XML.
    const std::string broken =
        scratch.write("broken.state", record.substr(0, 8) + std::string(record.size() - 8, 'x'))
            .string();
    const std::string text = scratch.write("text.state", "order 3\n").string();
    ASSERT_NE(record.find("IComponent"), std::string::npos);
    // The element renamed, at the same length: the XML stays well formed.
    for (size_t tag = record.find("IComponent"); tag != std::string::npos;
         tag = record.find("IComponent", tag))
        record.replace(tag, 10, "IComputers");
    const std::string without = scratch.write("without.state", record).string();
    struct Case
    {
        std::string path;
        std::string says;
    };
    const Case cases[] = {
        {broken, broken + ": not a state saved with --save-state (its XML cannot be read)"},
        {text, text + ": not a state saved with --save-state (its XML cannot be read)"},
        {without, without + ": not a state saved with --save-state (its XML has no IComponent "
                            "element for the plug-in's own state)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        outcome = runTestHost("--order -1 --seconds 0.1 --load-state '" + c.path + "'");
        EXPECT_EQ(outcome.status, 1) << outcome.output;
        EXPECT_TRUE(outcome.says("korvat_testhost: " + c.says + "\n")) << outcome.output;
    }
    outcome = runTestHost("--order -1 --seconds 0.1 --load-state '" + saved + "'");
    EXPECT_EQ(outcome.status, 0) << outcome.output;

    const std::filesystem::path pipe = scratch.root / "pipe.state";
    {
        // The good state, for a host that opens the pipe: it goes on instead of waiting for ever.
        const test::AnsweringPipe answering(
            pipe, std::string(static_cast<const char*>(state.getData()), state.getSize()));
        outcome = runTestHost("--order -1 --seconds 0.1 --load-state '" + pipe.string() + "'");
    }
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_TRUE(
        outcome.says("korvat_testhost: cannot read " + pipe.string() + ": no regular file\n"))
        << outcome.output;
}

#endif
} // namespace KORVAT_TEST_UNIT
