// The plug-in module recording from the simulated array interface, hosted in real time: the
// host calls it at the pace of its blocks with its message loop running in between, and the
// module's own timer opens the device, whose clock is skewed against the host's.
//
// The module keeps one array device type per process, made from the settings file when first
// asked for. Every test here therefore needs a process of its own (ctest runs each test in one);
// a test that finds the module already loaded skips with a note.
#include <gtest/gtest.h>

#ifdef KORVAT_VST3_LIBRARY_DIR

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "support/CaseName.h"
#include "support/engine/ScratchDirectory.h"
#include "support/engine/SineContinuity.h"
#include "support/engine/Sn3dClosedForms.h"
#include "support/juce/ModuleProcess.h"
#include "tools/testhost/IntensityDirection.h"
#include "tools/testhost/PlaneWaveRecording.h"
#include "tools/testhost/Vst3Host.h"

using namespace korvat;

namespace KORVAT_TEST_UNIT
{
namespace
{

constexpr int capsules = 84;
constexpr const char* arrayName = "velkaron 0A1B2C";

juce::File bundle()
{
    return juce::File(KORVAT_VST3_LIBRARY_DIR).getChildFile("../..");
}

// Whether this process has mapped the module's library already.
bool moduleLoaded()
{
    return test::libraryLoadedFrom(
        juce::File(KORVAT_VST3_LIBRARY_DIR).getFullPathName().toStdString());
}

// The settings file the module reads (KORVAT_SETTINGS), with OpenBLAS found where the machine's
// own settings say and a simulated array device type.
std::string settingsText(const std::string& values)
{
    std::string openblas;
    std::ifstream machine("/etc/korvat/velkaron.reg");
    std::string line;
    while (std::getline(machine, line))
        if (line.rfind("\"openblas\"=", 0) == 0)
            openblas = line;
    return "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Korvat\\Velkaron]\r\n" +
           openblas + "\r\n\"devicetype\"=\"simulated\"\r\n" + values;
}

std::string setting(const std::string& name, const std::string& value)
{
    return "\"" + name + "\"=\"" + value + "\"\r\n";
}

std::string dwordSetting(const std::string& name, uint32_t value)
{
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", value);
    return "\"" + name + "\"=dword:" + digits + "\r\n";
}

// The module under a settings file of its own, for the life of the object.
class HostedModule
{
public:
    explicit HostedModule(const std::string& values)
        : path(scratch.write("velkaron.reg", settingsText(values))),
          environment("KORVAT_SETTINGS", path.c_str())
    {
    }

private:
    test::ScratchDirectory scratch;
    std::filesystem::path path;
    test::ScopedEnvironment environment;
};

#define SKIP_UNLESS_OWN_PROCESS()                                                                  \
    if (moduleLoaded())                                                                            \
    GTEST_SKIP() << "the module is loaded already; run this test in a process of its own"

int64_t blocksFor(double seconds, double rate, int block)
{
    return static_cast<int64_t>(std::ceil(seconds * rate / block));
}

bool silent(const juce::AudioBuffer<float>& block, int channel)
{
    const float* samples = block.getReadPointer(channel);
    for (int f = 0; f < block.getNumSamples(); ++f)
        if (samples[f] != 0.0f)
            return false;
    return true;
}

// Regression of every channel on W, kept block by block: W x channel summed per channel.
class RegressionOnW
{
public:
    explicit RegressionOnW(int channels) : crossW(static_cast<size_t>(channels), 0.0) {}

    void add(const juce::AudioBuffer<float>& block, int start, int frames)
    {
        const float* w = block.getReadPointer(0, start);
        for (int f = 0; f < frames; ++f)
            ww += static_cast<double>(w[f]) * w[f];
        for (size_t ch = 0; ch < crossW.size(); ++ch)
        {
            const float* x = block.getReadPointer(static_cast<int>(ch), start);
            double sum = 0.0;
            for (int f = 0; f < frames; ++f)
                sum += static_cast<double>(x[f]) * w[f];
            crossW[ch] += sum;
        }
    }

    // Cosine between the regression coefficients and the SN3D harmonics at d: 1 when every
    // channel is W times its harmonic up to one common factor.
    double alignment(const Direction& d) const
    {
        double dot = 0.0, fitNorm = 0.0, harmonicNorm = 0.0;
        for (size_t ch = 0; ch < crossW.size(); ++ch)
        {
            const double fit = crossW[ch] / ww;
            const double harmonic = test::referenceSn3d(d, static_cast<int>(ch));
            dot += fit * harmonic;
            fitNorm += fit * fit;
            harmonicNorm += harmonic * harmonic;
        }
        return dot / std::sqrt(fitNorm * harmonicNorm);
    }

    // The gain of order n relative to W: the regression coefficients of its 2n + 1 channels
    // projected on their harmonics at d (SN3D harmonics of one order have a sum of squares of 1).
    double orderGain(const Direction& d, int n) const
    {
        double dot = 0.0;
        for (int ch = n * n; ch < (n + 1) * (n + 1); ++ch)
            dot += crossW[static_cast<size_t>(ch)] / ww * test::referenceSn3d(d, ch);
        return dot;
    }

    double sumWW() const { return ww; }

private:
    std::vector<double> crossW;
    double ww = 0.0;
};

Direction towards(double azimuthDegrees, double elevationDegrees)
{
    constexpr double radiansPerDegree = std::numbers::pi / 180.0;
    const UnitVector u = fromAzimuthElevation(azimuthDegrees * radiansPerDegree,
                                              elevationDegrees * radiansPerDegree);
    return {static_cast<float>(u.x), static_cast<float>(u.y), static_cast<float>(u.z)};
}

// The gain of the top order relative to W (RegressionOnW::orderGain) for a plane wave recorded
// at `celsius` and played through the host's input at 48 kHz, with or without the array's
// status words. Loads the module.
double topOrderGainThroughHostInput(int order, double azimuth, double elevation, double frequency,
                                    double celsius, bool withWords)
{
    const double rate = 48000.0;
    const int block = 512;
    PlaneWaveRecording wave;
    wave.azimuthDegrees = azimuth;
    wave.elevationDegrees = elevation;
    wave.frequency = frequency;
    wave.level = 0.5;
    wave.seconds = 3.0;
    wave.sampleRate = rate;
    wave.celsius = static_cast<float>(celsius);
    wave.statusBlockFrames = withWords ? block : 0;
    // The capsules' own noise, as on the array: without it the 1 kHz sine takes too few values
    // for the metadata thread to measure the converter's step.
    wave.noiseLevel = 1e-5;
    const std::vector<float> capsuleSignals = wave.synthesise();
    const int frames = static_cast<int>(capsuleSignals.size() / capsules);
    juce::AudioBuffer<float> input(capsules, frames);
    for (int ch = 0; ch < capsules; ++ch)
        for (int f = 0; f < frames; ++f)
        {
            // On the grid of the array's 24-bit converter, as the array delivers it (the status
            // words are on it already).
            const double x = capsuleSignals[static_cast<size_t>(f) * capsules + ch];
            input.setSample(ch, f, static_cast<float>(std::round(x * 8388608.0) / 8388608.0));
        }

    Vst3Host host(bundle(), rate, block);
    host.applySettings({order, 1.0f, "DAW", {}});
    host.prepare(rate, block);
    const juce::AudioBuffer<float> output = host.process(input);
    // The last second: the temperature arrives once a second.
    RegressionOnW regression((order + 1) * (order + 1));
    regression.add(output, frames - static_cast<int>(rate), static_cast<int>(rate));
    return regression.orderGain(towards(azimuth, elevation), order);
}

// ---------------------------------------------------------------------------------------------
// The input the processor chooses by itself.

struct DefaultCase
{
    const char* what;
    std::string values;
    const char* expected;
};

class DeviceInputDefault : public testing::TestWithParam<DefaultCase>
{
};

TEST_P(DeviceInputDefault, IsTheFirstArrayDeviceListedOrNone)
{
    SKIP_UNLESS_OWN_PROCESS();
    const HostedModule module(GetParam().values);
    Vst3Host host(bundle());
    const auto settings = host.settings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->input, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceInputDefault,
    testing::Values(
        DefaultCase{"one array", "", arrayName},
        // Only names with the product word, a blank and six hexadecimal digits are arrays.
        DefaultCase{"among other devices",
                    setting("simdevices", "Line In;velkaron 12345;Mic (velkaron 00fF00 USB);"
                                          "velkaron 0A1B2C"),
                    "Mic (velkaron 00fF00 USB)"},
        DefaultCase{"no array among the devices", setting("simdevices", "Line In;velkaron 12345"),
                    "none"},
        DefaultCase{"no device at all", setting("simfault", "nodevice"), "none"}),
    [](const auto& info) { return test::caseName(info.param.what); });

// ---------------------------------------------------------------------------------------------
// A device that fails: the input falls back to "none" and the outputs go silent.

struct FaultCase
{
    const char* what;
    std::string values;
    // The device delivers signal for a while before it fails.
    bool signalFirst;
};

class DeviceInputFault : public testing::TestWithParam<FaultCase>
{
};

TEST_P(DeviceInputFault, MakesTheInputNoneAndTheOutputSilent)
{
    SKIP_UNLESS_OWN_PROCESS();
    const FaultCase c = GetParam();
    const HostedModule module(c.values);
    const double rate = 48000.0;
    const int block = 480;
    Vst3Host host(bundle(), rate, block);
    host.applySettings({3, 1.0f, arrayName, {}});
    ASSERT_EQ(host.settings()->input, arrayName);
    host.prepare(rate, block);

    int64_t blocks = 0;
    int64_t lastSounding = -1;
    const auto play = [&](double seconds)
    {
        host.processRealtime(blocksFor(seconds, rate, block), nullptr,
                             [&](const juce::AudioBuffer<float>& outputs)
                             {
                                 bool sounding = false;
                                 for (int ch = 0; ch < outputs.getNumChannels() && !sounding; ++ch)
                                     sounding = !silent(outputs, ch);
                                 if (sounding)
                                     lastSounding = blocks;
                                 ++blocks;
                             });
    };
    // Played until the input has fallen back: when the device timer gets to notice the fault
    // depends on how busy the machine is (the bound only guards against a hang).
    int64_t fellBackAt = -1;
    for (int second = 0; second < 120 && fellBackAt < 0; ++second)
    {
        play(1.0);
        const auto settings = host.settings();
        ASSERT_TRUE(settings);
        if (settings->input == "none")
            fellBackAt = blocks;
    }
    ASSERT_GE(fellBackAt, 0) << "the input did not fall back to none";
    play(1.0);
    if (c.signalFirst)
        EXPECT_GE(lastSounding, 0) << "the device never delivered";
    else
        EXPECT_EQ(lastSounding, -1);
    // Silent from the fallback on.
    EXPECT_LT(lastSounding, fellBackAt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceInputFault,
    testing::Values(FaultCase{"openfailure", setting("simfault", "openfailure"), false},
                    FaultCase{"stall", setting("simfault", "stall") + setting("simstallafter", "1"),
                              true}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------------------------
// What the array's temperature does to the encoded output, shown offline through the host's own
// input: the same recording with and without the status words that carry its temperature.

// How far the top order's gain may stray from its value at 25 degrees Celsius when the encoder
// knows the temperature.
constexpr double topOrderTolerance = 0.02;

struct TemperatureCase
{
    int order;
    double celsius;
    double frequency;
};

class EncodedTemperature : public testing::TestWithParam<TemperatureCase>
{
};

// The top order's gain relative to W at the array's temperature must be the one at 25 degrees
// Celsius (the encoder's speed of sound follows the air's), and without the words (the encoder
// stays at 25 degrees) it must differ. The frequencies are those where the top order is not
// held back by the encoder's regularisation (order 5 from about 2.5 kHz, order 3 from about
// 1.5 kHz): below, its gain is limited whatever the temperature, and a matched encoder cannot give
// the gain it has at 25 degrees (order 5 at 1 kHz and 60 degrees: 0.83, against 0.93 at 25).
TEST_P(EncodedTemperature, TopOrderGainIsRightOnlyWithTheArraysTemperature)
{
    const TemperatureCase c = GetParam();
    const double gains[3] = {
        topOrderGainThroughHostInput(c.order, 40.0, 15.0, c.frequency, c.celsius, true),
        topOrderGainThroughHostInput(c.order, 40.0, 15.0, c.frequency, c.celsius, false),
        topOrderGainThroughHostInput(c.order, 40.0, 15.0, c.frequency, 25.0, true)};
    std::printf("order %d at %g degrees Celsius, %g Hz: gain %.4f with the words, %.4f without, "
                "%.4f at 25 degrees\n",
                c.order, c.celsius, c.frequency, gains[0], gains[1], gains[2]);
    EXPECT_NEAR(gains[0], gains[2], topOrderTolerance);
    EXPECT_GT(std::abs(gains[1] - gains[2]), 2.0 * topOrderTolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodedTemperature,
    testing::Values(TemperatureCase{5, 60.0, 4000.0}, TemperatureCase{5, -15.0, 2500.0},
                    TemperatureCase{3, 60.0, 1500.0}, TemperatureCase{3, -15.0, 2500.0}),
    [](const auto& info)
    {
        return test::caseName("order", info.param.order, "celsius", info.param.celsius, "tone",
                              info.param.frequency);
    });

// ---------------------------------------------------------------------------------------------
// Minutes of signal from a device at 48 kHz whose clock is skewed against the host's.

struct ClockCase
{
    int order; // -1: the capsule signals themselves
    double hostRate;
    int hostBlock;
    double ppm;
    double azimuth, elevation;
    double celsius;
    double seconds;
    // Orders 1 to 5: the encoding on the host's audio thread rather than on a thread of its own.
    bool audioThread = false;
};

std::string caseName(const testing::TestParamInfo<ClockCase>& info)
{
    const ClockCase& c = info.param;
    std::ostringstream name;
    name << (c.order < 0 ? std::string("Raw") : "Order" + std::to_string(c.order)) << "Host"
         << static_cast<int>(c.hostRate) << "Device48000" << (c.ppm < 0 ? "Minus" : "Plus")
         << static_cast<int>(std::abs(c.ppm)) << "ppm" << (c.audioThread ? "OnTheAudioThread" : "");
    return name.str();
}

class DeviceInputClocks : public testing::TestWithParam<ClockCase>
{
};

// The status words of the simulated array as its converter sends them: the model id 2, the
// temperature in 1/256 degree steps, three zero words.
std::array<uint16_t, 5> expectedWords(double celsius)
{
    return {2, static_cast<uint16_t>(static_cast<int16_t>(std::lround(celsius * 256.0))), 0, 0, 0};
}

TEST_P(DeviceInputClocks, OutputIsContinuousAndCarriesTheArray)
{
    SKIP_UNLESS_OWN_PROCESS();
    const ClockCase c = GetParam();
    // A multiple of the simulation's 10 Hz loop, where the top orders are not held back by the
    // encoder's regularisation (see EncodedTemperature).
    const double frequency = 2500.0;
    const double level = 0.5;
    auto text = [](double v)
    {
        std::ostringstream s;
        s << v;
        return s.str();
    };
    const HostedModule module(
        setting("simrates", "48000") + setting("simppm", text(c.ppm)) +
        setting("simazimuth", text(c.azimuth)) + setting("simelevation", text(c.elevation)) +
        setting("simfrequency", text(frequency)) + setting("simlevel", text(level)) +
        setting("simtonelevel", "0") + setting("simtemperature", text(c.celsius)) +
        // Two pool threads: a pass of the pool waits for its slowest thread, and on a shared
        // machine every extra thread is one more that the scheduler may hold up.
        dwordSetting("nthreads", 2) + dwordSetting("audiothread", c.audioThread ? 1 : 0));
    // The top order's gain that a matched encoder gives, at 25 degrees through the host's input.
    const double reference25 =
        c.order > 0
            ? topOrderGainThroughHostInput(c.order, c.azimuth, c.elevation, frequency, 25.0, true)
            : 0.0;
    Vst3Host host(bundle(), c.hostRate, c.hostBlock);
    host.applySettings({c.order, 1.0f, arrayName, {}});
    ASSERT_EQ(host.settings()->input, arrayName);
    ASSERT_EQ(host.settings()->order, c.order);
    host.prepare(c.hostRate, c.hostBlock);
    const int outputs = host.outputChannels();
    const int used = c.order < 0 ? capsules : (c.order + 1) * (c.order + 1);
    ASSERT_GE(outputs, used);

    // In host samples the device's sine runs fast by the device clock's skew.
    const double omega = 2.0 * std::numbers::pi * frequency * (1.0 + c.ppm * 1e-6) / c.hostRate;
    // W, or the first capsule, and a second channel that carries the wave strongly: the last
    // capsule, or the channel whose harmonic is largest at the wave's direction.
    int second = used - 1;
    if (c.order > 0)
    {
        const Direction d = towards(c.azimuth, c.elevation);
        for (int ch = 1; ch < used; ++ch)
            if (std::abs(test::referenceSn3d(d, ch)) > std::abs(test::referenceSn3d(d, second)))
                second = ch;
    }
    test::SineContinuity first(omega);
    test::SineContinuity last(omega);
    // A hundredth of the jump that one dropped or repeated sample leaves (see below).
    first.glitchAbove = 0.01 * level * omega;
    last.glitchAbove = first.glitchAbove;
    // The device opens within a timer period, the buffer tracker's delay window fills within
    // 255 host blocks, and its bound settles.
    const int64_t settled = blocksFor(8.0, c.hostRate, c.hostBlock);
    const std::array<uint16_t, 5> words = expectedWords(c.celsius);
    int64_t blocks = 0;
    int64_t framesChecked = 0;
    int64_t wrongBits = 0;
    int64_t soundingUnused = 0;
    int64_t silentBlocks = 0;
    IntensityDirection intensity;
    RegressionOnW regression(used);

    const auto run = host.processRealtime(
        blocksFor(c.seconds, c.hostRate, c.hostBlock), nullptr,
        [&](const juce::AudioBuffer<float>& out)
        {
            const int64_t index = blocks++;
            for (int ch = used; ch < outputs; ++ch)
                soundingUnused += !silent(out, ch);
            if (index < settled)
                return;
            if (silent(out, 0))
                ++silentBlocks;
            const int frames = out.getNumSamples();
            for (int f = 0; f < frames; ++f)
            {
                first.add(out.getSample(0, f));
                last.add(out.getSample(second, f));
            }
            if (c.order < 0)
            {
                // Every frame carries the words in the least significant bit at 24-bit scale.
                for (int f = 0; f < frames; ++f)
                {
                    for (int ch = 0; ch < 80; ++ch)
                    {
                        const auto q = static_cast<int64_t>(std::floor(
                            static_cast<double>(out.getSample(ch, f)) * 8388608.0 + 0.5));
                        const int expected = (words[static_cast<size_t>(ch / 16)] >> (ch % 16)) & 1;
                        wrongBits += (q & 1) != expected;
                    }
                    ++framesChecked;
                }
                return;
            }
            auto channel = [&](int ch)
            { return std::span<const float>(out.getReadPointer(ch), frames); };
            intensity.add(channel(0), channel(1), channel(2), channel(3));
            regression.add(out, 0, frames);
        });
    Vst3Host::runMessages(0);

    const auto settings = host.settings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->input, arrayName) << "the device input fell back";
    RecordProperty("lateBlocks", static_cast<int>(run.lateBlocks));
    std::printf("late blocks %lld, worst %.1f ms; continuity residual %.3g and %.3g, rms %.4g\n",
                static_cast<long long>(run.lateBlocks), run.worstLatenessSeconds * 1e3, first.worst,
                last.worst, first.rms());
    std::printf("samples over %.3g: %lld, the first at %.3f s after the settling\n",
                first.glitchAbove, static_cast<long long>(first.glitches),
                static_cast<double>(first.firstGlitch) / c.hostRate);

    EXPECT_EQ(soundingUnused, 0) << "blocks with sound on channels beyond " << used;
    EXPECT_EQ(silentBlocks, 0);
    ASSERT_GT(first.count, static_cast<int64_t>((c.seconds - 9.0) * c.hostRate));
    // A sample dropped or repeated leaves about amplitude x omega (0.16 for this wave)
    // in the sine's recurrence, a jump of a hundredth of a sample a hundredth of that; the
    // resampler's own error stays well below.
    const double glitch = 0.01 * first.rms() * std::sqrt(2.0) * omega;
    EXPECT_LT(first.worst, glitch);
    EXPECT_LT(last.worst, 0.01 * last.rms() * std::sqrt(2.0) * omega);

    if (c.order < 0)
    {
        EXPECT_GT(framesChecked, 0);
        EXPECT_EQ(wrongBits, 0) << "of " << framesChecked * 80 << " carrier bits";
        return;
    }
    const Direction d = towards(c.azimuth, c.elevation);
    EXPECT_LT(angleBetweenDegrees(intensity.direction(), {d.x, d.y, d.z}), 1.0);
    // The wave at the array's centre arrives as W.
    EXPECT_NEAR(first.rms(), level / std::sqrt(2.0), 0.05 * level);

    // Every channel is W times its SN3D harmonic at the wave's direction.
    ASSERT_GT(regression.sumWW(), 0.0);
    EXPECT_GT(regression.alignment(d), 0.99);
    // The encoder works with the speed of sound of the temperature in the array's status words:
    // the top order, the most sensitive to it, has its right gain.
    const double topGain = regression.orderGain(d, c.order);
    std::printf("order %d gain %.4f at %g degrees Celsius, %.4f at 25 through the host input\n",
                c.order, topGain, c.celsius, reference25);
    EXPECT_NEAR(topGain, reference25, topOrderTolerance);
}

// Each case runs 45 s in real time, of which the last 37 s are checked. They need the machine to
// themselves (the tests' label realtime): with the host's or the device's thread held up for
// longer than the tracker's margin, a real interface would drop out too.
INSTANTIATE_TEST_SUITE_P(
    DeviceAt48k, DeviceInputClocks,
    testing::Values(ClockCase{-1, 48000.0, 512, 200.0, 30.0, 10.0, 31.25, 45.0},
                    ClockCase{-1, 48000.0, 512, -200.0, 30.0, 10.0, -5.5, 45.0},
                    ClockCase{-1, 44100.0, 441, 200.0, 30.0, 10.0, 40.0, 45.0},
                    ClockCase{-1, 44100.0, 441, -200.0, 30.0, 10.0, 18.75, 45.0},
                    ClockCase{5, 48000.0, 512, 200.0, -120.0, 35.0, 60.0, 45.0},
                    ClockCase{5, 48000.0, 512, -200.0, 60.0, -20.0, -15.0, 45.0},
                    ClockCase{3, 44100.0, 441, 200.0, 150.0, 0.0, -15.0, 45.0, true},
                    ClockCase{3, 44100.0, 441, -200.0, -45.0, 50.0, 60.0, 45.0, true}),
    caseName);

} // namespace

#endif
} // namespace KORVAT_TEST_UNIT
