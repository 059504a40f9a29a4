#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/model/VelkaronArray.h"
#include "engine/parallel/ParPool.h"
#include "plugin/inputs/PluginHOAInputQuor.h"
#include "plugin/inputs/PluginRawInputQuor.h"
#include "support/engine/EncoderChainTest.h"
#include "support/engine/FirstGenerationChains.h"
#include "support/engine/PlaneWaveEncoding.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

constexpr double fs = 48000.0;

using PluginHOAInputQuorTest = test::EncoderChainTest;

// The ambisonics of the array chain without the core (its higher orders limited at low
// frequencies) through the ambisonic chain with the core: the limit is undone and the core
// re-encodes, so the two nodes in a row give the harmonics of the wave's direction in every
// channel, as the array chain with the core does.
TEST_F(PluginHOAInputQuorTest, CoreRestoresTheLimitedArrayChainsOutput)
{
    const int order = 3;
    const int channels = 16;
    const int hostFrames = 256;
    const Direction from = test::directionOf(33.0, 60.0);
    const int analysisLength = 4096;
    const int64_t settle = static_cast<int64_t>(0.25 * fs);
    const int64_t frames = settle + analysisLength + 6144;

    std::vector<float> source(static_cast<size_t>(frames));
    std::mt19937 rng(17);
    std::normal_distribution<float> gauss(0.0f, 0.1f);
    for (float& v : source)
        v = gauss(rng);
    const PlaneWaveSource wave{from, source};
    const std::vector<float> capsules =
        synthesiseCapsuleSignals(velkaronArray(), {&wave, 1}, fs, 25.0f, hostFrames);

    test::RecordingHostRig<PluginRawInputQuor> array(
        test::FirstGenerationArguments<PluginRawInputQuor>{order, false, &pool}, 84, hostFrames);
    array.run(capsules);
    ASSERT_EQ(array.outputChannels, channels);
    test::RecordingHostRig<PluginHOAInputQuor> ambisonic(
        test::FirstGenerationArguments<PluginHOAInputQuor>{order, true, &pool}, channels,
        hostFrames);
    ambisonic.run(array.output);
    ASSERT_EQ(ambisonic.outputChannels, channels);
    EXPECT_EQ(ambisonic.shortCallbacks, 0);
    ASSERT_NE(ambisonic.node.getQuor(), nullptr);
    EXPECT_EQ(ambisonic.node.getBufferTracker(), nullptr);

    const Latency first = array.node.latency();
    const Latency second = ambisonic.node.latency();
    ASSERT_TRUE(first.valid && second.valid);
    const int64_t delay = std::lround((first.seconds + second.seconds) * fs);
    EXPECT_NEAR(test::omniDelay(ambisonic.output, channels, source, settle, analysisLength, 4000),
                delay, 1);

    test::EncodedPlaneWave encoded;
    encoded.from = from;
    encoded.fs = fs;
    encoded.source = source.data();
    encoded.sourceFirst = settle;
    encoded.output = ambisonic.output.data();
    encoded.outputFirst = settle + delay;
    encoded.order = order;
    encoded.length = analysisLength;
    encoded.response = [](double) { return std::complex<double>(1.0); };
    // Two first-generation chains in a row: each removes every frame's bin 0.
    encoded.slackDb = test::firstGenerationSlackDb + 1.0;
    test::expectHarmonicsOfPlaneWave(encoded);
}

// Started from the host source's side instead of the sink's, the chain delivers the same output:
// the core has the encoder's noise model either way (the encoder, which hangs off the core's in
// port, starts last from that side).
TEST_F(PluginHOAInputQuorTest, SameOutputStartedFromEitherSide)
{
    const int order = 2;
    const int channels = 9;
    const int hostFrames = 256;
    const Direction from = test::directionOf(-75.0, 40.0);
    std::mt19937 rng(23);
    std::normal_distribution<float> gauss(0.0f, 0.1f);
    std::vector<float> ambisonics(size_t(94 * hostFrames * channels));
    for (size_t f = 0; f < ambisonics.size() / channels; ++f)
    {
        const float s = gauss(rng);
        for (int c = 0; c < channels; ++c)
            ambisonics[f * channels + size_t(c)] =
                static_cast<float>(test::referenceSn3d(from, c) * s);
    }
    for (bool useCore : {true, false})
    {
        SCOPED_TRACE(useCore ? "core" : "gain");
        const test::FirstGenerationArguments<PluginHOAInputQuor> arguments{order, useCore, &pool};
        test::RecordingHostRig<PluginHOAInputQuor> fromSink(arguments, channels, hostFrames);
        test::RecordingHostRig<PluginHOAInputQuor> fromSource(arguments, channels, hostFrames,
                                                              test::StartSide::source);
        fromSink.run(ambisonics);
        fromSource.run(ambisonics);
        test::expectSameOutputFromEitherSide(fromSink.output, fromSource.output, channels);
    }
}

// Without the core the node is a plain gain: its input ramps to the gain across the first block
// after a change, and there is no core.
TEST_F(PluginHOAInputQuorTest, WithoutTheCoreItIsAGain)
{
    const int channels = 9;
    test::RecordingHostRig<PluginHOAInputQuor> rig(
        test::FirstGenerationArguments<PluginHOAInputQuor>{2, false, &pool}, channels, 64);
    EXPECT_EQ(rig.node.getQuor(), nullptr);
    rig.node.setGain(0.5f);
    EXPECT_EQ(rig.node.getGain(), 0.5f);
    std::vector<float> ones(size_t(3 * 64 * channels), 1.0f);
    rig.run(ones);
    ASSERT_EQ(rig.output.size(), ones.size());
    // The gain given before the first block holds from its first sample.
    for (size_t i = 0; i < rig.output.size(); ++i)
        ASSERT_EQ(rig.output[i], 0.5f) << i;
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
