#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "engine/encoder/RawAmbixFilter.h"
#include "engine/encoder/Wavenumbers.h"
#include "engine/model/VelkaronArray.h"
#include "support/engine/DeviceChainRig.h"
#include "support/engine/HostChainRig.h"
#include "support/engine/LoopedArrayRecording.h"
#include "support/engine/PlaneWaveEncoding.h"
#include "support/engine/Sn3dClosedForms.h"

namespace korvat::test
{

// The plug-in's values for a first-generation node of the given order and kind; makeNode() or
// makeNode(clock) for the rigs.
template <typename Node> struct FirstGenerationArguments
{
    int order;
    bool useCore;
    ParPool* pool;
    float blockPeriod = 0.004f;
    float metadataPeriod = 1.0f;

    Node operator()() const
    {
        return Node(order, useCore, pool, blockPeriod, 0.003f, 0.05f, 0.1f, 1000.0f, 2,
                    metadataPeriod, 8388608.0f, true);
    }
    template <typename Clock> Node operator()(Clock& clock) const
    {
        return Node(order, useCore, pool, blockPeriod, 0.003f, 0.05f, 0.1f, 1000.0f, 2,
                    metadataPeriod, 8388608.0f, true, clock);
    }
};

// What the first-generation chains give away against the bounds of expectHarmonicsOfPlaneWave:
// without the live chains' de-emphasis every frame loses its bin 0 in full (the live encoder's
// table, divided by the de-emphasis term, has almost nothing there), which costs the omni a
// little around 100 Hz, and the core weighs the bins of a band alike (the live one sees them
// through the de-emphasis term), which costs the highest order a little near 1 kHz.
constexpr double firstGenerationSlackDb = 2.0;

// A host rig whose callbacks gather everything the host received.
template <typename Node> struct RecordingHostRig : HostRig<Node>
{
    using HostRig<Node>::HostRig;

    // Pushes `signal` (frames x the source's channels) callback by callback; what the sink
    // received is appended to output.
    void run(const std::vector<float>& signal)
    {
        const int64_t channels = this->source.nch;
        const int64_t block = int64_t{this->frames} * channels;
        std::vector<float> buffer(static_cast<size_t>(block));
        for (int64_t at = 0; at + block <= static_cast<int64_t>(signal.size()); at += block)
        {
            std::copy(signal.begin() + at, signal.begin() + at + block, buffer.begin());
            const Block b = this->push(buffer.data());
            output.insert(output.end(), b.data, b.data + b.frames * b.nch);
            outputChannels = b.nch > 0 ? b.nch : outputChannels;
            ++callbacks;
            if (b.frames != this->frames)
                ++shortCallbacks;
        }
    }

    std::vector<float> output;
    int64_t outputChannels = 0;
    int64_t callbacks = 0;
    int64_t shortCallbacks = 0;
};

// The delay (in samples, 0 ... maxLag) at which channel 0 of an interleaved output lines up best
// with a source signal, over `length` source samples from sourceFirst on: the peak of their
// cross-correlation. Channel 0 of an encoding is the pressure at the array's centre, the source
// itself seen through the chain.
inline int64_t omniDelay(const std::vector<float>& output, int64_t channels,
                         const std::vector<float>& source, int64_t sourceFirst, int64_t length,
                         int64_t maxLag)
{
    int64_t best = 0;
    double bestValue = -HUGE_VAL;
    for (int64_t lag = 0; lag <= maxLag; ++lag)
    {
        if ((sourceFirst + lag + length) * channels > static_cast<int64_t>(output.size()))
            break;
        double sum = 0.0;
        for (int64_t t = 0; t < length; ++t)
            sum += double(output[size_t((sourceFirst + lag + t) * channels)]) *
                   source[size_t(sourceFirst + t)];
        if (sum > bestValue)
        {
            bestValue = sum;
            best = lag;
        }
    }
    return best;
}

// The first-generation chains' low-frequency limit of order n at f Hz, in double: the reciprocal
// of (1 - i n fc / f)^n with fc = speedOfSound(25) / radius x 0.125 (orders 0 and 1: 1).
inline std::complex<double> lowFrequencyLimit(int n, double f)
{
    if (n < 2)
        return 1.0;
    const double fc = speedOfSound(25.0f) / 0.0625f * 0.125f;
    return 1.0 / std::pow(std::complex<double>(1.0, -n * fc / f), n);
}

// A device chain (device and host at 48 kHz without skew, host blocks of 256 frames) playing a
// looped recording, started from `side` (the device's, or the host sink's) as soon as it is
// linked.
template <typename Node> struct SteadyDeviceRun
{
    static constexpr int hostFrames = 256;

    template <typename Make>
    SteadyDeviceRun(Make makeNode, int channels, const LoopedArrayRecording& recording,
                    StartSide side)
        : rig(makeNode, channels, {48000.0}, 48000.0, hostFrames)
    {
        rig.recording = &recording;
        rig.linkDevice();
        if (side == StartSide::sink)
            rig.sink.start(nullptr);
        else
            rig.device.start(nullptr);
    }

    // Runs the host for settleSeconds, then gathers `frames` frames of what it receives (a
    // callback that receives no full block adds a block of zeros and counts in otherBlocks).
    void run(double settleSeconds, int64_t frames)
    {
        DeviceHostTimeline timeline(rig.device, rig.clock, 0.0);
        const int channels = rig.outputChannels();
        const int64_t settle = std::llround(settleSeconds * 48000.0 / hostFrames);
        for (int64_t i = 0; static_cast<int64_t>(output.size()) < frames * channels; ++i)
        {
            const Block b = timeline.hostCallback(rig.sink, hostFrames, 48000.0);
            if (i < settle)
                continue;
            if (b.frames == hostFrames && b.nch == channels)
                output.insert(output.end(), b.data, b.data + b.frames * b.nch);
            else
            {
                output.insert(output.end(), size_t(hostFrames * channels), 0.0f);
                ++otherBlocks;
            }
        }
        output.resize(static_cast<size_t>(frames * channels));
    }

    DeviceChainRig<Node> rig;
    std::vector<float> output;
    int64_t otherBlocks = 0;
};

// The status words of the array at 25 degrees Celsius, the temperature at which the chains start:
// their metadata threads then leave the encoders' tables as they are.
inline const std::array<uint16_t, 5> wordsAt25Celsius{2, 25 * 256, 0, 0, 0};

// The complex amplitude of the sine at `hz` in channel c of an interleaved signal at 48 kHz, over
// frames [first, first + length): (2 / length) sum x_t e^(-i 2 pi hz t / 48000), exact for a
// sine of a whole number of cycles in the length.
inline std::complex<double> toneAmplitude(const std::vector<float>& x, int channels, int c,
                                          double hz, int64_t first, int64_t length)
{
    std::complex<double> sum = 0.0;
    const double w = 2.0 * std::numbers::pi * hz / 48000.0;
    for (int64_t t = 0; t < length; ++t)
        sum += double(x[size_t((first + t) * channels + c)]) * std::polar(1.0, -w * double(t));
    return 2.0 * sum / double(length);
}

// The same chain started from the source's side gives what it gives from the sink's, sample for
// sample, and the output from the sink's side carries signal in every channel.
inline void expectSameOutputFromEitherSide(const std::vector<float>& fromSink,
                                           const std::vector<float>& fromSource, int channels)
{
    ASSERT_EQ(fromSource.size(), fromSink.size());
    const size_t frames = fromSink.size() / size_t(channels);
    for (int c = 0; c < channels; ++c)
    {
        const auto at = [&](size_t f) { return f * size_t(channels) + size_t(c); };
        double energy = 0.0;
        for (size_t f = 0; f < frames; ++f)
            energy += double(fromSink[at(f)]) * fromSink[at(f)];
        EXPECT_GT(energy, 0.0) << "channel " << c << " silent";
        for (size_t f = 0; f < frames; ++f)
            if (fromSource[at(f)] != fromSink[at(f)])
            {
                ADD_FAILURE() << "channel " << c << " differs from frame " << f
                              << " on: " << fromSource[at(f)] << " started from the source, "
                              << fromSink[at(f)] << " from the sink";
                break;
            }
    }
}

// A first-generation device chain started from the device's side delivers what it delivers when
// the host's sink starts it, from the first callback on, with the core and with the
// low-frequency limit.
template <typename Node, typename Arguments>
void expectDeviceChainSameFromEitherSide(Arguments arguments)
{
    const int channels = (arguments.order + 1) * (arguments.order + 1);
    const LoopedArrayRecording recording(directionOf(70.0, -15.0), 48000.0, 4800,
                                         {450.0, 1700.0, 5200.0}, 0.05, 25.0f, wordsAt25Celsius);
    std::vector<float> outputs[2];
    for (StartSide side : {StartSide::sink, StartSide::source})
    {
        SteadyDeviceRun<Node> run([&](TimelineClock& clock) { return arguments(clock); }, channels,
                                  recording, side);
        run.run(0.0, 24000);
        outputs[side == StartSide::source ? 1 : 0] = std::move(run.output);
    }
    expectSameOutputFromEitherSide(outputs[0], outputs[1], channels);
}

// A first-generation device chain without the core: channels of orders 0 and 1 pass the plane
// wave, and every channel of order n >= 2 carries it times the low-frequency limit of order n (see
// lowFrequencyLimit), attenuated below the order's corner n fc and passed above it. Steady sines
// from 300 Hz to 6.5 kHz, each measured where the encoder covers the channels of the order
// (inside their bin ranges, a bin away from their edges), as the gain of the order's channels
// over their harmonics, relative to the omni's, within 1.5 dB (the plain encoder is least exact
// near the lower edges of its ranges).
template <typename Node, typename Arguments>
void expectHigherOrdersLimitedAtLowFrequencies(Arguments arguments)
{
    ASSERT_FALSE(arguments.useCore);
    const int order = arguments.order;
    const int channels = (order + 1) * (order + 1);
    const Direction from = directionOf(40.0, 25.0);
    const std::vector<double> tones{300.0,  500.0,  700.0,  1000.0, 1400.0,
                                    2000.0, 3000.0, 4500.0, 6500.0};
    const LoopedArrayRecording recording(from, 48000.0, 4800, tones, 0.05, 25.0f, wordsAt25Celsius);
    SteadyDeviceRun<Node> run([&](TimelineClock& clock) { return arguments(clock); }, channels,
                              recording, StartSide::sink);
    const int64_t length = 4 * 4800;
    run.run(1.0, length);
    EXPECT_EQ(run.otherBlocks, 0);

    const std::vector<BandRange>& ranges = run.rig.node.arrayEncoder().bandRanges;
    ASSERT_EQ(static_cast<int>(ranges.size()), channels);
    const double encoderBinHz = 48000.0 / run.rig.node.arrayEncoder().in.fftSize;
    int attenuated = 0;
    int passed = 0;
    for (double hz : tones)
    {
        const double omni = std::abs(toneAmplitude(run.output, channels, 0, hz, 0, length));
        ASSERT_GT(omni, 0.0) << hz << " Hz";
        for (int n = 1; n <= order; ++n)
        {
            bool inside = true;
            double power = 0.0;
            double harmonics = 0.0;
            for (int c = n * n; c < (n + 1) * (n + 1); ++c)
            {
                const BandRange& r = ranges[size_t(c)];
                inside =
                    inside && hz > (r.first + 1) * encoderBinHz && hz < (r.last - 2) * encoderBinHz;
                power += std::norm(toneAmplitude(run.output, channels, c, hz, 0, length));
                harmonics += referenceSn3d(from, c) * referenceSn3d(from, c);
            }
            if (!inside)
                continue;
            const double gainDb = 10.0 * std::log10(power / harmonics) - 20.0 * std::log10(omni);
            const double expectedDb = 20.0 * std::log10(std::abs(lowFrequencyLimit(n, hz)));
            EXPECT_NEAR(gainDb, expectedDb, 1.5) << "order " << n << " at " << hz << " Hz";
            attenuated += expectedDb < -6.0 ? 1 : 0;
            passed += n >= 2 && expectedDb > -1.0 ? 1 : 0;
        }
    }
    // Some orders of 2 and up were seen well below their corners, and some well above.
    EXPECT_GE(attenuated, 2);
    EXPECT_GE(passed, 2);
}

// The two stationary tones of the array's converter, 8 and 16 kHz, are removed from a
// first-generation chain's output once the notches have learned them, while the wave's sines at
// other frequencies pass. The notches subtract the tones from four bins of the windowed spectra,
// and what of them the window spreads further stays: over all channels of the order each tone
// keeps less than a tenth of the wave's amplitude (its power below -20 dB of the wave's
// harmonics, the power it would have without the notch). The other sines, 1 to 6 kHz, pass the
// omni within 0.5 dB. The wave's sines have the amplitude `amplitude` and come from `from`.
inline void expectNotchedTones(const std::vector<float>& output, int channels,
                               const Direction& from, double amplitude,
                               const std::vector<double>& passing, int64_t first, int64_t length)
{
    double harmonics = 0.0;
    for (int c = 0; c < channels; ++c)
        harmonics += referenceSn3d(from, c) * referenceSn3d(from, c);
    for (double hz : {8000.0, 16000.0})
    {
        double power = 0.0;
        for (int c = 0; c < channels; ++c)
            power += std::norm(toneAmplitude(output, channels, c, hz, first, length));
        EXPECT_LT(10.0 * std::log10(power / (amplitude * amplitude * harmonics)), -20.0)
            << hz << " Hz";
    }
    for (double hz : passing)
        EXPECT_NEAR(20.0 *
                        std::log10(std::abs(toneAmplitude(output, channels, 0, hz, first, length)) /
                                   amplitude),
                    0.0, 0.5)
            << hz << " Hz";
}

// The sines the notch checks play: the two tones and four that pass.
inline const std::vector<double> notchCheckPassing{1000.0, 3000.0, 5000.0, 6000.0};

inline std::vector<double> notchCheckTones()
{
    std::vector<double> tones = notchCheckPassing;
    tones.push_back(8000.0);
    tones.push_back(16000.0);
    return tones;
}

// expectNotchedTones for a first-generation device chain.
template <typename Node, typename Arguments> void expectDeviceChainNotches(Arguments arguments)
{
    const int channels = (arguments.order + 1) * (arguments.order + 1);
    const Direction from = directionOf(-120.0, 10.0);
    const LoopedArrayRecording recording(from, 48000.0, 4800, notchCheckTones(), 0.05, 25.0f,
                                         wordsAt25Celsius);
    SteadyDeviceRun<Node> run([&](TimelineClock& clock) { return arguments(clock); }, channels,
                              recording, StartSide::sink);
    const int64_t length = 4 * 4800;
    run.run(1.0, length);
    EXPECT_EQ(run.otherBlocks, 0);
    expectNotchedTones(run.output, channels, from, 0.05, notchCheckPassing, 0, length);
}

} // namespace korvat::test
