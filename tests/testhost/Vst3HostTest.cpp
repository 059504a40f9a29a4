// The plug-in module as a VST3 host sees it: loaded from its bundle, fed through its buses and
// restored from its state, everything crossing the VST3 boundary (JUCE's host on one side, the
// module's own wrapper on the other).
#include <gtest/gtest.h>

#ifdef KORVAT_VST3_LIBRARY_DIR

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <random>

#include "engine/encoder/ShTable.h"
#include "engine/encoder/Wavenumbers.h"
#include "engine/model/VelkaronArray.h"
#include "support/engine/DeadlockWatchdog.h"
#include "tools/testhost/IntensityDirection.h"
#include "tools/testhost/PlaneWaveRecording.h"
#include "tools/testhost/Vst3Host.h"

using namespace korvat;

namespace KORVAT_TEST_UNIT
{
namespace
{

constexpr int capsules = 84;

juce::File bundle()
{
    return juce::File(KORVAT_VST3_LIBRARY_DIR).getChildFile("../..");
}

// Independent noise on every capsule channel, full-scale floats with all mantissa bits in use.
juce::AudioBuffer<float> capsuleNoise(int channels, int frames, uint32_t seed)
{
    juce::AudioBuffer<float> buffer(channels, frames);
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (int c = 0; c < channels; ++c)
        for (int f = 0; f < frames; ++f)
            buffer.setSample(c, f, uniform(generator));
    return buffer;
}

juce::AudioBuffer<float> toBuffer(const std::vector<float>& interleaved, int channels)
{
    const int frames = static_cast<int>(interleaved.size() / channels);
    juce::AudioBuffer<float> buffer(channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int f = 0; f < frames; ++f)
            buffer.setSample(c, f, interleaved[static_cast<size_t>(f) * channels + c]);
    return buffer;
}

// The input followed by `extra` frames of silence.
juce::AudioBuffer<float> padded(const juce::AudioBuffer<float>& input, int extra)
{
    juce::AudioBuffer<float> out(input.getNumChannels(), input.getNumSamples() + extra);
    out.clear();
    for (int c = 0; c < input.getNumChannels(); ++c)
        out.copyFrom(c, 0, input, c, 0, input.getNumSamples());
    return out;
}

bool silent(const juce::AudioBuffer<float>& buffer, int channel)
{
    const float* samples = buffer.getReadPointer(channel);
    for (int f = 0; f < buffer.getNumSamples(); ++f)
        if (samples[f] != 0.0f)
            return false;
    return true;
}

bool finite(const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int f = 0; f < buffer.getNumSamples(); ++f)
            if (!std::isfinite(buffer.getSample(c, f)))
                return false;
    return true;
}

// taken: the gain the plug-in takes, where not the one given.
void applySettings(Vst3Host& host, int order, float gain, const std::string& input,
                   std::optional<float> taken = std::nullopt)
{
    host.applySettings({order, gain, input, {}});
    const auto settings = host.settings();
    ASSERT_TRUE(settings);
    ASSERT_EQ(settings->order, order);
    ASSERT_EQ(settings->gain, taken.value_or(gain));
    ASSERT_EQ(settings->input, input);
}

} // namespace

TEST(Vst3HostTest, ModuleOffersItsNamesAndTwoAmbisonicBusesEachWay)
{
    Vst3Host host(bundle());
    EXPECT_EQ(host.description().name, "velkaron");
    EXPECT_EQ(host.description().manufacturerName, "Korvat Audio GmbH");
    EXPECT_EQ(host.description().version, "1.0.2");

    const auto layout = host.plugin().getBusesLayout();
    ASSERT_EQ(layout.inputBuses.size(), 2);
    ASSERT_EQ(layout.outputBuses.size(), 2);
    for (const auto* buses : {&layout.inputBuses, &layout.outputBuses})
    {
        EXPECT_EQ((*buses)[0], juce::AudioChannelSet::ambisonic(7));
        EXPECT_EQ((*buses)[1], juce::AudioChannelSet::ambisonic(4));
    }
    EXPECT_EQ(host.inputChannels(), 89);
    EXPECT_EQ(host.outputChannels(), 89);
}

TEST(Vst3HostTest, RawChainAtUnityGainPassesTheCapsulesBitExact)
{
    struct Case
    {
        double rate;
        int block;
    };
    const Case cases[] = {{48000.0, 512}, {48000.0, 64}, {44100.0, 441}, {96000.0, 1024}};
    const juce::AudioBuffer<float> input = capsuleNoise(capsules, 4000, 5);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, blocks of " << c.block);
        Vst3Host host(bundle(), c.rate, c.block);
        applySettings(host, -1, 1.0f, "DAW");
        host.prepare(c.rate, c.block);
        const int latency = host.latencySamples();
        ASSERT_GE(latency, 0);
        const juce::AudioBuffer<float> output = host.process(padded(input, latency));
        ASSERT_EQ(output.getNumChannels(), 89);
        for (int q = 0; q < capsules; ++q)
            for (int f = 0; f < input.getNumSamples(); ++f)
                ASSERT_EQ(output.getSample(q, f + latency), input.getSample(q, f))
                    << "capsule " << q << ", frame " << f;
        for (int q = capsules; q < output.getNumChannels(); ++q)
            EXPECT_TRUE(silent(output, q)) << "channel " << q;
    }
}

TEST(Vst3HostTest, GainScalesTheRawChain)
{
    const juce::AudioBuffer<float> input = capsuleNoise(capsules, 2048, 9);
    Vst3Host host(bundle());
    applySettings(host, -1, 0.25f, "DAW");
    host.prepare(48000.0, 256);
    const int latency = host.latencySamples();
    const juce::AudioBuffer<float> output = host.process(padded(input, latency + 1024));
    // A gain change may ramp; the second half of the input is past any ramp. A power of two
    // scales exactly.
    for (int q = 0; q < capsules; ++q)
        for (int f = 1024; f < input.getNumSamples(); ++f)
            ASSERT_EQ(output.getSample(q, f + latency), 0.25f * input.getSample(q, f));
}

TEST(Vst3HostTest, EncodedPlaneWaveCarriesItsDirectionInEveryOrder)
{
    // Sines in the band where the array resolves every order; broadband noise would add the
    // spatial aliasing of the top octaves.
    struct Case
    {
        int order;
        double azimuth, elevation, frequency;
    };
    const Case cases[] = {{5, 30, 20, 1000},  {5, -140, -35, 3000}, {3, 100, 60, 2000},
                          {1, -60, 0, 1000},  {2, 170, 10, 1500},   {4, 0, -70, 2500}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "order " << c.order << " from " << c.azimuth << ", "
                                        << c.elevation);
        PlaneWaveRecording wave;
        wave.azimuthDegrees = c.azimuth;
        wave.elevationDegrees = c.elevation;
        wave.frequency = c.frequency;
        wave.seconds = 1.0;
        const juce::AudioBuffer<float> input = toBuffer(wave.synthesise(), capsules);

        Vst3Host host(bundle());
        applySettings(host, c.order, 1.0f, "DAW");
        host.prepare(48000.0, 512);
        const int latency = host.latencySamples();
        const juce::AudioBuffer<float> output = host.process(padded(input, latency));
        ASSERT_TRUE(finite(output));
        const int used = (c.order + 1) * (c.order + 1);
        for (int ch = used; ch < output.getNumChannels(); ++ch)
            EXPECT_TRUE(silent(output, ch)) << "channel " << ch;

        // The second half, well past the chain's start.
        const int from = latency + input.getNumSamples() / 2;
        const int frames = input.getNumSamples() / 2;
        IntensityDirection intensity;
        auto channel = [&](int ch)
        { return std::span<const float>(output.getReadPointer(ch, from), frames); };
        intensity.add(channel(0), channel(1), channel(2), channel(3));
        const UnitVector truth = fromAzimuthElevation(c.azimuth * std::numbers::pi / 180.0,
                                                      c.elevation * std::numbers::pi / 180.0);
        EXPECT_LT(angleBetweenDegrees(intensity.direction(), truth), 1.0);

        // Every channel is the wave times its harmonic at the wave's direction (SN3D): the
        // regression of each channel on W, as a vector over the channels, lines up with the
        // harmonic vector.
        double ww = 0.0;
        for (float w : channel(0))
            ww += static_cast<double>(w) * w;
        ASSERT_GT(ww, 0.0);
        const Direction d{static_cast<float>(truth.x), static_cast<float>(truth.y),
                          static_cast<float>(truth.z)};
        double fitDotHarmonic = 0.0, fitNorm = 0.0, harmonicNorm = 0.0;
        for (int ch = 0; ch < used; ++ch)
        {
            double cw = 0.0;
            const auto samples = channel(ch);
            const auto w = channel(0);
            for (int f = 0; f < frames; ++f)
                cw += static_cast<double>(samples[f]) * w[f];
            const double fit = cw / ww;
            const double harmonic = realSphericalHarmonic(d, ch);
            fitDotHarmonic += fit * harmonic;
            fitNorm += fit * fit;
            harmonicNorm += harmonic * harmonic;
        }
        EXPECT_GT(fitDotHarmonic / std::sqrt(fitNorm * harmonicNorm), 0.99);
    }
}

// Periods of `period` frames of the first `channels` channels, leaving out every period that is
// all silence: a real-time run whose chain thread was late hears whole periods of silence where an
// offline render goes straight on.
std::vector<std::vector<float>> soundingPeriods(const juce::AudioBuffer<float>& output,
                                                int channels, int period)
{
    std::vector<std::vector<float>> periods;
    for (int first = 0; first + period <= output.getNumSamples(); first += period)
    {
        std::vector<float> samples;
        bool sounding = false;
        for (int c = 0; c < channels; ++c)
            for (int f = first; f < first + period; ++f)
            {
                samples.push_back(output.getSample(c, f));
                sounding = sounding || samples.back() != 0.0f;
            }
        if (sounding)
            periods.push_back(std::move(samples));
    }
    return periods;
}

// A host's export renders faster than real time, in host blocks short enough (128 frames at
// 48 kHz) for the chain to move its processing onto a thread of its own. Told that it renders
// offline, the module gives what a real-time run gives: every processing period, in order, sample
// for sample (a real-time run whose thread was late only adds periods of silence). The real-time
// run needs its thread on time, so the test carries the label realtime.
TEST(RealTimeHost, OfflineRenderIsTheRealTimeOutput)
{
    const int block = 128;
    const int period = 256; // two host blocks of about 4 ms
    const int channels = 4;
    const juce::AudioBuffer<float> input = capsuleNoise(capsules, 24000, 31);

    Vst3Host offline(bundle(), 48000.0, block);
    applySettings(offline, 1, 1.0f, "DAW");
    offline.prepare(48000.0, block, true);
    const int latency = offline.latencySamples();
    const juce::AudioBuffer<float> rendered = offline.process(padded(input, latency));

    Vst3Host live(bundle(), 48000.0, block);
    applySettings(live, 1, 1.0f, "DAW");
    live.prepare(48000.0, block, false);
    EXPECT_EQ(live.latencySamples(), latency);
    const juce::AudioBuffer<float> fed = padded(input, latency + 16 * period);
    juce::AudioBuffer<float> heard(channels, fed.getNumSamples());
    int at = 0;
    live.processRealtime(fed.getNumSamples() / block, &fed,
                         [&](const juce::AudioBuffer<float>& outputs)
                         {
                             for (int c = 0; c < channels; ++c)
                                 heard.copyFrom(c, at, outputs, c, 0, block);
                             at += block;
                         });

    const auto expected = soundingPeriods(rendered, channels, period);
    const auto seen = soundingPeriods(heard, channels, period);
    ASSERT_GT(expected.size(), size_t(input.getNumSamples() / period));
    ASSERT_GE(seen.size(), expected.size());
    for (size_t p = 0; p < expected.size(); ++p)
        ASSERT_EQ(seen[p], expected[p]) << "period " << p;
}

// The first host block of a render is heard like any later one: a click on every capsule inside
// the first block comes out at the reported latency as strong as one in a later block, whatever
// the block length.
TEST(Vst3HostTest, ClickInTheFirstBlockIsHeard)
{
    Vst3Host host(bundle());
    applySettings(host, 1, 1.0f, "DAW");
    // Each new block length rebuilds the chain.
    for (int block : {128, 512, 4096})
    {
        SCOPED_TRACE(testing::Message() << "blocks of " << block);
        const int clicks[] = {block / 4, block + block / 2 + 1000};
        juce::AudioBuffer<float> input(capsules, clicks[1] + 4096);
        input.clear();
        for (int q = 0; q < capsules; ++q)
            for (int click : clicks)
                input.setSample(q, click, 0.5f);
        host.prepare(48000.0, block, true);
        const int latency = host.latencySamples();
        const juce::AudioBuffer<float> output = host.process(padded(input, latency));
        // The omni's energy around each click, latency removed.
        double energy[2] = {};
        for (int i = 0; i < 2; ++i)
            for (int f = clicks[i] - 200; f < clicks[i] + 400; ++f)
                energy[i] += std::pow(output.getSample(0, std::max(0, f) + latency), 2.0f);
        ASSERT_GT(energy[1], 0.0);
        EXPECT_NEAR(10.0 * std::log10(energy[0] / energy[1]), 0.0, 0.5);
    }
}

// A plug-in after a faulty one: NaN and infinities in the capsule signals count as silence and
// samples of any size as at most the largest input magnitude, so the output is the one of the
// same recording with those samples mended, never poisoned, in every chain; and no gain a state
// may carry drives the output out of the float range.
TEST(Vst3HostTest, BadSamplesAndHugeGainsNeverPoisonTheOutput)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    const juce::AudioBuffer<float> clean = capsuleNoise(capsules, 6000, 41);
    // The bad samples and what they count as.
    const struct
    {
        int channel, frame;
        float bad, mended;
    } faults[] = {{5, 4000, nan, 0.0f},
                  {0, 100, inf, 0.0f},
                  {83, 5000, -inf, 0.0f},
                  {20, 3000, 3e38f, 1e6f},
                  {21, 3001, -3e38f, -1e6f}};
    juce::AudioBuffer<float> faulty(clean);
    juce::AudioBuffer<float> mended(clean);
    for (const auto& f : faults)
    {
        faulty.setSample(f.channel, f.frame, f.bad);
        mended.setSample(f.channel, f.frame, f.mended);
    }
    for (int order : {-1, 5})
    {
        SCOPED_TRACE(testing::Message() << "order " << order);
        Vst3Host host(bundle(), 48000.0, 512);
        applySettings(host, order, 1.0f, "DAW");
        juce::AudioBuffer<float> outputs[2];
        for (int run = 0; run < 2; ++run)
        {
            // A prepare with another block length rebuilds the chain: each run starts afresh.
            host.prepare(48000.0, 256);
            host.prepare(48000.0, 512);
            outputs[run] = host.process(run == 0 ? faulty : mended);
        }
        ASSERT_TRUE(finite(outputs[0]));
        for (int ch = 0; ch < outputs[0].getNumChannels(); ++ch)
            for (int f = 0; f < outputs[0].getNumSamples(); ++f)
                ASSERT_EQ(outputs[0].getSample(ch, f), outputs[1].getSample(ch, f))
                    << "channel " << ch << ", frame " << f;

        // Noise at the largest input magnitude, at the largest gain a state can carry, which the
        // plug-in takes (and reports) as the largest it applies.
        juce::AudioBuffer<float> loud(clean);
        loud.applyGain(1e6f);
        applySettings(host, order, std::numeric_limits<float>::max(), "DAW", 1e10f);
        host.prepare(48000.0, 256);
        const juce::AudioBuffer<float> output = host.process(loud);
        EXPECT_TRUE(finite(output));
        EXPECT_FALSE(silent(output, 0));
    }
}

// Rates from 44.1 kHz to 384 kHz (the de-emphasis filter's own test covers each rate hosts use): a
// plane wave comes out finite, at its level and from its direction (the filter's 5 Hz poles lie
// closest to z = 1 at the top).
// The wave is a 1 kHz sine of peak 0.1, so each capsule carries a sine too, scaled and shifted by
// the array model's response at that one wavenumber.
TEST(Vst3HostTest, EveryHostRateEncodesThePlaneWave)
{
    constexpr double pi = std::numbers::pi;
    const double hz = 1000.0;
    const UnitVector truth = fromAzimuthElevation(-110.0 * pi / 180.0, -35.0 * pi / 180.0);
    std::vector<std::complex<double>> response(capsules);
    velkaronArray().planeWaveResponse(2.0 * pi * hz / speedOfSound(25.0f), truth, response);

    Vst3Host host(bundle());
    applySettings(host, 3, 1.0f, "DAW");
    for (double rate : {44100.0, 192000.0, 384000.0})
    {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        juce::AudioBuffer<float> input(capsules, static_cast<int>(0.12 * rate));
        for (int q = 0; q < capsules; ++q)
            for (int t = 0; t < input.getNumSamples(); ++t)
                input.setSample(
                    q, t,
                    static_cast<float>(0.1 * std::imag(response[size_t(q)] *
                                                       std::polar(1.0, 2.0 * pi * hz * t / rate))));
        const int block = static_cast<int>(rate / 100.0); // 10 ms
        host.prepare(rate, block);
        const int latency = host.latencySamples();
        const juce::AudioBuffer<float> output = host.process(padded(input, latency));
        ASSERT_TRUE(finite(output));

        // 40 whole periods of the second half.
        const int from = latency + input.getNumSamples() / 2;
        const int frames = static_cast<int>(rate / hz) * 40;
        IntensityDirection intensity;
        auto channel = [&](int ch)
        { return std::span<const float>(output.getReadPointer(ch, from), frames); };
        intensity.add(channel(0), channel(1), channel(2), channel(3));
        EXPECT_LT(angleBetweenDegrees(intensity.direction(), truth), 1.0);
        double power = 0.0;
        for (float w : channel(0))
            power += static_cast<double>(w) * w;
        EXPECT_NEAR(10.0 * std::log10(power / frames / 0.005), 0.0, 0.5);
    }
}

TEST(Vst3HostTest, EveryAcceptedLayoutAndOrderProcessesSafely)
{
    // Layouts by the ambisonic orders of the first buses each way; the module accepts every
    // layout with equal channel totals of at least 4.
    const char* layouts[] = {"default", "1", "2", "3", "4", "5", "6", "7", "7+5", "6+6", "7+3"};
    const int orders[] = {-1, 1, 2, 3, 4, 5};
    const juce::AudioBuffer<float> input = capsuleNoise(capsules, 3000, 3);
    for (const char* name : layouts)
    {
        Vst3Host host(bundle());
        const auto layout = host.namedLayout(name);
        ASSERT_TRUE(layout) << name;
        ASSERT_TRUE(host.setLayout(*layout)) << name;
        const int channels = host.inputChannels();
        ASSERT_EQ(host.outputChannels(), channels) << name;
        for (int order : orders)
        {
            SCOPED_TRACE(testing::Message() << "layout " << name << ", order " << order);
            host.applySettings({order, 1.0f, "DAW", {}});
            const auto settings = host.settings();
            ASSERT_TRUE(settings);
            EXPECT_EQ(settings->order, order);
            host.prepare(48000.0, 480);
            const juce::AudioBuffer<float> output = host.process(input);
            ASSERT_EQ(output.getNumChannels(), channels);
            EXPECT_TRUE(finite(output));
            // Buses that cannot carry the 84 capsules: processing safely is all that counts.
            if (channels < capsules)
                continue;
            EXPECT_EQ(settings->input, "DAW");
            const int used = order == -1 ? capsules : (order + 1) * (order + 1);
            for (int ch = used; ch < channels; ++ch)
                EXPECT_TRUE(silent(output, ch)) << "channel " << ch;
            EXPECT_FALSE(silent(output, 0));
        }
    }
}

// A host that changes the buses after "DAW" was chosen: with fewer than the 84 capsule channels
// left, the module's input becomes "none" and the output silence, not an encoding of the channels
// that remain.
TEST(Vst3HostTest, LayoutWithoutTheCapsulesTurnsDawIntoNone)
{
    Vst3Host host(bundle());
    applySettings(host, 1, 1.0f, "DAW");
    ASSERT_TRUE(host.setLayout(*host.namedLayout("3")));
    EXPECT_EQ(host.settings()->input, "none");
    host.prepare(48000.0, 512);
    const juce::AudioBuffer<float> output = host.process(capsuleNoise(16, 2048, 6));
    for (int ch = 0; ch < output.getNumChannels(); ++ch)
        EXPECT_TRUE(silent(output, ch)) << "channel " << ch;
}

TEST(Vst3HostTest, RefusesLayoutsWithUnequalOrTooFewChannels)
{
    Vst3Host host(bundle());
    const auto defaults = host.plugin().getBusesLayout();
    struct Case
    {
        const char* what;
        juce::AudioChannelSet in0, in1, out0, out1;
    };
    const auto off = juce::AudioChannelSet::disabled();
    const auto ambisonic = [](int order) { return juce::AudioChannelSet::ambisonic(order); };
    // A VST3 host gives a switched-off bus its last arrangement, so the totals the module sees
    // count every bus: unequal or small totals need enabled buses.
    const Case cases[] = {
        {"89 in, 61 out", ambisonic(7), ambisonic(4), ambisonic(5), off},
        {"89 in, 74 out", ambisonic(7), ambisonic(4), ambisonic(6), ambisonic(4)},
        {"5 in, 8 out", ambisonic(1), ambisonic(0), ambisonic(1), ambisonic(1)},
        {"2 in, 2 out", ambisonic(0), ambisonic(0), ambisonic(0), ambisonic(0)},
    };
    for (const Case& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout = defaults;
        layout.inputBuses.getReference(0) = c.in0;
        layout.inputBuses.getReference(1) = c.in1;
        layout.outputBuses.getReference(0) = c.out0;
        layout.outputBuses.getReference(1) = c.out1;
        EXPECT_FALSE(host.setLayout(layout)) << c.what;
        EXPECT_EQ(host.plugin().getBusesLayout(), defaults) << c.what;
    }
}

TEST(Vst3HostTest, StateSavedByTheHostRestoresTheSameSettingsAndOutput)
{
    struct Case
    {
        int order;
        float gain;
    };
    const Case cases[] = {{2, 0.5f}, {-1, 2.0f}, {5, 0.125f}};
    PlaneWaveRecording wave;
    wave.seconds = 0.5;
    const juce::AudioBuffer<float> input = toBuffer(wave.synthesise(), capsules);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "order " << c.order << ", gain " << c.gain);
        juce::MemoryBlock saved;
        juce::AudioBuffer<float> first;
        {
            Vst3Host host(bundle());
            applySettings(host, c.order, c.gain, "DAW");
            host.prepare(48000.0, 256);
            first = host.process(input);
            saved = host.saveState();
        }
        Vst3Host restored(bundle());
        restored.restoreState(saved);
        const auto settings = restored.settings();
        ASSERT_TRUE(settings);
        EXPECT_EQ(settings->order, c.order);
        EXPECT_EQ(settings->gain, c.gain);
        EXPECT_EQ(settings->input, "DAW");
        restored.prepare(48000.0, 256);
        const juce::AudioBuffer<float> second = restored.process(input);
        ASSERT_EQ(second.getNumChannels(), first.getNumChannels());
        for (int ch = 0; ch < first.getNumChannels(); ++ch)
            for (int f = 0; f < first.getNumSamples(); ++f)
                ASSERT_EQ(second.getSample(ch, f), first.getSample(ch, f))
                    << "channel " << ch << ", frame " << f;
    }
}

TEST(Vst3HostTest, StatesTheModuleCannotUseChangeNothing)
{
    const PluginSettings good{3, 0.5f, "DAW", {}};
    const std::vector<uint8_t> goodBytes = encodePluginSettings(good);
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    auto withOrder = [&](int order)
    {
        PluginSettings s = good;
        s.order = order;
        return encodePluginSettings(s);
    };
    auto withGain = [&](float gain)
    {
        PluginSettings s = good;
        s.gain = gain;
        return encodePluginSettings(s);
    };
    std::vector<uint8_t> otherTag = goodBytes;
    otherTag[0] = 0x03;
    const Case cases[] = {
        {"another tag", otherTag},
        {"truncated in the order", {goodBytes.begin(), goodBytes.begin() + 6}},
        {"truncated in the gain", {goodBytes.begin(), goodBytes.begin() + 10}},
        {"name without terminator", {goodBytes.begin(), goodBytes.end() - 1}},
        {"order 0", withOrder(0)},
        {"order 6", withOrder(6)},
        {"order -2", withOrder(-2)},
        {"negative gain", withGain(-1.0f)},
        {"NaN gain", withGain(std::numeric_limits<float>::quiet_NaN())},
        {"infinite gain", withGain(std::numeric_limits<float>::infinity())},
    };
    for (const Case& c : cases)
    {
        Vst3Host host(bundle());
        applySettings(host, 2, 0.75f, "DAW");
        host.restorePluginStateBytes(c.bytes);
        const auto settings = host.settings();
        ASSERT_TRUE(settings) << c.what;
        EXPECT_EQ(settings->order, 2) << c.what;
        EXPECT_EQ(settings->gain, 0.75f) << c.what;
        EXPECT_EQ(settings->input, "DAW") << c.what;
    }
}

// A host that answers the plug-in's latency changes at once, from inside the notification, by
// deactivating and activating it again. With the editor open the module runs its messages on the
// host's thread, so that it tells the host inside the call that changed the latency: a prepare,
// or a restored state that changes the order (a rebuild). The plug-in is prepared anew each
// time, reports the new chain's latency and goes on encoding.
TEST(Vst3HostTest, HostMayReactivateThePluginFromInsideTheLatencyNotification)
{
    Vst3Host host(bundle());
    applySettings(host, 3, 1.0f, "DAW");
    host.openEditor();
    host.reactivateOnLatencyChange(true);
    test::DeadlockWatchdog watchdog("a re-activation inside the latency notification");
    host.prepare(48000.0, 512);
    EXPECT_EQ(host.reactivations(), 1) << "the first prepare told the encoding chain's latency";
    const int encodingLatency = host.latencySamples();
    EXPECT_GT(encodingLatency, 0);

    applySettings(host, -1, 1.0f, "DAW");
    EXPECT_EQ(host.reactivations(), 2);
    EXPECT_EQ(host.latencySamples(), 0) << "the raw chain";
    applySettings(host, 1, 1.0f, "DAW");
    EXPECT_EQ(host.reactivations(), 3);
    EXPECT_EQ(host.latencySamples(), encodingLatency);

    PlaneWaveRecording wave;
    wave.seconds = 0.5;
    const juce::AudioBuffer<float> input = toBuffer(wave.synthesise(), capsules);
    const juce::AudioBuffer<float> output = host.process(padded(input, encodingLatency));
    ASSERT_TRUE(finite(output));
    EXPECT_FALSE(silent(output, 0));
    for (int ch = 4; ch < output.getNumChannels(); ++ch)
        EXPECT_TRUE(silent(output, ch)) << "channel " << ch;
}

// A host hands back whatever a project file holds. The module's own bytes (the settings, then the
// wrapper's private data: eight zero bytes, a value tree, its length as int64 and the text
// "JUCEPrivateData") are corrupted in every way a damaged file may: each byte of the wrapper's part
// set to a few telling values, its length field set to huge and negative values, and random
// changes of one to three bytes anywhere. None may crash the module; it keeps working, with its
// old settings or with valid ones read from the corrupted state, and takes a good state after.
TEST(Vst3HostTest, CorruptedStatesNeverCrashTheModule)
{
    Vst3Host host(bundle());
    applySettings(host, 3, 0.5f, "DAW");
    const std::vector<uint8_t> good = *host.pluginStateBytes();
    const PluginSettings settings = *decodePluginSettings(good);
    const size_t trailerStart = good.size() - settings.trailer.size();
    const char identifier[] = "JUCEPrivateData";
    const size_t lengthField = good.size() - (sizeof identifier - 1) - 8;
    ASSERT_GT(settings.trailer.size(), 8u + sizeof identifier);
    ASSERT_EQ(std::memcmp(good.data() + lengthField + 8, identifier, sizeof identifier - 1), 0);

    std::vector<std::vector<uint8_t>> corrupted;
    for (size_t at = trailerStart; at < good.size(); ++at)
        for (uint8_t value : {uint8_t{0x00}, uint8_t{0x7f}, uint8_t{0xff}})
        {
            std::vector<uint8_t> bytes = good;
            bytes[at] = value;
            corrupted.push_back(bytes);
        }
    const uint64_t lengths[] = {0x7fffffffffffffffull,
                                0xffffffffffffffffull,
                                0x8000000000000000ull,
                                0x7fffffffull,
                                0x80000000ull,
                                uint64_t(good.size()),
                                uint64_t(good.size() - lengthField)};
    for (uint64_t length : lengths)
    {
        std::vector<uint8_t> bytes = good;
        for (int i = 0; i < 8; ++i)
            bytes[lengthField + size_t(i)] = static_cast<uint8_t>(length >> (8 * i));
        corrupted.push_back(bytes);
    }
    std::mt19937 rng(77);
    std::uniform_int_distribution<size_t> where(0, good.size() - 1);
    std::uniform_int_distribution<int> count(1, 3);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 60; ++i)
    {
        std::vector<uint8_t> bytes = good;
        for (int k = count(rng); k > 0; --k)
            bytes[where(rng)] = static_cast<uint8_t>(byte(rng));
        corrupted.push_back(bytes);
    }

    // Each on top of whatever the one before left.
    for (const std::vector<uint8_t>& bytes : corrupted)
    {
        host.restorePluginStateBytes(bytes);
        const auto now = host.settings();
        ASSERT_TRUE(now);
        ASSERT_TRUE(now->order == -1 || (now->order >= 1 && now->order <= 5));
        ASSERT_TRUE(std::isfinite(now->gain) && now->gain >= 0.0f);
    }
    host.restorePluginStateBytes(good);
    EXPECT_EQ(host.settings()->order, 3);
    host.prepare(48000.0, 512);
    EXPECT_TRUE(finite(host.process(capsuleNoise(capsules, 2048, 3))));
}

// Each single-bit flip of the length of the wrapper's private data: a state whose length cannot be
// right is refused whole (the settings in front of it are not trusted either), and the refusal is
// told once on the standard error stream with its reason; a state that is taken is told nothing.
// Whatever reads it, a state is refused with one line or taken in silence.
TEST(Vst3HostTest, RefusedStatesAreToldOnceWithTheReason)
{
    Vst3Host host(bundle());
    applySettings(host, 3, 0.5f, "DAW");
    const std::vector<uint8_t> good = *host.pluginStateBytes();
    const char identifier[] = "JUCEPrivateData";
    const size_t lengthField = good.size() - (sizeof identifier - 1) - 8;
    ASSERT_EQ(std::memcmp(good.data() + lengthField + 8, identifier, sizeof identifier - 1), 0);
    const std::string refusal = "Plug-in state refused: ";

    int refusedByLength = 0;
    for (int bit = 0; bit < 64; ++bit)
    {
        SCOPED_TRACE(testing::Message() << "bit " << bit);
        applySettings(host, 2, 0.75f, "DAW");
        std::vector<uint8_t> bytes = good;
        bytes[lengthField + size_t(bit / 8)] ^= static_cast<uint8_t>(1u << (bit % 8));
        testing::internal::CaptureStderr();
        host.restorePluginStateBytes(bytes);
        const std::string reported = testing::internal::GetCapturedStderr();
        const auto now = host.settings();
        ASSERT_TRUE(now);
        const bool taken = now->order == 3 && now->gain == 0.5f;
        if (taken)
        {
            EXPECT_EQ(reported, "");
            continue;
        }
        EXPECT_EQ(now->order, 2);
        EXPECT_EQ(now->gain, 0.75f);
        ASSERT_EQ(reported.rfind(refusal, 0), 0u) << reported;
        EXPECT_EQ(reported.find(refusal, 1), std::string::npos) << reported;
        ASSERT_EQ(reported.back(), '\n');
        EXPECT_EQ(reported.find('\n'), reported.size() - 1) << reported;
        if (reported.find("JUCE private data claims") != std::string::npos)
            ++refusedByLength;
    }
    EXPECT_GT(refusedByLength, 0);
}

// The latency the host removes is the module's own once prepared, and a run notes the first block
// after which the module answers another (here the order changes mid-run from the raw capsules,
// which have none, to third order).
TEST(Vst3HostTest, LatencyIsSettledAfterPrepareAndChangesAreNoted)
{
    Vst3Host host(bundle());
    applySettings(host, -1, 1.0f, "DAW");
    host.prepare(48000.0, 512);
    EXPECT_EQ(host.latencySamples(), host.moduleLatencySamples());
    EXPECT_EQ(host.latencySamples(), 0);
    host.process(capsuleNoise(capsules, 4096, 1));
    EXPECT_FALSE(host.latencyChange());

    int blocks = 0;
    host.processRealtime(12, nullptr,
                         [&](const juce::AudioBuffer<float>&)
                         {
                             if (++blocks == 5)
                                 host.applySettings({3, 1.0f, "DAW", {}});
                         });
    ASSERT_TRUE(host.latencyChange());
    EXPECT_EQ(host.latencyChange()->frame, 6 * 512);
    EXPECT_EQ(host.latencyChange()->from, 0);
    EXPECT_GT(host.latencyChange()->to, 0);
}

TEST(Vst3HostTest, EditorScreenshotOrAClearRefusal)
{
    const juce::File png =
        juce::File::createTempFile(".png");
    Vst3Host host(bundle());
    if (!host.plugin().hasEditor())
    {
        EXPECT_THROW(host.saveEditorScreenshot(png, 100), std::runtime_error);
        return;
    }
    host.saveEditorScreenshot(png, 500);
    const juce::Image image = juce::ImageFileFormat::loadFrom(png);
    png.deleteFile();
    ASSERT_TRUE(image.isValid());
    EXPECT_GT(image.getWidth(), 100);
    EXPECT_GT(image.getHeight(), 100);
}

#endif
} // namespace KORVAT_TEST_UNIT
