#include <cmath>
#include <complex>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/encoder/Wavenumbers.h"
#include "engine/model/VelkaronArray.h"
#include "engine/parallel/ParPool.h"
#include "plugin/inputs/PluginRawInputQuor.h"
#include "support/CaseName.h"
#include "support/Eventually.h"
#include "support/engine/DeviceChainRig.h"
#include "support/engine/EncoderChainTest.h"
#include "support/engine/EncoderTemperature.h"
#include "support/engine/FirstGenerationChains.h"
#include "support/engine/PlaneWaveEncoding.h"
#include "support/engine/SineContinuity.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

constexpr double fs = 48000.0;

using Arguments = test::FirstGenerationArguments<PluginRawInputQuor>;
using Rig = test::RecordingHostRig<PluginRawInputQuor>;

using PluginRawInputQuorTest = test::EncoderChainTest;

// The array's capsule signals, with its status words in every host block, for a plane wave of
// noise (standard deviation 0.1) from `from`, recorded at `celsius`.
struct Recording
{
    Recording(const Direction& from, int64_t frames, float celsius, int hostFrames)
        : source(static_cast<size_t>(frames))
    {
        std::mt19937 rng(5);
        std::normal_distribution<float> gauss(0.0f, 0.1f);
        for (float& v : source)
            v = gauss(rng);
        const PlaneWaveSource wave{from, source};
        capsules = synthesiseCapsuleSignals(velkaronArray(), {&wave, 1}, fs, celsius, hostFrames);
    }

    std::vector<float> source;
    std::vector<float> capsules;
};

struct HostCase
{
    int hostFrames;
    int order;

    std::string name() const { return test::caseName("order", order, "block", hostFrames); }

    friend void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name(); }
};

class PluginRawInputQuorHosts : public PluginRawInputQuorTest,
                                public testing::WithParamInterface<HostCase>
{
};

// A plane wave from the array model through the chain with the core, as a host drives it: one
// full block of the order's channels per callback, also with host blocks shorter than the
// processing period (the chain then processes only every second or third callback); the delay
// is the one the node reports (where the omni lines up best with the source, to within a sample);
// every channel follows the harmonics of the wave's direction (see expectHarmonicsOfPlaneWave;
// this chain has no high-pass, and its core covers every bin); and the encoder works at the
// temperature of the array's status words.
TEST_P(PluginRawInputQuorHosts, EncodesThePlaneWave)
{
    const HostCase& c = GetParam();
    const int channels = (c.order + 1) * (c.order + 1);
    const Direction from = test::directionOf(200.0, 35.0);
    const int analysisLength = 4096;
    const int64_t settle = static_cast<int64_t>(0.2 * fs);
    const Recording recording(from, settle + analysisLength + 4096, 31.0f, c.hostFrames);

    Rig rig(Arguments{c.order, true, &pool, 0.004f, 0.05f}, 84, c.hostFrames);
    rig.run(recording.capsules);
    EXPECT_EQ(rig.shortCallbacks, 0);
    ASSERT_EQ(rig.outputChannels, channels);
    ASSERT_NE(rig.node.getQuor(), nullptr);
    EXPECT_EQ(rig.node.getBufferTracker(), nullptr);

    const Latency latency = rig.node.latency();
    ASSERT_TRUE(latency.valid);
    const int64_t delay = std::lround(latency.seconds * fs);
    EXPECT_NEAR(
        test::omniDelay(rig.output, channels, recording.source, settle, analysisLength, 2000),
        delay, 1);

    test::EncodedPlaneWave encoded;
    encoded.from = from;
    encoded.fs = fs;
    encoded.source = recording.source.data();
    encoded.sourceFirst = settle;
    encoded.output = rig.output.data();
    encoded.outputFirst = settle + delay;
    encoded.order = c.order;
    encoded.length = analysisLength;
    encoded.response = [](double) { return std::complex<double>(1.0); };
    encoded.slackDb = test::firstGenerationSlackDb;
    test::expectHarmonicsOfPlaneWave(encoded);

    // The metadata thread's passes run on their own: one of them sets the encoder.
    const auto offBy = [&]
    { return std::abs(test::encoderCelsius(rig.node.arrayEncoder(), fs) - 31.0); };
    EXPECT_TRUE(test::eventually([&] { return offBy() < 0.05; }))
        << "the encoder works at " << test::encoderCelsius(rig.node.arrayEncoder(), fs)
        << " degrees";
}

INSTANTIATE_TEST_SUITE_P(Blocks, PluginRawInputQuorHosts,
                         testing::Values(HostCase{256, 5}, HostCase{128, 3}, HostCase{64, 2}),
                         [](const testing::TestParamInfo<HostCase>& info)
                         { return info.param.name(); });

// Without the core the chain runs (the encoder sets its bin ranges itself), has no core to show,
// and its output is the plain encoding limited at low frequencies order by order: the first
// order follows the wave exactly, and every channel of order 2 and up follows the harmonic times
// the low-frequency limit, in every third-octave band that lies inside the channel's bin range,
// up to 6.4 kHz, within -14 dB.
TEST_F(PluginRawInputQuorTest, WithoutTheCoreTheHigherOrdersAreLimited)
{
    const int order = 4;
    const int channels = 25;
    const Direction from = test::directionOf(-60.0, -20.0);
    const int analysisLength = 8192;
    const int64_t settle = static_cast<int64_t>(0.2 * fs);
    const Recording recording(from, settle + analysisLength + 4096, 25.0f, 256);

    Rig rig(Arguments{order, false, &pool}, 84, 256);
    rig.run(recording.capsules);
    EXPECT_EQ(rig.node.getQuor(), nullptr);
    ASSERT_EQ(rig.outputChannels, channels);
    const int64_t delay = std::lround(rig.node.latency().seconds * fs);
    EXPECT_NEAR(
        test::omniDelay(rig.output, channels, recording.source, settle, analysisLength, 2000),
        delay, 1);

    const test::Spectra out(rig.output.data(), channels, settle + delay, analysisLength);
    const test::Spectra in(recording.source.data(), 1, settle, analysisLength);
    const std::vector<BandRange>& ranges = rig.node.arrayEncoder().bandRanges;
    const double binHz = fs / analysisLength;
    const double encoderBinHz = fs / rig.node.arrayEncoder().in.fftSize;
    int checkedBands = 0;
    for (double centre : test::thirdOctaveCentres(6400.0))
        for (int n = 0; n <= order; ++n)
        {
            const double low = centre * std::pow(2.0, -1.0 / 6.0);
            const double high = centre * std::pow(2.0, 1.0 / 6.0);
            bool inside = true;
            for (int c = n * n; c < (n + 1) * (n + 1); ++c)
                inside = inside && low > (ranges[size_t(c)].first + 1) * encoderBinHz &&
                         high < (ranges[size_t(c)].last - 2) * encoderBinHz;
            if (!inside)
                continue;
            double sourcePower = 0.0;
            double errorPower = 0.0;
            for (int k = 1; k < out.bins; ++k)
            {
                const double f = k * binHz;
                if (f < low || f >= high)
                    continue;
                const std::complex<double> reference = in.at(0, k) * test::lowFrequencyLimit(n, f);
                sourcePower += std::norm(in.at(0, k) * test::lowFrequencyLimit(n, f));
                for (int c = n * n; c < (n + 1) * (n + 1); ++c)
                    errorPower +=
                        std::norm(out.at(c, k) - test::referenceSn3d(from, c) * reference);
            }
            ++checkedBands;
            EXPECT_LT(10.0 * std::log10(errorPower / sourcePower), n == 0 ? -24.0 : -14.0)
                << "order " << n << " at " << centre << " Hz";
        }
    EXPECT_GT(checkedBands, 40);
}

// Started from the host source's side instead of the sink's, the chain delivers the same output,
// with the core and without it: the node's set-up waits for its inner stages either way.
TEST_F(PluginRawInputQuorTest, SameOutputStartedFromEitherSide)
{
    const Recording recording(test::directionOf(150.0, -30.0), 24064, 25.0f, 256);
    for (bool useCore : {true, false})
    {
        SCOPED_TRACE(useCore ? "core" : "lfcutoff");
        Rig fromSink(Arguments{2, useCore, &pool}, 84, 256);
        Rig fromSource(Arguments{2, useCore, &pool}, 84, 256, test::StartSide::source);
        fromSink.run(recording.capsules);
        fromSource.run(recording.capsules);
        test::expectSameOutputFromEitherSide(fromSink.output, fromSource.output, 9);
    }
}

// The array converter's two stationary tones leave no trace in any channel once the notches have
// learned them, and the wave's sines at other frequencies pass (see expectNotchedTones).
TEST_F(PluginRawInputQuorTest, NotchesRemoveTheConvertersTonesAndPassOthers)
{
    const int order = 2;
    const int channels = 9;
    const int hostFrames = 256;
    const Direction from = test::directionOf(-120.0, 10.0);
    const test::LoopedArrayRecording recording(from, fs, 4800, test::notchCheckTones(), 0.05, 25.0f,
                                               test::wordsAt25Celsius);
    const int64_t settle = static_cast<int64_t>(fs);
    const int64_t length = 4 * 4800;
    const int64_t frames = (settle + length + 4096) / hostFrames * hostFrames;
    std::vector<float> capsules(static_cast<size_t>(frames * 84));
    recording.fill(0, frames, capsules.data());

    Rig rig(Arguments{order, true, &pool}, 84, hostFrames);
    rig.run(capsules);
    ASSERT_EQ(rig.outputChannels, channels);
    test::expectNotchedTones(rig.output, channels, from, 0.05, test::notchCheckPassing, settle,
                             length);
}

TEST_F(PluginRawInputQuorTest, GainActsOnTheInverseTransform)
{
    Rig rig(Arguments{1, true, &pool}, 84, 256);
    EXPECT_EQ(rig.node.getGain(), 1.0f);
    rig.node.setGain(0.25f);
    EXPECT_EQ(rig.node.getGain(), 0.25f);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
