#pragma once

#include <cstdint>
#include <vector>

#include "engine/graph/AudioNode.h"

namespace korvat::test
{

// A sink that keeps a copy of every time-domain block that reaches it, frame after frame, and
// the length of each block.
class BlockCollector : public AudioSink
{
public:
    void process(Block block, AudioNodeBase* from) override
    {
        samples.insert(samples.end(), block.data, block.data + block.frames * block.nch);
        blockFrames.push_back(block.frames);
        lastChannels = block.nch;
        AudioSink::process(block, from);
    }

    std::vector<float> samples;
    std::vector<int64_t> blockFrames;
    int64_t lastChannels = 0;
};

} // namespace korvat::test
