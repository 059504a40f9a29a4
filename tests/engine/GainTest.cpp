#include <cmath>
#include <limits>
#include <random>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "engine/filters/Gain.h"
#include "engine/graph/Graph.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

// source -> Gain -> sink with blocks of ones, so every sample shows its gain.
class GainChain : public ::testing::Test
{
protected:
    GainChain() { connectChain({&source, &gain, &sink}); }

    // Pushes a block of `frames` frames x `channels` ones and returns the
    // gain seen by each frame (checking all its channels agree).
    std::vector<float> push(int frames, int channels = 3)
    {
        samples.assign(static_cast<size_t>(frames * channels), 1.0f);
        source.process(Block{frames, channels, samples.data()}, nullptr);
        std::vector<float> gains;
        for (int f = 0; f < frames; ++f)
        {
            for (int c = 1; c < channels; ++c)
                EXPECT_EQ(samples[f * channels + c], samples[f * channels]);
            gains.push_back(samples[f * channels]);
        }
        return gains;
    }

    AudioSource source;
    Gain gain;
    AudioSink sink;
    std::vector<float> samples;
};

TEST_F(GainChain, RampThenFlat)
{
    EXPECT_EQ(push(4), (std::vector<float>{1, 1, 1, 1}));
    gain.setGain(0.5f);
    EXPECT_EQ(push(4), (std::vector<float>{1.0f, 0.875f, 0.75f, 0.625f}));
    EXPECT_EQ(push(4), (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(sink.lastBlock.data, samples.data()) << "scaled in place";
}

TEST_F(GainChain, OnlyTheLastTargetCounts)
{
    gain.setGain(3.0f);
    gain.setGain(0.0f);
    EXPECT_EQ(push(2), (std::vector<float>{1.0f, 0.5f}));
    EXPECT_EQ(push(2), (std::vector<float>{0.0f, 0.0f}));
}

TEST_F(GainChain, EmptyBlockKeepsThePendingRamp)
{
    gain.setGain(0.5f);
    push(0);
    EXPECT_EQ(push(4), (std::vector<float>{1.0f, 0.875f, 0.75f, 0.625f}));
}

TEST_F(GainChain, NanIsRefused)
{
    gain.setGain(0.25f);
    push(1);
    gain.setGain(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(gain.getGain(), 0.25f);
    EXPECT_EQ(push(3), (std::vector<float>{0.25f, 0.25f, 0.25f}));
}

TEST_F(GainChain, UnityIsBitExact)
{
    // Odd channel counts exercise the 8-, 4- and 1-wide paths of the scaler.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise;
    gain.setGain(2.0f);
    push(8);
    gain.setGain(1.0f);
    push(8);  // ramp back to unity

    std::vector<float> signal(256 * 13);
    for (float& x : signal)
        x = noise(rng) * 1e-3f;
    signal[7] = std::numeric_limits<float>::denorm_min();
    std::vector<float> copy = signal;
    source.process(Block{256, 13, copy.data()}, nullptr);
    EXPECT_EQ(0, std::memcmp(copy.data(), signal.data(), signal.size() * sizeof(float)));
}

TEST_F(GainChain, FlatGainIsOneMultiplicationPerSample)
{
    gain.setGain(0.3f);
    push(1);
    std::vector<float> signal(37 * 5);
    for (size_t i = 0; i < signal.size(); ++i)
        signal[i] = static_cast<float>(i) * 0.01f - 0.5f;
    std::vector<float> scaled = signal;
    source.process(Block{37, 5, scaled.data()}, nullptr);
    for (size_t i = 0; i < signal.size(); ++i)
        ASSERT_EQ(scaled[i], signal[i] * 0.3f) << i;
}

// A start begins at the gain set by the first block, whether set before the start or after it,
// and whatever was heard before a stop; the ramps are for changes between blocks.
TEST_F(GainChain, FirstBlockAfterAStartIsScaledFlatByTheGainGiven)
{
    source.setFs(48000.0, nullptr);
    source.setN(4, nullptr);
    source.setNch(3, nullptr);
    gain.setGain(0.5f);
    sink.start(nullptr);
    EXPECT_EQ(push(4), (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));
    gain.setGain(0.25f);
    EXPECT_EQ(push(4), (std::vector<float>{0.5f, 0.4375f, 0.375f, 0.3125f}));

    sink.stop(nullptr);
    sink.start(nullptr);
    gain.setGain(2.0f);
    push(0);
    EXPECT_EQ(push(4), (std::vector<float>{2.0f, 2.0f, 2.0f, 2.0f}));
    sink.stop(nullptr);
}

TEST_F(GainChain, FramesPassUnscaled)
{
    gain.setGain(0.5f);
    float re[3] = {1, 2, 3}, im[3] = {0, 0, 0};
    source.processFrame(Frame{re, im, 1, 3, 3, 1}, 0, nullptr);
    EXPECT_EQ(re[2], 3.0f);
    EXPECT_EQ(sink.lastFrame.re, re);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
