#pragma once

#include <random>

#include <juce_audio_basics/juce_audio_basics.h>

namespace korvat::test
{

// Fills the first `channels` channels of buffer (every channel by default) with draws of dist, a
// channel at a time, straight into its samples.
template <typename Distribution>
void fillNoise(juce::AudioBuffer<float>& buffer, std::mt19937& rng, Distribution dist,
               int channels = -1)
{
    const int count = channels < 0 ? buffer.getNumChannels() : channels;
    for (int c = 0; c < count; ++c)
    {
        float* samples = buffer.getWritePointer(c);
        for (int j = 0; j < buffer.getNumSamples(); ++j)
            samples[j] = dist(rng);
    }
}

} // namespace korvat::test
