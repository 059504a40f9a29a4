#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <string>

namespace korvat
{

// A multichannel recording in memory.
struct Recording
{
    juce::AudioBuffer<float> audio;
    double sampleRate = 48000.0;
};

// Reads a WAV file of any channel count and sample format; throws std::runtime_error on failure.
Recording readWav(const juce::File& file);

// Writes channels 0 .. channels - 1 of `recording` as 32-bit float WAV (a plain multichannel
// file, no speaker positions: ambisonic and capsule channels have none). Throws
// std::runtime_error on failure.
void writeWav(const juce::File& file, const Recording& recording, int channels);

} // namespace korvat
