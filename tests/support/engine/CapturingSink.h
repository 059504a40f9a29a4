#pragma once

#include <vector>

#include "engine/graph/AudioNode.h"

namespace korvat::test {

// An end-of-chain input port that keeps copies of everything that reaches it: the frame count of
// every block and all samples in arrival order (interleaved), and every spectral frame's planes
// (real plane then imaginary plane, channelStride bins per channel) with its advance.
class CapturingSink : public AudioSink
{
public:
    void process(Block block, AudioNodeBase* from) override
    {
        blockFrames.push_back(block.frames);
        samples.insert(samples.end(), block.data, block.data + block.frames * block.nch);
        AudioSink::process(block, from);
    }

    void processFrame(Frame frame, unsigned advance, AudioNodeBase* from) override
    {
        const float* re = frame.re;
        const float* end = re + frame.nch * frame.channelStride;
        std::vector<float> planes(re, end);
        planes.insert(planes.end(), frame.im, frame.im + frame.nch * frame.channelStride);
        spectra.push_back(std::move(planes));
        advances.push_back(advance);
        AudioSink::processFrame(frame, advance, from);
    }

    std::vector<int64_t> blockFrames;
    std::vector<float> samples;
    std::vector<std::vector<float>> spectra;
    std::vector<unsigned> advances;
};

} // namespace korvat::test
