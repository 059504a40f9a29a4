// The three buffer plots of a raw device chain whose device runs 200 ppm fast against the host,
// on a simulated timeline (faster than real time, the same on every machine).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "editor/PlotBufferFill.h"
#include "editor/PlotDist.h"
#include "editor/PlotSync.h"
#include "engine/graph/Graph.h"
#include "plugin/inputs/HardwareInputRaw.h"
#include "support/engine/ScriptedArrayDevice.h"
#include "support/juce/Snapshots.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using test::plotSize;

constexpr double hostRate = 48000.0;
constexpr int hostFrames = 512;

// The raw device chain as the processor links it, playing silence.
struct RawChain
{
    RawChain()
        : device({48000.0}, [](int64_t, int64_t frames, float* out)
                 { std::fill(out, out + frames * test::ScriptedArrayDevice::capsules, 0.0f); }),
          node(clock)
    {
        sink.setFs(hostRate, nullptr);
        sink.setN(hostFrames, nullptr);
        sink.setNch(84, nullptr);
        connect(&sink, &node.out);
        connect(&node.in, &device);
        sink.start(nullptr);
    }
    ~RawChain() { sink.stop(nullptr); }

    void run(double seconds)
    {
        test::DeviceHostTimeline timeline(device, clock, 200.0);
        const auto callbacks = static_cast<int64_t>(seconds * hostRate / hostFrames);
        for (int64_t i = 0; i < callbacks; ++i)
            timeline.hostCallback(sink, hostFrames, hostRate);
    }

    test::TimelineClock clock;
    test::ScriptedArrayDevice device;
    HardwareInputRaw node;
    AudioSink sink;
};

TEST(TrackerPlot, ARawChainAtSkewedClocks)
{
    RawChain chain;
    chain.run(8.0);
    BufferTracker& tracker = *chain.node.getBufferTracker();
    TrackerHistory h;
    tracker.copyHistory(h);
    ASSERT_GT(h.targetWrites, 600); // 750 ticks, the first ones before the device's first block
    ASSERT_EQ(h.tickPeriod, hostFrames / hostRate);
    ASSERT_GT(h.margin, 0.0);
    ASSERT_LT(h.margin, 0.01);

    const juce::Image sync = test::paintedPlot<PlotSync>(tracker.reference());
    const juce::Image fill = test::paintedPlot<PlotBufferFill>(tracker.reference());
    const juce::Image dist = test::paintedPlot<PlotDist>(tracker.reference());
    test::savePlotImage(sync, "timeline-raw-sync");
    test::savePlotImage(fill, "timeline-raw-buffer");
    test::savePlotImage(dist, "timeline-raw-dist");

    // Sync: the newest tick at the right edge, where its red point (the latest target against
    // itself) lies on the 0 ms tick, the band's top edge; 128 ticks span 128 x 10.7 ms.
    const int zeroTick = plotSize / 2 - static_cast<int>(std::lround(h.margin * 50.0 * plotSize));
    EXPECT_TRUE(test::isReddish(sync.getPixelAt(plotSize - 1, zeroTick)) ||
                test::isReddish(sync.getPixelAt(plotSize - 1, zeroTick - 1)));
    const int oldest = plotSize - static_cast<int>(127 * h.tickPeriod * plotSize / 2);
    auto anyPoint = [](const juce::Image& image, int x)
    {
        return test::countPixels(image, {x - 1, 12, 3, plotSize - 24},
                                 [](juce::Colour c) {
                                     return test::isDark(c) || test::isReddish(c) ||
                                            test::isBluish(c);
                                 }) > 0;
    };
    EXPECT_TRUE(anyPoint(sync, oldest));
    EXPECT_FALSE(anyPoint(sync, oldest - 20));

    // Buffer: the whole width filled, the newest level at the right edge.
    const double top = plotSize - 10.0 -
                       static_cast<double>(h.fills[size_t((h.fillWrites - 1) % 1024)]) * 0.5 *
                           plotSize / static_cast<double>(h.ringFrames);
    EXPECT_TRUE(test::isDark(fill.getPixelAt(0, plotSize - 11)));
    EXPECT_TRUE(test::isDark(fill.getPixelAt(plotSize - 1, static_cast<int>(top) + 1)));
    EXPECT_FALSE(test::isDark(fill.getPixelAt(plotSize - 1, static_cast<int>(top) - 2)));

    // Dist: the newest tick's quantiles in blue at the right edge, 128 ticks of them.
    EXPECT_GT(test::countPixels(dist, {plotSize - 2, 12, 2, plotSize - 24}, test::isBluish), 0);
    EXPECT_TRUE(anyPoint(dist, oldest));
    EXPECT_FALSE(anyPoint(dist, oldest - 20));
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
