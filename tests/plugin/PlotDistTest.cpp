#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "editor/PlotDist.h"
#include "support/engine/ScriptedTrackerHistory.h"
#include "support/juce/Snapshots.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using test::plotSize;

// 500 x 500: 250 pixels per second across, 12500 pixels per second up; the latest target lies
// on the 0 ms tick at mid-height, y = 250.
constexpr double tickPeriod = 0.01; // 2.5 pixels per tick
constexpr int middle = 250;

juce::Image paintOf(BufferTracker& tracker)
{
    return test::paintedPlot<PlotDist>(tracker.reference());
}

TEST(PlotDist, BeforeTheFirstTickOnlyTheScaleAndTheLabels)
{
    test::StartedTracker rig;
    const juce::Image image = paintOf(rig.tracker);
    test::savePlotImage(image, "dist-empty");
    EXPECT_EQ(test::countPixels(image, {60, 15, 380, 470}, test::isDark), 0);
    // Ticks at y = 250 - 12.5 k for k = -20 ... 19, 8 pixels long at -20, -10, 0 and 10.
    for (int k = -20; k <= 19; k += 2)
    {
        const int y = middle - 25 * k / 2;
        if (y < 1 || y >= plotSize)
            continue;
        const bool tick = test::brightness(image.getPixelAt(2, y)) < 170 ||
                          test::brightness(image.getPixelAt(2, y - 1)) < 170;
        const bool longTick = test::brightness(image.getPixelAt(6, y)) < 170 ||
                              test::brightness(image.getPixelAt(6, y - 1)) < 170;
        EXPECT_TRUE(tick) << k << " ms";
        EXPECT_EQ(longTick, k % 10 == 0) << k << " ms";
    }
    // "0 ms" above its baseline at mid-height.
    EXPECT_GT(test::countPixels(image, {10, middle - 9, 30, 9}, test::isDark), 5);
}

TEST(PlotDist, DelaysWithoutATargetYetDrawNothing)
{
    // A copy can catch the delay window ahead of the targets (or the window alone written):
    // without a latest target there is nothing to draw against.
    test::StartedTracker rig;
    SlidingQuantiles& stats = rig.tracker.delayStats;
    for (int i = 0; i < 5; ++i)
        stats.delayWindow[static_cast<size_t>(i)].store(0.001 * i);
    stats.writeCount.store(5);
    for (int i = 0; i < 15; ++i)
        rig.tracker.quantileHistory.push(0.001);
    rig.tracker.tickPeriod.store(tickPeriod);
    const juce::Image image = paintOf(rig.tracker);
    EXPECT_EQ(test::countPixels(image, {60, 15, 440, 470}, test::isDark), 0);
}

TEST(PlotDist, DelayEqualToTheLatestTargetLiesOnTheZeroTick)
{
    test::StartedTracker rig;
    std::vector<test::ScriptedTick> ticks;
    const double latest = 0.005;
    for (int i = 0; i < 40; ++i)
    {
        // Quantiles 4, 8 and 12 ms above the latest target (y = 200, 150, 100); targets wander.
        const double target = i == 39 ? latest : 0.004 + 0.0003 * std::sin(double(i));
        ticks.push_back({latest, target, {latest + 0.004, latest + 0.008, latest + 0.012}, 0});
    }
    test::writeTicks(rig.tracker, tickPeriod, ticks);
    const juce::Image image = paintOf(rig.tracker);
    test::savePlotImage(image, "dist-delays-on-latest-target");
    for (int i = 0; i < 40; i += 2)
    {
        const int x = plotSize - 5 * i / 2 - 1;
        EXPECT_TRUE(test::isDark(image.getPixelAt(x, middle))) << "tick " << i;
        for (const int y : {200, 150, 100})
            EXPECT_TRUE(test::isBluish(image.getPixelAt(x, y))) << "tick " << i << " y " << y;
    }
    // Nothing but these rows; nothing older than the 40 ticks.
    int elsewhere = 0;
    for (int y = 15; y < 485; ++y)
        if (std::abs(y - middle) > 2 && std::abs(y - 200) > 2 && std::abs(y - 150) > 2 &&
            std::abs(y - 100) > 2)
            elsewhere += test::countPixels(
                image, {60, y, 440, 1}, [](juce::Colour c) { return test::brightness(c) < 200; });
    EXPECT_EQ(elsewhere, 0);
    EXPECT_EQ(test::countPixels(image, {60, 15, 338, 470},
                                [](juce::Colour c) { return test::brightness(c) < 200; }),
              0);
}

TEST(PlotDist, WithALargeMarginTheWindowMovesDownToTheDelays)
{
    // A 64 ms margin moves the window down by 60 ms: mid-height is 60 ms below the latest target,
    // "-60 ms" labels it, and a delay 64 ms below the target lies 50 pixels below it.
    test::StartedTracker rig(0.064);
    std::vector<test::ScriptedTick> ticks;
    for (int i = 0; i < 20; ++i)
        ticks.push_back({0.070 - 0.064, 0.070, {}, 0});
    test::writeTicks(rig.tracker, tickPeriod, ticks);
    const juce::Image image = paintOf(rig.tracker);
    test::savePlotImage(image, "dist-margin-64ms");
    EXPECT_GT(test::countPixels(image, {10, middle - 9, 40, 9}, test::isDark), 5);
    for (int i = 0; i < 20; i += 2)
        EXPECT_TRUE(test::isDark(image.getPixelAt(plotSize - 5 * i / 2 - 1, middle + 50))) << i;
}

TEST(PlotDist, QuantilesOfEachTickFromTheirOwnCount)
{
    // The quantile ring wraps every 128 ticks; each tick's three quantiles stay together.
    test::StartedTracker rig;
    std::vector<test::ScriptedTick> ticks;
    for (int i = 0; i < 200; ++i)
    {
        const double q = (i % 2 == 0 ? 0.004 : -0.004);
        ticks.push_back({0.0, 0.0, {q, q, q}, 0});
    }
    test::writeTicks(rig.tracker, tickPeriod, ticks, 3);
    const juce::Image image = paintOf(rig.tracker);
    // The newest tick (i = 199, odd) is at -4 ms (y = 300), the one before at +4 ms (y = 200).
    for (int i = 0; i < 40; i += 2)
    {
        const int x = plotSize - 5 * i / 2 - 1;
        EXPECT_TRUE(test::isBluish(image.getPixelAt(x, 300))) << "tick " << i;
        EXPECT_FALSE(test::isBluish(image.getPixelAt(x, 200))) << "tick " << i;
    }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
