#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/graph/AudioNode.h"
#include "engine/graph/Graph.h"
#include "engine/tracking/BufferTracker.h"

namespace korvat::test
{

// One tick as a tracker's consumer records it: the delay sample, the three quantiles of the
// delay window, the target (bound plus margin) and the fill level. Seconds and frames.
struct ScriptedTick
{
    double delay = 0.0;
    double target = 0.0;
    std::array<double, 3> quantiles{};
    int64_t fill = 0;
};

// Writes ticks straight into a tracker's public history as its consumer would have written them
// (the delay window keeping its newest `length` values), so that what the plots show is known
// exactly. ticksWithoutData more ticks are counted, as ticks before the first block are.
inline void writeTicks(BufferTracker& tracker, double tickPeriod,
                       const std::vector<ScriptedTick>& ticks, int64_t ticksWithoutData = 0)
{
    tracker.tickPeriod.store(tickPeriod);
    SlidingQuantiles& stats = tracker.delayStats;
    const uint64_t length = stats.length();
    for (const ScriptedTick& t : ticks)
    {
        const uint64_t w = stats.writeCount.load();
        const uint64_t r = stats.readCount.load();
        if (w - r == length)
            stats.readCount.store(r + 1);
        stats.delayWindow[w % length].store(t.delay);
        stats.writeCount.store(w + 1);
        for (double q : t.quantiles)
            tracker.quantileHistory.push(q);
        tracker.targetHistory.push(t.target);
        tracker.fillHistory.push(t.fill);
    }
    tracker.tickCount.store(tracker.tickCount.load() + static_cast<int64_t>(ticks.size()) +
                            ticksWithoutData);
}

// A tracker started between a source and a sink of the given format, so that its ring exists
// (bufferSeconds 0.1: 0.4 s of input, plus the margin).
struct StartedTracker
{
    explicit StartedTracker(double margin = 0.002, int channels = 84, int blockFrames = 192,
                            double rate = 48000.0)
    {
        connectChain({&device, &tracker, &sink});
        device.setFs(rate, nullptr);
        device.setNch(channels, nullptr);
        device.setN(blockFrames, nullptr);
        sink.setN(512, nullptr);
        tracker.setMargin(margin);
        device.start(nullptr);
    }

    ~StartedTracker() { device.stop(nullptr); }

    AudioSource device;
    BufferTracker tracker{0.1f};
    AudioSink sink;
};

} // namespace korvat::test
