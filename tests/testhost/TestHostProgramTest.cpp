// The test host as a user runs it to encode a recording: it must never report success on a broken
// result. Each case runs the program and reads its exit status and what it printed.
#include <gtest/gtest.h>

#if defined(KORVAT_VST3_LIBRARY_DIR) && defined(KORVAT_TESTHOST_PROGRAM)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "support/engine/AnsweringPipe.h"
#include "support/engine/DeviceNode.h"
#include "support/engine/ScratchDirectory.h"
#include "support/juce/TestHostRun.h"
#include "tools/testhost/PlaneWaveRecording.h"
#include "tools/testhost/PluginSettings.h"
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
                             "1  an option, an input file, a state or the plug-in could not be "
                             "used, the plug-in refused\n     the state, the run would need more "
                             "memory than the machine offers, an output could not\n     be "
                             "written, or a window could not be opened (the reason on stderr)",
                             "3  the output is silent, or holds NaN or infinite samples",
                             "4  the plug-in's latency changed during the run"})
        EXPECT_TRUE(outcome.says(text)) << text;
}

// Options outside what the host and the plug-in can do are refused before any work, each message
// naming the option as given and its own range; a number beyond a double (1e400) is out of
// range, not "not a number".
TEST(TestHostProgramTest, NumbersOutOfRangeAreRefused)
{
    const std::string order = "-1 (the raw capsule signals) or a whole number from 1 to 5";
    const std::string floats = "a number from 0 to 3.40282e+38";
    const std::string gains = "a number from 0 to 1e+10 (the plug-in's largest gain)";
    const std::string rate = "a number of Hz from 1 to 768000 (the plug-in's highest rate)";
    const std::string seconds = "a number from 2.08333e-05 (one frame at 48000 Hz) to 44739.2 "
                                "(2147483647 frames)";
    struct Case
    {
        const char* arguments;
        std::string says;
    };
    const Case cases[] = {
        {"--order 1e10", "--order 1e10 is out of range: it needs " + order},
        {"--order -2147483649", "--order -2147483649 is out of range: it needs " + order},
        {"--order 0", "--order 0 is out of range: it needs " + order},
        {"--order nan", "--order needs a finite number, not \"nan\""},
        {"--order 2.5", "--order needs a whole number, not \"2.5\""},
        {"--block 1e9", "--block 1e9 is out of range: it needs a whole number of frames from 1 to "
                        "8192 (the plug-in's longest host block)"},
        {"--gain 1e400", "--gain 1e400 is out of range: it needs " + gains},
        {"--gain -1", "--gain -1 is out of range: it needs " + gains},
        {"--gain 1e20", "--gain 1e20 is out of range: it needs " + gains},
        {"--celsius -300", "--celsius -300 is out of range: it needs a number of degrees from -128 "
                           "to 127.996 (what the array's status words carry)"},
        {"--level 1e300", "--level 1e300 is out of range: it needs " + floats},
        {"--azimuth 1e400", "--azimuth 1e400 is out of range: it needs a finite number"},
        {"--map out.png --map-decay 1e40",
         "--map-decay 1e40 is out of range: it needs a number of seconds from 0 to 3.40282e+38"},
        {"--seconds inf", "--seconds inf is out of range: it needs a positive number of seconds"},
        {"--seconds 1e300", "--seconds 1e300 is out of range: it needs " + seconds},
        {"--seconds 1e-9", "--seconds 1e-9 is out of range: it needs " + seconds},
        {"--rate 1e-300", "--rate 1e-300 is out of range: it needs " + rate},
        {"--rate 10000000", "--rate 10000000 is out of range: it needs " + rate},
        {"--frequency 30000", "--frequency 30000 is out of range: it needs a number of Hz from 0 "
                              "(white noise) to below 24000 (half the rate of 48000 Hz)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.arguments);
        const Outcome outcome = runTestHost(c.arguments);
        EXPECT_EQ(outcome.status, 1) << outcome.output;
        EXPECT_TRUE(outcome.says("korvat_testhost: " + c.says + "\n")) << outcome.output;
        EXPECT_FALSE(outcome.says("plug-in: ")) << "the plug-in was loaded\n" << outcome.output;
    }

    // Memory: 40000 s at 48 kHz would take terabytes; the run is refused before it synthesises.
    const Outcome outcome = runTestHost("--seconds 40000");
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_TRUE(std::regex_search(
        outcome.output,
        std::regex("korvat_testhost: --seconds 40000 is out of range: it needs a number from "
                   "2\\.08333e-05 to [0-9.e+]+ here; at 48000 Hz the run would need [0-9.]+ TB "
                   "of memory, and this machine offers [0-9.]+ [kMGT]B\n")))
        << outcome.output;
    EXPECT_FALSE(outcome.says("processed")) << outcome.output;
}

// A layout is named as the user gave it, both when it is no layout and when the plug-in refuses
// it.
TEST(TestHostProgramTest, LayoutsAreNamedAsGiven)
{
    Outcome outcome = runTestHost("--layout 0+0");
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_TRUE(outcome.says(
        "korvat_testhost: the plug-in refuses --layout 0+0 (channels per bus: 1+1 in, 1+1 out)\n"))
        << outcome.output;
    outcome = runTestHost("--layout 8");
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_TRUE(outcome.says("korvat_testhost: --layout 8 is out of range: it needs default, N or "
                             "N+M: ambisonic orders from 0 to 7 on the plug-in's first one or two "
                             "buses each way\n"))
        << outcome.output;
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

// The state the host saves after a run with these arguments.
juce::MemoryBlock stateSavedBy(const test::ScratchDirectory& scratch, const std::string& arguments)
{
    const std::string path = (scratch.root / "saved-by-a-run.state").string();
    const Outcome outcome = runTestHost(arguments + " --save-state '" + path + "'");
    juce::MemoryBlock state;
    EXPECT_TRUE(juce::File(path).loadFileAsData(state)) << outcome.output;
    return state;
}

// A part of the host's state record, and the record with that part's text replaced (the part
// added when it has none).
juce::String partOf(const juce::MemoryBlock& state, const char* tag)
{
    const auto record =
        juce::AudioProcessor::getXmlFromBinary(state.getData(), static_cast<int>(state.getSize()));
    const juce::XmlElement* part = record != nullptr ? record->getChildByName(tag) : nullptr;
    return part != nullptr ? part->getAllSubText() : juce::String();
}

std::string withPart(const juce::MemoryBlock& state, const char* tag, const juce::String& text)
{
    auto record =
        juce::AudioProcessor::getXmlFromBinary(state.getData(), static_cast<int>(state.getSize()));
    juce::XmlElement* part = record->getChildByName(tag);
    if (part == nullptr)
        part = record->createNewChildElement(tag);
    part->deleteAllTextElements();
    part->addTextElement(text);
    juce::MemoryBlock changed;
    juce::AudioProcessor::copyXmlToBinary(*record, changed);
    return {static_cast<const char*>(changed.getData()), changed.getSize()};
}

juce::String base64Of(const std::vector<uint8_t>& bytes)
{
    return juce::MemoryBlock(bytes.data(), bytes.size()).toBase64Encoding();
}

std::vector<uint8_t> componentBytes(const juce::MemoryBlock& state)
{
    juce::MemoryBlock bytes;
    EXPECT_TRUE(bytes.fromBase64Encoding(partOf(state, "IComponent")));
    const auto* begin = static_cast<const uint8_t*>(bytes.getData());
    return {begin, begin + bytes.getSize()};
}

// States whose parts claim more bytes than they hold are refused before anything decodes them
// (JUCE would set up a block of the claimed size first), an empty part or one without settings
// is refused, and so is a state the plug-in itself refuses (it keeps its settings then), even
// when the options would set every setting anyway: each with its reason and exit status 1.
TEST(TestHostProgramTest, StatesWhoseSizesLieOrThatThePluginRefusesAreErrors)
{
    test::ScratchDirectory scratch;
    const juce::MemoryBlock saved = stateSavedBy(scratch, "--order -1 --seconds 0.1");
    // Settings equal to the plug-in's own before a state is loaded.
    const juce::MemoryBlock plain = stateSavedBy(scratch, "--plugin-input none --seconds 0.1");
    const juce::String component = partOf(saved, "IComponent");
    ASSERT_TRUE(component.containsChar('.'));
    auto lyingSize = [](const juce::String& part)
    {
        const juce::String characters = part.fromFirstOccurrenceOf(".", false, false);
        return std::make_pair(
            "99999999999." + characters,
            "claims 99999999999 bytes, but its " + std::to_string(characters.length()) +
                " base64 characters hold at most " + std::to_string(characters.length() * 6 / 8));
    };

    PluginSettings orderZero = *decodePluginSettings(componentBytes(saved));
    orderZero.order = 0;
    // The wrapper's private data after the settings, its length field (the eight bytes before the
    // closing "JUCEPrivateData") made to claim more than the state holds.
    std::vector<uint8_t> longTrailer = componentBytes(plain);
    const std::string identifier = "JUCEPrivateData";
    ASSERT_GT(longTrailer.size(), identifier.size() + 8);
    const size_t lengthField = longTrailer.size() - identifier.size() - 8;
    ASSERT_EQ(
        std::string(longTrailer.begin() + static_cast<long>(lengthField) + 8, longTrailer.end()),
        identifier);
    for (size_t i = 0; i < 7; ++i)
        longTrailer[lengthField + i] = 0xff;
    longTrailer[lengthField + 7] = 0x7f;

    struct Case
    {
        const char* what;
        std::string bytes;
        std::string says;
    };
    const Case cases[] = {
        {"a lying component size", withPart(saved, "IComponent", lyingSize(component).first),
         "its IComponent element " + lyingSize(component).second},
        // The module keeps no controller state of its own, but JUCE's host decodes one it finds.
        {"a lying controller size", withPart(saved, "IEditController", lyingSize(component).first),
         "its IEditController element " + lyingSize(component).second},
        {"a negative size",
         withPart(saved, "IComponent", "-1." + component.fromFirstOccurrenceOf(".", false, false)),
         "its IComponent element does not start with its size in bytes (a whole number and a dot)"},
        {"an empty payload", withPart(saved, "IComponent", "0."),
         "its IComponent element is empty: it holds no state of the plug-in's"},
        {"no settings", withPart(saved, "IComponent", base64Of({'a', 'b', 'c'})),
         "its IComponent element holds 3 bytes that are no settings of the plug-in's (tag, order, "
         "gain and input name)"},
        {"order 0", withPart(saved, "IComponent", base64Of(encodePluginSettings(orderZero))),
         "the plug-in refused the state (order 0, gain 1, input \"DAW\") and kept order 5, gain 1, "
         "input \"none\""},
        {"the plug-in's own settings, its private data too long",
         withPart(plain, "IComponent", base64Of(longTrailer)),
         "the plug-in refused the state (order 5, gain 1, input \"none\") and kept order 5, gain "
         "0.5, input \"none\""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string path = scratch.write("case.state", c.bytes).string();
        const Outcome outcome =
            runTestHost("--plugin-input DAW --order -1 --seconds 0.1 --load-state '" + path + "'");
        EXPECT_EQ(outcome.status, 1) << outcome.output;
        EXPECT_TRUE(outcome.says("korvat_testhost: " + path + ": " + c.says + "\n"))
            << outcome.output;
        EXPECT_FALSE(outcome.says("processed")) << outcome.output;
    }
}

// A WAV input is checked against the plug-in's rates before its samples are read, and a
// refusal speaks of the file, not of options that were not given.
TEST(TestHostProgramTest, WavInputsOutsideThePluginsRatesAreRefusedNamingTheFile)
{
    test::ScratchDirectory scratch;
    Recording recording;
    recording.audio.setSize(84, 100);
    recording.audio.clear();
    const std::filesystem::path path = scratch.root / "fast.wav";
    writeWav(juce::File(path.string()), recording, 84);
    // The format chunk's rate, at byte 24 of a plain RIFF header: 2^32 - 1 Hz.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(24);
    file.write("\xff\xff\xff\xff", 4);
    file.close();

    const Outcome outcome = runTestHost("--in '" + path.string() + "'");
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_TRUE(outcome.says("korvat_testhost: " + path.string() +
                             " is at 4294967295 Hz; the plug-in runs at rates up to 768000 Hz\n"))
        << outcome.output;
    EXPECT_FALSE(outcome.says("--seconds")) << outcome.output;
    EXPECT_FALSE(outcome.says("plug-in: ")) << outcome.output;
}

// Every output option writes through a device (a null device here, as root would have found
// /dev/null) and never replaces it; a write that fails (here at the file-size limit) leaves the
// old file as it was and nothing beside it; a symbolic link is written through to its target.
TEST(TestHostProgramTest, OutputsNeverReplaceDevicesNorLeavePartialFiles)
{
    test::ScratchDirectory scratch;
    std::vector<std::pair<std::string, std::filesystem::path>> devices;
    for (const char* option : {"--out", "--save-input", "--save-state", "--map"})
    {
        const auto null = test::deviceLike("/dev/null", scratch.root / (option + 2));
        if (!null)
            GTEST_SKIP() << "machine: no device node can be made or used here";
        devices.emplace_back(option, *null);
    }
    std::string arguments = "--order 1 --seconds 0.1";
    for (const auto& [option, device] : devices)
        if (option != "--map")
            arguments += " " + option + " '" + device.string() + "'";
    Outcome outcome = runTestHost(arguments);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    outcome = runTestHost("--order 1 --seconds 0.1 --map '" + devices.back().second.string() + "'");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    for (const auto& [option, device] : devices)
        EXPECT_TRUE(test::isDevice(device, test::deviceNumbers("/dev/null"))) << option;

    // 0.1 s of four channels take 77 kB; the limit (in blocks of 512 bytes, or 1024 as bash counts
    // them) lets 10 or 20 kB through.
    const std::filesystem::path folder = scratch.root / "files";
    const std::filesystem::path old = scratch.write("files/old.wav", "the old file");
    std::set<std::filesystem::path> before;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        before.insert(entry.path());
    outcome = runTestHost("--order 1 --seconds 0.1 --out '" + old.string() + "'",
                          "trap '' XFSZ; ulimit -f 20;");
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_TRUE(
        outcome.says("korvat_testhost: cannot write " + old.string() + ": File too large\n"))
        << outcome.output;
    std::ifstream oldFile(old);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(oldFile), {}), "the old file");
    std::set<std::filesystem::path> after;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        after.insert(entry.path());
    EXPECT_EQ(after, before);

    const std::filesystem::path link = folder / "link.wav";
    std::filesystem::create_symlink("old.wav", link);
    outcome = runTestHost("--order 1 --seconds 0.1 --out '" + link.string() + "'");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    const Recording written = readWav(juce::File(old.string()));
    EXPECT_EQ(written.audio.getNumChannels(), 4);
    EXPECT_EQ(written.audio.getNumSamples(), 4800);
}

// An X server of the test's own (Xvfb on a display it picks itself), gone with the object. It
// does not reset when its last client leaves (a connection made meanwhile would fail).
class OwnXServer
{
public:
    explicit OwnXServer(const std::vector<std::string>& options = {})
    {
        int ready[2] = {-1, -1};
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Xvfb writes the display's number to descriptor 3 once it takes connections.
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> words = {"Xvfb",       "-displayfd", "3",   "-screen", "0",
                                          "640x480x24", "-nolisten",  "tcp", "-noreset"};
        words.insert(words.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&server, "Xvfb", &actions, nullptr, argv.data(), environ) != 0)
            server = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(ready[1]);
        std::string number;
        char c = 0;
        while (server > 0 && read(ready[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(ready[0]);
        if (!number.empty())
            display = ":" + number;
    }
    ~OwnXServer()
    {
        if (server <= 0)
            return;
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
    OwnXServer(const OwnXServer&) = delete;
    OwnXServer& operator=(const OwnXServer&) = delete;

    std::string display; // ":N"; empty when Xvfb did not start

private:
    pid_t server = -1;
};

// Every client slot of an X server held, as by other programs that share the server, until
// release().
class HeldClientSlots
{
public:
    explicit HeldClientSlots(const std::string& display)
        : controller(xcb_connect(display.c_str(), nullptr))
    {
        // A server without a limit would be filled for ever: 4096 is beyond any setting of it.
        while (xcb_connection_has_error(controller) == 0 && holders.size() < 4096)
        {
            xcb_connection_t* holder = xcb_connect(display.c_str(), nullptr);
            if (xcb_connection_has_error(holder) != 0)
            {
                xcb_disconnect(holder);
                full = true;
                break;
            }
            // A resource of the holder's, by which the controller can end its connection.
            const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(holder)).data;
            const xcb_pixmap_t pixmap = xcb_generate_id(holder);
            xcb_create_pixmap(holder, screen->root_depth, pixmap, screen->root, 1, 1);
            roundTrip(holder);
            holders.emplace_back(holder, pixmap);
        }
    }
    ~HeldClientSlots()
    {
        release();
        xcb_disconnect(controller);
    }
    HeldClientSlots(const HeldClientSlots&) = delete;
    HeldClientSlots& operator=(const HeldClientSlots&) = delete;

    // Frees the slots: the server ends the holders' connections at the controller's request, and
    // has ended them once it answers the controller's next request.
    void release()
    {
        for (const auto& held : holders)
            xcb_kill_client(controller, held.second);
        roundTrip(controller);
        for (const auto& held : holders)
            xcb_disconnect(held.first);
        holders.clear();
    }

    bool full = false; // no slot was left

private:
    xcb_connection_t* controller;
    std::vector<std::pair<xcb_connection_t*, xcb_pixmap_t>> holders;

    // Returns once the server has carried out every request sent on the connection before.
    static void roundTrip(xcb_connection_t* connection)
    {
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
};

// The addresses the test host connected to, from the preloaded connection log.
std::string connectionsOf(const std::filesystem::path& log)
{
    std::ifstream file(log);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

bool triedX(const std::string& connections)
{
    return connections.find(".X11-unix/X") != std::string::npos ||
           std::regex_search(connections, std::regex("inet6? 60[0-9][0-9]\n"));
}

// Without DISPLAY a run that opens no window contacts no X server (JUCE's fallback is ":0"), and
// one that asks for a window is refused before any work; given a display, the editor's picture
// goes there, and through a device.
TEST(TestHostProgramTest, XDisplaysOnlyAsGiven)
{
    const OwnXServer server;
    if (server.display.empty())
        GTEST_SKIP() << "machine: Xvfb does not start here";
    test::ScratchDirectory scratch;
    const std::filesystem::path log = scratch.root / "connections.log";
    const std::string logged =
        "LD_PRELOAD='" KORVAT_CONNECT_LOG_LIBRARY "' KORVAT_CONNECT_LOG='" + log.string() + "'";

    Outcome outcome = runTestHost("--order 1 --seconds 0.1", "env -u DISPLAY " + logged);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_FALSE(triedX(connectionsOf(log))) << connectionsOf(log);

    outcome = runTestHost("--order 1 --seconds 0.1 --screenshot shot.png", "env -u DISPLAY");
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_TRUE(
        outcome.says("korvat_testhost: --screenshot needs an X display, and DISPLAY is not set\n"))
        << outcome.output;
    EXPECT_FALSE(outcome.says("plug-in: ")) << outcome.output;

    const auto null = test::deviceLike("/dev/null", scratch.root / "null");
    if (!null)
        GTEST_SKIP() << "machine: no device node can be made or used here";
    std::filesystem::remove(log);
    outcome = runTestHost("--order 1 --seconds 0.1 --screenshot '" + null->string() + "'",
                          "DISPLAY=" + server.display + " " + logged);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_TRUE(triedX(connectionsOf(log))) << "the log sees X connections\n" << connectionsOf(log);
    EXPECT_TRUE(test::isDevice(*null, test::deviceNumbers("/dev/null")));
}

// An X server whose client slots other programs hold: when the host's own connection is refused
// the screenshot fails with a message (JUCE would go on without a connection, and its embedding
// of the editor dereference it); when only the plug-in module's was refused (it connects once,
// when loaded: here the slots are freed while the host writes its output, a pipe whose reader
// frees them first) the editor has no window of its own, and the picture would be an empty one.
TEST(TestHostProgramTest, ScreenshotsOnAFullXServerFailWithAMessage)
{
    const OwnXServer server({"-maxclients", "64"});
    if (server.display.empty())
        GTEST_SKIP() << "machine: Xvfb does not start here";
    test::ScratchDirectory scratch;
    const std::string picture = (scratch.root / "editor.png").string();
    const std::string onServer = "DISPLAY=" + server.display;
    {
        const HeldClientSlots slots(server.display);
        ASSERT_TRUE(slots.full);
        const Outcome outcome =
            runTestHost("--order 1 --seconds 0.1 --screenshot '" + picture + "'", onServer);
        EXPECT_EQ(outcome.status, 1) << outcome.output;
        EXPECT_TRUE(outcome.says("korvat_testhost: the editor needs an X display, and " +
                                 server.display +
                                 " refused this host's connection (no X server there, its "
                                 "clients at the server's limit, or no authorisation)\n"))
            << outcome.output;
    }
    EXPECT_FALSE(std::filesystem::exists(picture));

    const std::filesystem::path pipe = scratch.root / "out.wav";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // A second name of the pipe, to let the reader go should the pipe's name be taken from it.
    const std::filesystem::path pipeAgain = scratch.root / "out-again.wav";
    std::filesystem::create_hard_link(pipe, pipeAgain);
    HeldClientSlots slots(server.display);
    ASSERT_TRUE(slots.full);
    std::string received;
    std::thread reader(
        [&]
        {
            // Opens once the host opens its end; the host then waits for this reader, since the
            // output is more than a pipe holds.
            std::ifstream in(pipe, std::ios::binary);
            slots.release();
            received.assign(std::istreambuf_iterator<char>(in), {});
        });
    const Outcome outcome = runTestHost("--order 1 --seconds 0.5 --out '" + pipe.string() +
                                            "' --screenshot '" + picture + "'",
                                        onServer);
    // A reader still waiting for a writer (the host never opened the pipe) is let go, and reads
    // the end of the pipe at once.
    if (const int release = open(pipeAgain.c_str(), O_WRONLY | O_NONBLOCK); release >= 0)
        close(release);
    reader.join();
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_TRUE(outcome.says("korvat_testhost: editor screenshot: the plug-in put no window of its "
                             "own into the editor's window (its module may have no connection to "
                             "the X display: it connects once, when it is loaded)\n"))
        << outcome.output;
    EXPECT_EQ(received.size(), 44u + 24000u * 4 * 4) << "the whole output came through the pipe";
    EXPECT_FALSE(std::filesystem::exists(picture));
}

#endif
} // namespace KORVAT_TEST_UNIT
