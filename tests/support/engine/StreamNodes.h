#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/graph/AudioNode.h"

namespace korvat::test
{

// Pushes a stream of interleaved frames from source, in blocks whose lengths cycle through
// `lengths`; the last block takes what is left. The blocks point into the stream itself.
inline void pushInBlocks(AudioSource& source, std::vector<float>& interleaved, int64_t channels,
                         const std::vector<int64_t>& lengths)
{
    const int64_t total = static_cast<int64_t>(interleaved.size()) / channels;
    int64_t done = 0;
    for (size_t i = 0; done < total; ++i)
    {
        const int64_t frames = std::min(lengths[i % lengths.size()], total - done);
        source.process(Block{frames, channels, interleaved.data() + done * channels}, nullptr);
        done += frames;
    }
}

// A free-standing source of a running ramp: sample k of the stream (counting
// every channel of every frame) is k + 1, so a stream of zeros (silence) never
// looks like data, and gaps or repeats show as breaks in the ramp. With
// answerTicks it pushes one block of n frames for every tick that reaches it.
class RampSource : public AudioSource
{
public:
    // Pushes frames x nch ramp samples as one block.
    void push(int64_t frames)
    {
        samples.resize(static_cast<size_t>(frames * nch));
        for (auto& s : samples)
            s = static_cast<float>(++produced);
        process(Block{frames, nch, samples.data()}, nullptr);
    }

    void tick(double seconds, AudioNodeBase* from) override
    {
        ++ticks;
        if (answerTicks)
            push(n);
        AudioSource::tick(seconds, from);
    }

    bool answerTicks = false;
    int ticks = 0;
    int64_t produced = 0;
    std::vector<float> samples;
};

// A sink that keeps everything that reached it: every block's frame count and
// all samples in arrival order.
class CaptureSink : public AudioSink
{
public:
    void process(Block block, AudioNodeBase* from) override
    {
        AudioSink::process(block, from);
        blockFrames.push_back(block.frames);
        blockChannels.push_back(block.nch);
        if (block.frames > 0)
            samples.insert(samples.end(), block.data, block.data + block.frames * block.nch);
    }

    std::vector<int64_t> blockFrames;
    std::vector<int64_t> blockChannels;
    std::vector<float> samples;
};

// True when the non-zero values of samples run 1, 2, 3, ... without a break,
// and (with from > 0) start at from instead of 1.
inline bool isUnbrokenRamp(const std::vector<float>& samples, float from = 1.0f)
{
    float expect = from;
    for (float s : samples)
    {
        if (s == 0.0f)
            continue;
        if (s != expect)
            return false;
        expect += 1.0f;
    }
    return true;
}

} // namespace korvat::test
