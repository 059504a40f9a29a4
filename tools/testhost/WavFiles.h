#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/testhost/OutputFile.h"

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

// The format of a WAV file and the length of its samples, from its header alone.
struct WavFormat
{
    int channels = 0;
    uint32_t sampleRate = 0; // Hz
    int64_t frames = 0;      // that the file holds (fewer than promised when it is cut off)
    // What the reader noticed without refusing the file, one sentence each.
    std::vector<std::string> warnings;
};

// Reads the header of a WAV file (RIFF or RF64, plain or extensible format) of any sample format:
// integers of 1 to 32 bits in containers of whole bytes (12-bit samples in 16-bit containers,
// say), and 32- or 64-bit IEEE floats. Throws std::runtime_error naming the file and the reason
// when it is missing, a folder or no regular file (a pipe or a device is never opened), is no WAV
// file, has no or more than maxWavChannels channels, samples of another format (an extensible
// format's sub-format named by its GUID), a block alignment other than its channels times their
// containers' bytes, a data chunk that claims more bytes than its RIFF chunk holds, or more frames
// than the host counts (an int). A file cut off inside its data (the header promising more than
// the file holds) counts the frames it holds, with a warning.
WavFormat inspectWav(const juce::File& file);

// Reads a WAV file as inspectWav describes it, its samples as floats: integers scaled to [-1, 1).
// Throws std::runtime_error as inspectWav does, or when its samples cannot be read.
Recording readWav(const juce::File& file);

// A warning when a recording's channel count is not the one expected: the plug-in's inputs beyond
// the recording's channels get silence, and channels beyond the plug-in's inputs are left out.
// Nothing when it matches.
std::optional<std::string> channelCountWarning(const std::string& name, int channels, int expected,
                                               int pluginInputs);

// Writes 32-bit float WAV (a plain multichannel file, no speaker positions: ambisonic and capsule
// channels have none) of a length known before the first frame, frame by frame, through an
// OutputFile: the header, written first, holds the sizes, so nothing seeks back and a pipe or a
// device takes the file as well. RIFF, or RF64 (with its ds64 chunk) when the samples take 4 GiB
// or more. The file is in place only once finish() has returned. One thread.
class WavWriter
{
public:
    // Throws std::runtime_error when the file cannot be opened or its header written.
    WavWriter(const juce::File& file, double sampleRate, int channels, int64_t frames);

    // Appends frames [start, start + count) of the first `channels` channels of `block`. Throws
    // std::runtime_error when the file cannot take them or they are more than announced.
    void write(const juce::AudioBuffer<float>& block, int start, int count);

    // Completes the file; throws std::runtime_error when fewer frames were written than announced
    // or the file could not be completed.
    void finish();

private:
    OutputFile out;
    int channels;
    int64_t framesLeft;
    std::vector<uint8_t> interleaved; // little-endian samples of a run of frames
};

// Writes channels 0 .. channels - 1 of `recording` with a WavWriter. Throws std::runtime_error on
// failure.
void writeWav(const juce::File& file, const Recording& recording, int channels);

} // namespace korvat
