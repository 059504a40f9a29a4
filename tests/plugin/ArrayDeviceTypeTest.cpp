// The choice of device type and the simulated array's parameters, from the settings file; the
// simulated interface's own thread.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/AudioDevice.h"
#include "plugin/platform/ArrayDeviceType.h"
#include "plugin/platform/SimulatedArrayDevice.h"
#include "support/CaseName.h"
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
    return "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Korvat\\Velkaron]\r\n" +
           values;
}

class WithSettings
{
public:
    explicit WithSettings(const std::string& values)
        : path(scratch.write("velkaron.reg", settingsFile(values))),
          environment("KORVAT_SETTINGS", path.c_str())
    {
    }

private:
    test::ScratchDirectory scratch;
    std::filesystem::path path;
    test::ScopedEnvironment environment;
};

TEST(ArrayDeviceType, IsAlsaUnlessTheSettingsAskForTheSimulatedArray)
{
    {
        const WithSettings settings("\"nthreads\"=dword:00000002\r\n");
        EXPECT_EQ(createArrayDeviceType()->getTypeName(), "ALSA");
    }
    {
        const WithSettings settings("\"devicetype\"=\"alsa\"\r\n");
        EXPECT_EQ(createArrayDeviceType()->getTypeName(), "ALSA");
    }
    {
        const WithSettings settings("\"devicetype\"=\"Simulated\"\r\n");
        const auto type = createArrayDeviceType();
        EXPECT_EQ(type->getTypeName(), "Simulated array");
        EXPECT_EQ(findArrayDevices(*type), (std::vector<std::string>{"velkaron 0A1B2C"}));
    }
}

TEST(ArrayDeviceType, TakesEveryParameterOfTheSimulatedArrayFromTheSettings)
{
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
    EXPECT_EQ(config.scene.celsius, 31.5f);

    const auto type = createArrayDeviceType();
    EXPECT_EQ(findArrayDevices(*type),
              (std::vector<std::string>{"velkaron 00ff00", "velkaron 123456"}));
}

struct FaultCase
{
    const char* text;
    SimulatedArrayFault fault;
};

class SimulatedFaultSetting : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SimulatedFaultSetting, SelectsTheFault)
{
    const WithSettings settings(std::string("\"simfault\"=\"") + GetParam().text + "\"\r\n");
    EXPECT_EQ(readSimulatedArrayConfig().fault, GetParam().fault);
}

INSTANTIATE_TEST_SUITE_P(Table, SimulatedFaultSetting,
                         ::testing::Values(FaultCase{"none", SimulatedArrayFault::none},
                                           FaultCase{"nodevice", SimulatedArrayFault::noDevice},
                                           FaultCase{"NoDevice", SimulatedArrayFault::noDevice},
                                           FaultCase{"openfailure",
                                                     SimulatedArrayFault::openFailure},
                                           FaultCase{"stall", SimulatedArrayFault::stall},
                                           FaultCase{"sometimes", SimulatedArrayFault::none}),
                         [](const auto& info) { return test::caseName(info.param.text); });

// Values that are unusable leave the defaults in place, each on its own.
TEST(ArrayDeviceType, IgnoresUnusableParameters)
{
    const WithSettings settings("\"simdevices\"=\"\"\r\n"
                                "\"simrates\"=\"48000,fast\"\r\n"
                                "\"simbuffersizes\"=\"64,0\"\r\n"
                                "\"simchannels\"=\"2\"\r\n"
                                "\"simppm\"=\"12 ppm\"\r\n"
                                "\"simcallbacksizes\"=\"100.5\"\r\n"
                                "\"simstallafter\"=\"-1\"\r\n"
                                "\"simfrequency\"=\"-440\"\r\n"
                                "\"simtemperature\"=\"1e6\"\r\n");
    const SimulatedArrayConfig defaults;
    const SimulatedArrayConfig config = readSimulatedArrayConfig();
    EXPECT_EQ(config.deviceNames, defaults.deviceNames);
    EXPECT_EQ(config.sampleRates, defaults.sampleRates);
    EXPECT_EQ(config.bufferSizes, defaults.bufferSizes);
    EXPECT_EQ(config.inputChannels, defaults.inputChannels);
    EXPECT_EQ(config.clockPpm, defaults.clockPpm);
    EXPECT_EQ(config.callbackSizes, defaults.callbackSizes);
    EXPECT_EQ(config.stallAfterSeconds, defaults.stallAfterSeconds);
    EXPECT_EQ(config.scene.frequencyHz, defaults.scene.frequencyHz);
    EXPECT_EQ(config.scene.celsius, defaults.scene.celsius);
}

// The simulated interface calls back from a thread with flush-to-zero and denormals-are-zero,
// though the thread that starts it keeps subnormals.
TEST(SimulatedArrayDevice, CallsBackWithFlushToZeroAndDenormalsAreZero)
{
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
    const test::KeepSubnormals owner;
    SimulatedArrayDeviceType type(SimulatedArrayConfig{});
    const std::unique_ptr<juce::AudioIODevice> device(type.createDevice({}, "velkaron 0A1B2C"));
    ASSERT_NE(device, nullptr);
    juce::BigInteger inputs;
    inputs.setRange(0, 84, true);
    ASSERT_TRUE(device->open(inputs, {}, 48000.0, 192).isEmpty());
    FloatModeCallback callback;
    device->start(&callback);
    // A bound against a hang only: the interface calls back every 4 ms.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (callback.calls.load() < 3 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    device->stop();
    device->close();
    EXPECT_GE(callback.calls.load(), 3);
    EXPECT_EQ(callback.keptSubnormals.load(), 0);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
