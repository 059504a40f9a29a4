#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <optional>
#include <string>

namespace korvat
{

// Whether what a plug-in put out is a result at all: not one sample NaN or infinite, and not all
// of it silence. Fed block by block; one thread.
class OutputCheck
{
public:
    // Frames [start, start + frames) of the first `channels` channels of block; firstFrame is the
    // output frame the first of them stands for.
    void add(const juce::AudioBuffer<float>& block, int channels, int start, int frames,
             int64_t firstFrame);

    // Nothing while the output is usable; otherwise what is wrong with it, in a sentence.
    std::optional<std::string> problem() const;

private:
    int64_t checkedFrames = 0;
    bool sounding = false;
    bool nonFinite = false;
    int nonFiniteChannel = 0;
    int64_t nonFiniteFrame = 0;
};

} // namespace korvat
