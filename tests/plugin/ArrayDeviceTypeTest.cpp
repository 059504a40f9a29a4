// The choice of device type and the simulated array's parameters, from the settings file; the
// simulated interface's own thread.
#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/AudioDevice.h"
#include "plugin/platform/ArrayDeviceType.h"
#include "plugin/platform/SimulatedArrayDevice.h"
#include "support/CaseName.h"
#include "support/engine/CapturedErrors.h"
#include "support/engine/FloatMode.h"
#include "support/engine/ScratchDirectory.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

std::string settingsFile(const std::string& values)
{
    // The registry export header, a blank line and the key's section line come first, so every
    // value appended after them belongs to that key; each value passed in must end with its own
    // CRLF, as every caller's does.
    return "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Korvat\\Velkaron]\r\n" +
           values;
}

// Writes a settings file into a scratch directory and sets KORVAT_SETTINGS to its path for as long
// as the object lives, so that each test block reads only the values it wrote.
class WithSettings
{
public:
    // Members are built in declaration order: the scratch directory exists before the file is
    // written into it, and the path exists before the environment variable is set from it.
    explicit WithSettings(const std::string& values)
        : path(scratch.write("velkaron.reg", settingsFile(values))),
          environment("KORVAT_SETTINGS", path.c_str())
    {
    }

private:
    // Declared first, so it is destroyed last, after the environment variable's scope has ended.
    test::ScratchDirectory scratch;
    // Must stay declared between the scratch directory and the environment, because the
    // constructor's initialisers use them in that order.
    std::filesystem::path path;
    test::ScopedEnvironment environment;
};

// The device type comes from "devicetype": with it absent or "alsa" the type stays ALSA, and only
// a simulated value switches it.
TEST(ArrayDeviceType, IsAlsaUnlessTheSettingsAskForTheSimulatedArray)
{
    {
        // A file with an unrelated value only, so the type falls back to ALSA.
        const WithSettings settings("\"nthreads\"=dword:00000002\r\n");
        EXPECT_EQ(createArrayDeviceType()->getTypeName(), "ALSA");
    }
    {
        const WithSettings settings("\"devicetype\"=\"alsa\"\r\n");
        EXPECT_EQ(createArrayDeviceType()->getTypeName(), "ALSA");
    }
    {
        // Written "Simulated" here and "simulated" below, so the choice ignores letter case.
        const WithSettings settings("\"devicetype\"=\"Simulated\"\r\n");
        const auto type = createArrayDeviceType();
        EXPECT_EQ(type->getTypeName(), "Simulated array");
        // With no other simulated values, the default configuration lists exactly one array name.
        EXPECT_EQ(findArrayDevices(*type), (std::vector<std::string>{"velkaron 0A1B2C"}));
    }
}

TEST(ArrayDeviceType, TakesEveryParameterOfTheSimulatedArrayFromTheSettings)
{
    // The separators vary on purpose: "; " and ";" for devices and ", " and "," for numbers all
    // split the same way, and dword 0x56 is read as 86 channels.
    const WithSettings settings("\"devicetype\"=\"simulated\"\r\n"
                                "\"simdevices\"=\"Speakers; velkaron 00ff00;velkaron 123456\"\r\n"
                                "\"simrates\"=\"32000, 48000\"\r\n"
                                "\"simbuffersizes\"=\"64,128\"\r\n"
                                "\"simchannels\"=dword:00000056\r\n"
                                "\"simppm\"=\"-150.5\"\r\n"
                                "\"simcallbacksizes\"=\"100,300,17\"\r\n"
                                "\"simfault\"=\"stall\"\r\n"
                                "\"simstallafter\"=\"2.5\"\r\n"
                                "\"simazimuth\"=\"-45\"\r\n"
                                "\"simelevation\"=\"20\"\r\n"
                                "\"simfrequency\"=\"440\"\r\n"
                                "\"simlevel\"=\"0.25\"\r\n"
                                "\"simtonelevel\"=\"0.003\"\r\n"
                                "\"simtemperature\"=\"31.5\"\r\n");
    // Reads the file that the settings object named; the device type is not needed for this.
    const SimulatedArrayConfig config = readSimulatedArrayConfig();
    EXPECT_EQ(config.deviceNames,
              (std::vector<std::string>{"Speakers", "velkaron 00ff00", "velkaron 123456"}));
    EXPECT_EQ(config.sampleRates, (std::vector<double>{32000.0, 48000.0}));
    EXPECT_EQ(config.bufferSizes, (std::vector<int>{64, 128}));
    EXPECT_EQ(config.inputChannels, 86);
    EXPECT_EQ(config.clockPpm, -150.5);
    EXPECT_EQ(config.callbackSizes, (std::vector<int>{100, 300, 17}));
    EXPECT_EQ(config.fault, SimulatedArrayFault::stall);
    EXPECT_EQ(config.stallAfterSeconds, 2.5);
    EXPECT_EQ(config.scene.azimuthDegrees, -45.0);
    EXPECT_EQ(config.scene.elevationDegrees, 20.0);
    EXPECT_EQ(config.scene.frequencyHz, 440.0);
    EXPECT_EQ(config.scene.level, 0.25);
    EXPECT_EQ(config.scene.toneLevel, 0.003);
    // Compared with a float literal because the temperature is held as a float.
    EXPECT_EQ(config.scene.celsius, 31.5f);

    // The type is built from the same settings, so the device list is the simdevices list filtered
    // to array names in list order: "Speakers" drops out.
    const auto type = createArrayDeviceType();
    EXPECT_EQ(findArrayDevices(*type),
              (std::vector<std::string>{"velkaron 00ff00", "velkaron 123456"}));
}

// One row of the fault table: the text as the settings file holds it and the fault it must select.
struct FaultCase
{
    const char* text;
    SimulatedArrayFault fault;
};

class SimulatedFaultSetting : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SimulatedFaultSetting, SelectsTheFault)
{
    // Only the fault value is written; readSimulatedArrayConfig reads it without a devicetype
    // line.
    const WithSettings settings(std::string("\"simfault\"=\"") + GetParam().text + "\"\r\n");
    EXPECT_EQ(readSimulatedArrayConfig().fault, GetParam().fault);
}

// "NoDevice" shows that the match ignores case, and "sometimes", an unknown word, leaves the fault
// at none, as the refused-value table also reports.
INSTANTIATE_TEST_SUITE_P(Table, SimulatedFaultSetting,
                         ::testing::Values(FaultCase{"none", SimulatedArrayFault::none},
                                           FaultCase{"nodevice", SimulatedArrayFault::noDevice},
                                           FaultCase{"NoDevice", SimulatedArrayFault::noDevice},
                                           FaultCase{"openfailure",
                                                     SimulatedArrayFault::openFailure},
                                           FaultCase{"stall", SimulatedArrayFault::stall},
                                           FaultCase{"sometimes", SimulatedArrayFault::none}),
                         [](const auto& info) { return test::caseName(info.param.text); });

// Every value of the two configurations.
void expectSameConfig(const SimulatedArrayConfig& config, const SimulatedArrayConfig& expected)
{
    // Covers every field, including noiseLevel, which no other check here compares, so a refused
    // value that leaked into any field would show.
    EXPECT_EQ(config.deviceNames, expected.deviceNames);
    EXPECT_EQ(config.sampleRates, expected.sampleRates);
    EXPECT_EQ(config.bufferSizes, expected.bufferSizes);
    EXPECT_EQ(config.inputChannels, expected.inputChannels);
    EXPECT_EQ(config.clockPpm, expected.clockPpm);
    EXPECT_EQ(config.callbackSizes, expected.callbackSizes);
    EXPECT_EQ(config.fault, expected.fault);
    EXPECT_EQ(config.stallAfterSeconds, expected.stallAfterSeconds);
    EXPECT_EQ(config.scene.azimuthDegrees, expected.scene.azimuthDegrees);
    EXPECT_EQ(config.scene.elevationDegrees, expected.scene.elevationDegrees);
    EXPECT_EQ(config.scene.frequencyHz, expected.scene.frequencyHz);
    EXPECT_EQ(config.scene.level, expected.scene.level);
    EXPECT_EQ(config.scene.toneLevel, expected.scene.toneLevel);
    EXPECT_EQ(config.scene.celsius, expected.scene.celsius);
    EXPECT_EQ(config.scene.noiseLevel, expected.scene.noiseLevel);
}

// One refused setting: "why" names the test case and nothing more.
struct RefusedCase
{
    const char* why;
    const char* line;            // as the settings file holds it
    const char* named = nullptr; // as the message names it, where not as the line
};

// Lets a failing case print its settings line rather than the struct's raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* out)
{
    *out << c.line;
}

class RefusedSimulatedValue : public ::testing::TestWithParam<RefusedCase> {};

// A value the simulated interface cannot honour leaves every default in place and is named on
// the standard error stream.
TEST_P(RefusedSimulatedValue, KeepsTheDefaultsAndIsNamed)
{
    // The refused line is the only value besides the device type, so any difference from the
    // defaults can come only from that line.
    const WithSettings settings(std::string("\"devicetype\"=\"simulated\"\r\n") + GetParam().line +
                                "\r\n");
    // Capture starts before the read, so every message the read writes to standard error is kept.
    const test::CapturedErrors errors;
    const SimulatedArrayConfig config = readSimulatedArrayConfig();
    // The whole configuration must equal the defaults: with "48000, 1e7" the valid 48000 is
    // dropped with the bad entry, so a list is taken whole or not at all.
    expectSameConfig(config, SimulatedArrayConfig{});
    // Every case in the table leaves named null, so each message must quote the settings line
    // exactly as written.
    const char* named = GetParam().named != nullptr ? GetParam().named : GetParam().line;
    EXPECT_NE(errors.text().find(std::string("Simulated array: ") + named + " ignored: "),
              std::string::npos)
        << errors.text();
}

// Worked bounds: dword 0x7d0 is 2000, above the 1024-channel limit; 20000 ppm is two percent;
// 22050 Hz is not below half the lowest default sample rate; 8193 is one frame over the longest
// callback.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedSimulatedValue,
    ::testing::Values(RefusedCase{"rate above the highest", "\"simrates\"=\"10000000\""},
                      RefusedCase{"one rate above the highest", "\"simrates\"=\"48000, 1e7\""},
                      RefusedCase{"rate below the lowest", "\"simrates\"=\"4000\""},
                      RefusedCase{"rate not a number", "\"simrates\"=\"48000,fast\""},
                      RefusedCase{"buffer of no frames", "\"simbuffersizes\"=\"64,0\""},
                      RefusedCase{"buffer too long", "\"simbuffersizes\"=\"1048576\""},
                      RefusedCase{"callback of part of a frame", "\"simcallbacksizes\"=\"100.5\""},
                      RefusedCase{"callback too long", "\"simcallbacksizes\"=\"8193\""},
                      RefusedCase{"too many channels", "\"simchannels\"=dword:000007d0"},
                      RefusedCase{"negative channels", "\"simchannels\"=dword:ffffffff"},
                      RefusedCase{"channels as text", "\"simchannels\"=\"84\""},
                      RefusedCase{"channels as a word", "\"simchannels\"=\"abc\""},
                      RefusedCase{"channels as bytes", "\"simchannels\"=hex:54,00,00,00"},
                      RefusedCase{"rates as a dword", "\"simrates\"=dword:0000bb80"},
                      RefusedCase{"frequency as a dword", "\"simfrequency\"=dword:00000100"},
                      RefusedCase{"level as bytes", "\"simlevel\"=hex(2):31,00"},
                      RefusedCase{"devices as a dword", "\"simdevices\"=dword:00000001"},
                      RefusedCase{"fault as a dword", "\"simfault\"=dword:00000001"},
                      RefusedCase{"skew not a number", "\"simppm\"=\"12 ppm\""},
                      RefusedCase{"skew beyond a percent", "\"simppm\"=\"20000\""},
                      RefusedCase{"unknown fault", "\"simfault\"=\"sometimes\""},
                      RefusedCase{"stall before the start", "\"simstallafter\"=\"-1\""},
                      RefusedCase{"stall after ages", "\"simstallafter\"=\"1e300\""},
                      RefusedCase{"azimuth not a number", "\"simazimuth\"=\"north\""},
                      RefusedCase{"elevation beyond any number", "\"simelevation\"=\"1e999\""},
                      RefusedCase{"frequency far above Nyquist", "\"simfrequency\"=\"1e308\""},
                      RefusedCase{"frequency at Nyquist", "\"simfrequency\"=\"22050\""},
                      RefusedCase{"negative frequency", "\"simfrequency\"=\"-440\""},
                      RefusedCase{"frequency not a number", "\"simfrequency\"=\"nan\""},
                      RefusedCase{"level far above full scale", "\"simlevel\"=\"1e308\""},
                      RefusedCase{"negative level", "\"simlevel\"=\"-0.5\""},
                      RefusedCase{"tone above full scale", "\"simtonelevel\"=\"2\""},
                      RefusedCase{"negative noise", "\"simnoise\"=\"-1\""},
                      RefusedCase{"temperature too hot", "\"simtemperature\"=\"1e6\""},
                      RefusedCase{"infinite temperature", "\"simtemperature\"=\"inf\""}),
    [](const auto& info) { return test::caseName(info.param.why); });

// The ends of every range are taken, without a message.
TEST(ArrayDeviceType, TakesTheEndsOfEachRange)
{
    // Every value sits on a range's edge: 3999.5 Hz is just below 4000, half of the lowest rate
    // 8000; dword 0x400 is 1024 channels; -10000 ppm is one percent; 86400 s is the longest stall
    // delay accepted here.
    const WithSettings settings("\"simrates\"=\"8000, 768000\"\r\n"
                                "\"simbuffersizes\"=\"1,8192\"\r\n"
                                "\"simcallbacksizes\"=\"8192\"\r\n"
                                "\"simchannels\"=dword:00000400\r\n"
                                "\"simppm\"=\"-10000\"\r\n"
                                "\"simstallafter\"=\"86400\"\r\n"
                                "\"simfrequency\"=\"3999.5\"\r\n"
                                "\"simlevel\"=\"1\"\r\n"
                                "\"simtonelevel\"=\"0\"\r\n"
                                "\"simnoise\"=\"1\"\r\n"
                                "\"simtemperature\"=\"-99.5\"\r\n");
    const test::CapturedErrors errors;
    const SimulatedArrayConfig config = readSimulatedArrayConfig();
    // An empty capture shows that no edge value was refused.
    EXPECT_EQ(errors.text(), "");
    EXPECT_EQ(config.sampleRates, (std::vector<double>{8000.0, 768000.0}));
    EXPECT_EQ(config.bufferSizes, (std::vector<int>{1, 8192}));
    EXPECT_EQ(config.callbackSizes, (std::vector<int>{8192}));
    EXPECT_EQ(config.inputChannels, 1024);
    EXPECT_EQ(config.clockPpm, -10000.0);
    EXPECT_EQ(config.stallAfterSeconds, 86400.0);
    EXPECT_EQ(config.scene.frequencyHz, 3999.5);
    EXPECT_EQ(config.scene.level, 1.0);
    EXPECT_EQ(config.scene.toneLevel, 0.0);
    EXPECT_EQ(config.scene.noiseLevel, 1.0);
    EXPECT_EQ(config.scene.celsius, -99.5f);
}

// An empty list or text is as good as absent: the defaults, quietly.
TEST(ArrayDeviceType, TakesEmptyValuesAsAbsent)
{
    // An empty string and a lone space both count as absent, for lists, numbers and the fault
    // alike.
    const WithSettings settings("\"simdevices\"=\"\"\r\n"
                                "\"simrates\"=\" \"\r\n"
                                "\"simfrequency\"=\"\"\r\n"
                                "\"simfault\"=\"\"\r\n");
    const test::CapturedErrors errors;
    expectSameConfig(readSimulatedArrayConfig(), SimulatedArrayConfig{});
    EXPECT_EQ(errors.text(), "");
}

// A value of the wrong type says what type it must have.
TEST(ArrayDeviceType, NamesTheTypeAMistypedValueMustHave)
{
    // Written in this order, and the messages must come in the same order, one line each, since
    // the check compares the whole text.
    const WithSettings settings("\"simchannels\"=\"84\"\r\n"
                                "\"simfrequency\"=dword:00000100\r\n");
    const test::CapturedErrors errors;
    expectSameConfig(readSimulatedArrayConfig(), SimulatedArrayConfig{});
    // Each message names the expected type and its form, dword:XXXXXXXX or quoted text, as well as
    // the range.
    EXPECT_EQ(errors.text(),
              "Simulated array: \"simchannels\"=\"84\" ignored: a channel count from 0 to 1024, "
              "written as dword:XXXXXXXX (hexadecimal), not as a string\n"
              "Simulated array: \"simfrequency\"=dword:00000100 ignored: a frequency from 0 Hz "
              "to below half the lowest sample rate, written as text (\"...\"), not as a dword\n");
}

// The simulated interface calls back from a thread with flush-to-zero and denormals-are-zero,
// though the thread that starts it keeps subnormals.
TEST(SimulatedArrayDevice, CallsBackWithFlushToZeroAndDenormalsAreZero)
{
    // Counts the callbacks, and counts separately those that run on a thread which does not flush
    // denormals; both are atomic because the interface's thread writes them while the test thread
    // reads them.
    struct FloatModeCallback : juce::AudioIODeviceCallback
    {
        void audioDeviceIOCallbackWithContext(const float* const*, int, float* const*, int, int,
                                              const juce::AudioIODeviceCallbackContext&) override
        {
            if (!test::threadFlushesDenormals())
                keptSubnormals.fetch_add(1);
            calls.fetch_add(1);
        }
        void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}
        std::atomic<int> calls{0};
        std::atomic<int> keptSubnormals{0};
    };
    // Held for the whole test, so flushing seen inside the callback cannot have been inherited
    // from the starting thread.
    const test::KeepSubnormals owner;
    // Default configuration, whose device list holds the name opened below.
    SimulatedArrayDeviceType type(SimulatedArrayConfig{});
    // An empty output name and the default array name; the unique_ptr owns the device.
    const std::unique_ptr<juce::AudioIODevice> device(type.createDevice({}, "velkaron 0A1B2C"));
    ASSERT_NE(device, nullptr);
    juce::BigInteger inputs;
    // Bits 0 to 83 set: all 84 array inputs.
    inputs.setRange(0, 84, true);
    // An empty error string means the open succeeded; 192 frames at 48000 Hz give the 4 ms
    // callbacks the wait below relies on.
    ASSERT_TRUE(device->open(inputs, {}, 48000.0, 192).isEmpty());
    FloatModeCallback callback;
    device->start(&callback);
    // A bound against a hang only: the interface calls back every 4 ms.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every millisecond until three callbacks have come or the 30 s bound passes.
    while (callback.calls.load() < 3 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The callback object is declared after the device and so destroyed before it; stopping first
    // ends the calls into it before it goes out of scope.
    device->stop();
    device->close();
    // Checked even when the wait gave up, so a hang shows as too few calls instead of a stuck
    // test.
    EXPECT_GE(callback.calls.load(), 3);
    EXPECT_EQ(callback.keptSubnormals.load(), 0);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
