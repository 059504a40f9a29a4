#pragma once

#include <cmath>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/graph/Graph.h"
#include "engine/metadata/MetadataInject.h"
#include "engine/model/ArrayModel.h"
#include "engine/parallel/ParPool.h"
#include "plugin/inputs/PluginRawInputQuor2.h"
#include "support/CaseName.h"
#include "support/Eventually.h"
#include "support/engine/EncoderTemperature.h"
#include "support/engine/InnerStage.h"

namespace korvat::test
{

// Which end of a chain a rig's start comes from: the sink's, as the host adapter starts its
// chains, or the source's.
enum class StartSide
{
    sink,
    source
};

// source -> an input node -> sink as the host adapter sets them up: `channels` input channels at
// 48 kHz in host blocks of `frames`, started at once (from `side`) and stopped when the rig goes.
// The node is made by makeNode() (any constructor).
template <typename Node> struct HostRig
{
    template <typename Make>
    HostRig(Make makeNode, int channels, int hostFrames, StartSide side = StartSide::sink)
        : node(makeNode()), frames(hostFrames)
    {
        connectChain({&source, &node, &sink});
        source.setFs(48000.0, nullptr);
        source.setN(hostFrames, nullptr);
        source.setNch(channels, nullptr);
        sink.setFs(48000.0, nullptr);
        sink.setN(hostFrames, nullptr);
        if (side == StartSide::sink)
            sink.start(nullptr);
        else
            source.start(nullptr);
    }

    ~HostRig() { sink.stop(nullptr); }

    // One host callback over `samples` (frames x the source's channels, frame-major), as the
    // adapter makes it: the block is pushed, and the sink is ticked when nothing arrived
    // (beforeTick, if set, runs just before). Returns what the sink received; no frames when
    // nothing came.
    Block push(float* samples, const std::function<void()>& beforeTick = {})
    {
        sink.lastBlock = {};
        source.process(Block{frames, source.nch, samples}, nullptr);
        if (sink.lastBlock.frames == 0)
        {
            if (beforeTick)
                beforeTick();
            sink.tick(frames / 48000.0, nullptr);
        }
        return sink.lastBlock;
    }

    AudioSource source;
    Node node;
    AudioSink sink;
    int frames;
};

// A case of a test over host chains: the order, and the host block length (256 frames run the
// chain on the audio thread, 128 on its own thread).
struct HostChainCase
{
    int order;
    int hostFrames;

    std::string name() const { return caseName("order", order, "block", hostFrames); }

    friend void PrintTo(const HostChainCase& c, std::ostream* os) { *os << c.name(); }
};

// source -> PluginRawInputQuor2 -> sink: 84 capsule channels, the node built with the plug-in's
// values but for the metadata period.
struct HostChainRig : HostRig<PluginRawInputQuor2>
{
    HostChainRig(int order, int hostFrames, ParPool* pool, float metadataPeriod = 1.0f)
        : HostRig(
              [&]
              {
                  return PluginRawInputQuor2(order, pool, 20000.0f, 0.004f, 0.003f, 0.05f, 0.1f,
                                             1000.0f, 2, metadataPeriod, 8388608.0f, true);
              },
              84, hostFrames)
    {
    }

    // Whether the chain's own thread, when it runs, has passed on every block it was handed.
    bool threadCaughtUp()
    {
        const ThreadFilter* boundary = stageOf<ThreadFilter>(node);
        return boundary == nullptr ||
               boundary->sampleReader.position() == boundary->sampleWriter.position();
    }

    // Waits until threadCaughtUp() (the state a host callback finds when the thread keeps up in
    // real time); caughtUp turns false if the thread once failed to. Neither allocates nor locks.
    void waitForTheThread()
    {
        caughtUp = caughtUp && eventually([this] { return threadCaughtUp(); });
    }

    // One host callback as push, whose tick (when there is one) first waits for the thread.
    Block pushInStep(float* samples) { return push(samples, inStep); }

    // Whether the encoder works at `celsius`, to within 0.05 degrees.
    bool encoderAt(double celsius)
    {
        RawQuorFilter* encoder = stageOf<RawQuorFilter>(node);
        return encoder != nullptr && std::abs(encoderCelsius(*encoder, 48000.0) - celsius) < 0.05;
    }

    // The warm-up before a steady state: callback(i) for i = 0 ... callbacks - 1, over blocks
    // whose status words give `celsius`. The metadata thread's first period ends with the second
    // callback; its pass re-samples the encoder for that temperature and exchanges it under the
    // encoder's lock, and has to be over before the steady state. So the warm-up waits after the
    // second callback until the encoder works at that temperature (no later block can then overtake
    // the pass's read of the frame); false if it never did.
    template <typename Callback> bool warmUp(int callbacks, double celsius, Callback callback)
    {
        bool passed = true;
        for (int i = 0; i < callbacks; ++i)
        {
            callback(i);
            if (i == 1)
                passed = eventually([&] { return encoderAt(celsius); });
        }
        return passed;
    }

    bool caughtUp = true;

private:
    // Made once, so that a callback in a census makes no function object.
    const std::function<void()> inStep = [this] { waitForTheThread(); };
};

// `count` host blocks of capsule noise (standard deviation 0.05) for blocks of hostFrames; with
// a temperature, each block's last frame carries the status words of the array at `celsius`.
inline std::vector<std::vector<float>>
capsuleNoiseBlocks(int count, int hostFrames, unsigned seed,
                   std::optional<double> celsius = std::nullopt)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<std::vector<float>> blocks(size_t(count),
                                           std::vector<float>(size_t(hostFrames) * 84));
    for (auto& b : blocks)
    {
        for (float& v : b)
            v = noise(rng);
        if (celsius)
            embedStatusWords(b, 84, hostFrames, arrayStatusWords(arrayModelId, *celsius));
    }
    return blocks;
}

} // namespace korvat::test
