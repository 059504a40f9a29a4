#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <optional>
#include <string>
#include <vector>

namespace korvat
{

// A multichannel recording in memory.
struct Recording
{
    juce::AudioBuffer<float> audio;
    double sampleRate = 48000.0;
    // What the reader noticed without refusing the file, one sentence each.
    std::vector<std::string> warnings;
};

// The most channels a WAV file read here may have (a plug-in's buses carry far fewer).
constexpr int maxWavChannels = 256;

// Reads a WAV file (RIFF or RF64, plain or extensible format) of any sample format: integers of 1
// to 32 bits in containers of whole bytes (12-bit samples in 16-bit containers, say), scaled to
// [-1, 1), and 32- or 64-bit IEEE floats. Throws std::runtime_error naming the file and the reason
// when it is missing or no regular file (a pipe or a device is never opened), is no WAV file, has
// no or more than maxWavChannels channels, samples of another format, a block alignment other than
// its channels times their containers' bytes, or a data chunk that claims more bytes than its RIFF
// chunk holds. A file cut off inside its data (the header promising more than the file holds) is
// read as far as it goes, with a warning.
Recording readWav(const juce::File& file);

// A warning when a recording's channel count is not the one expected: the plug-in's inputs beyond
// the recording's channels get silence, and channels beyond the plug-in's inputs are left out.
// Nothing when it matches.
std::optional<std::string> channelCountWarning(const std::string& name, int channels, int expected,
                                               int pluginInputs);

// Writes channels 0 .. channels - 1 of `recording` as 32-bit float WAV (a plain multichannel
// file, no speaker positions: ambisonic and capsule channels have none). Throws
// std::runtime_error on failure.
void writeWav(const juce::File& file, const Recording& recording, int channels);

} // namespace korvat
