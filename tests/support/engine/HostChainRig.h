#pragma once

#include <functional>
#include <random>
#include <vector>

#include "engine/graph/Graph.h"
#include "engine/parallel/ParPool.h"
#include "plugin/inputs/PluginRawInputQuor2.h"

namespace korvat::test
{

// source -> PluginRawInputQuor2 -> sink as the host adapter sets them up: 84 capsule channels
// at 48 kHz in host blocks of `frames`, started at once and stopped when the rig goes. The
// node is built with the plug-in's values but for the metadata period.
struct HostChainRig
{
    HostChainRig(int order, int hostFrames, ParPool* pool, float metadataPeriod = 1.0f)
        : node(order, pool, 20000.0f, 0.004f, 0.003f, 0.05f, 0.1f, 1000.0f, 2, metadataPeriod,
               8388608.0f, true),
          frames(hostFrames)
    {
        connectChain({&source, &node, &sink});
        source.setFs(48000.0, nullptr);
        source.setN(hostFrames, nullptr);
        source.setNch(84, nullptr);
        sink.setFs(48000.0, nullptr);
        sink.setN(hostFrames, nullptr);
        sink.start(nullptr);
    }

    ~HostChainRig() { sink.stop(nullptr); }

    // One host callback over `capsules` (frames x 84, frame-major), as the adapter makes it:
    // the block is pushed, and the sink is ticked when nothing arrived (beforeTick, if set,
    // runs just before). Returns what the sink received; no frames when nothing came.
    Block push(float* capsules, const std::function<void()>& beforeTick = {})
    {
        sink.lastBlock = {};
        source.process(Block{frames, 84, capsules}, nullptr);
        if (sink.lastBlock.frames == 0)
        {
            if (beforeTick)
                beforeTick();
            sink.tick(frames / 48000.0, nullptr);
        }
        return sink.lastBlock;
    }

    AudioSource source;
    PluginRawInputQuor2 node;
    AudioSink sink;
    int frames;
};

// `count` host blocks of capsule noise (standard deviation 0.05) for blocks of hostFrames.
inline std::vector<std::vector<float>> capsuleNoiseBlocks(int count, int hostFrames, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<std::vector<float>> blocks(size_t(count),
                                           std::vector<float>(size_t(hostFrames) * 84));
    for (auto& b : blocks)
        for (float& v : b)
            v = noise(rng);
    return blocks;
}

} // namespace korvat::test
