#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "editor/PlotSync.h"
#include "support/CaseName.h"
#include "support/engine/ScriptedTrackerHistory.h"
#include "support/juce/Snapshots.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using test::plotSize;

// 500 x 500: half = 250 pixels per second across, 25000 pixels per second up, mid-height 250.
// With a margin of 2 ms the 0 ms tick lies 50 pixels above mid-height, at y = 200.
constexpr double margin = 0.002;
constexpr double tickPeriod = 0.01; // 2.5 pixels per tick
constexpr int zeroTickY = 200;

juce::Image paintOf(test::StartedTracker& rig)
{
    return test::paintedPlot<PlotSync>(rig.tracker.reference());
}

// Ticks whose targets wander by up to 0.4 ms and whose delay samples equal their own targets.
std::vector<test::ScriptedTick> delaysOnTheirTargets(int count)
{
    std::vector<test::ScriptedTick> ticks;
    for (int i = 0; i < count; ++i)
    {
        const double target = 0.004 + 0.0004 * std::sin(0.37 * i);
        ticks.push_back({target, target, {}, 0});
    }
    return ticks;
}

// Black (not red, not the text) pixels of the point area away from the rows around y.
int blackPixelsAwayFrom(const juce::Image& image, int y)
{
    int count = 0;
    for (int row = 15; row < 485; ++row)
    {
        if (row >= y - 2 && row <= y + 1)
            continue;
        count += test::countPixels(image, {60, row, 440, 1},
                                   [](juce::Colour c)
                                   { return test::isDark(c) && !test::isReddish(c); });
    }
    return count;
}

TEST(PlotSync, BeforeTheFirstTickOnlyTheBandTheScaleAndTheLabels)
{
    test::StartedTracker rig(margin);
    const juce::Image image = paintOf(rig);
    test::savePlotImage(image, "sync-empty");

    // The band from the 0 ms tick down to mid-height; white above and below.
    EXPECT_TRUE(test::sameColour(image.getPixelAt(250, 225), juce::Colour(0xffd3d3d3), 2));
    EXPECT_EQ(image.getPixelAt(250, 150), juce::Colours::white);
    EXPECT_EQ(image.getPixelAt(250, 300), juce::Colours::white);
    // No point anywhere between the scale and the corner labels.
    EXPECT_EQ(test::countPixels(image, {60, 15, 380, 470}, test::isDark), 0);

    // Ticks every millisecond, 4 pixels long, 8 at -10 and 0 ms (y = 200 - 25 k).
    auto tickAt = [&](int x, int y)
    {
        return test::brightness(image.getPixelAt(x, y - 1)) < 170 ||
               test::brightness(image.getPixelAt(x, y)) < 170;
    };
    for (int k = -10; k <= 9; ++k)
    {
        const int y = zeroTickY - 25 * k;
        if (y < 1 || y >= plotSize)
            continue;
        EXPECT_TRUE(tickAt(2, y)) << k << " ms";
        EXPECT_EQ(tickAt(6, y), k % 10 == 0) << k << " ms";
    }
    // The labels "0 ms" and "-10 ms" right of their ticks, above their baselines.
    EXPECT_GT(test::countPixels(image, {10, zeroTickY - 9, 30, 9}, test::isDark), 5);
    EXPECT_GT(test::countPixels(image, {10, zeroTickY + 250 - 9, 40, 9}, test::isDark), 5);
    // "Output" in dark blue at the top right, "Input" in dark red at the bottom right.
    EXPECT_GT(test::countPixels(image, {430, 0, 70, 11},
                                [](juce::Colour c) { return c.getBlue() > c.getRed() + 40; }),
              5);
    EXPECT_GT(test::countPixels(image, {430, 489, 70, 11},
                                [](juce::Colour c) { return c.getRed() > c.getBlue() + 40; }),
              5);
}

TEST(PlotSync, WithoutMarginTheBandIsALineJustBelowMidHeight)
{
    test::StartedTracker rig(0.0);
    const juce::Image image = paintOf(rig);
    EXPECT_TRUE(test::sameColour(image.getPixelAt(250, 250), juce::Colour(0xffd3d3d3), 2));
    EXPECT_EQ(image.getPixelAt(250, 249), juce::Colours::white);
    EXPECT_EQ(image.getPixelAt(250, 251), juce::Colours::white);
}

TEST(PlotSync, DelayEqualToItsTargetLiesOnTheZeroTickNewestAtTheRightEdge)
{
    test::StartedTracker rig(margin);
    test::writeTicks(rig.tracker, tickPeriod, delaysOnTheirTargets(40));
    const juce::Image image = paintOf(rig);
    test::savePlotImage(image, "sync-delays-on-targets");

    // Tick i at x = 500 - 2.5 i: the even ones centred on pixel corners at y = 200.
    for (int i = 2; i < 40; i += 2)
    {
        const int x = plotSize - 5 * i / 2 - 1;
        EXPECT_TRUE(test::isDark(image.getPixelAt(x, zeroTickY)) ||
                    test::isReddish(image.getPixelAt(x, zeroTickY)))
            << "tick " << i;
    }
    EXPECT_EQ(blackPixelsAwayFrom(image, zeroTickY), 0);
    // The newest tick at the right edge: its target is the latest, so its red point lies on
    // the 0 ms tick as well and covers the black one.
    EXPECT_TRUE(test::isReddish(image.getPixelAt(plotSize - 1, zeroTickY)));
    // Nothing older than the 40 ticks (100 pixels).
    EXPECT_EQ(test::countPixels(image, {60, 15, 338, 470}, test::isDark), 0);
}

TEST(PlotSync, EachPointBelongsToItsOwnTickWhateverTheTickCount)
{
    // Ticks before the first block count ticks but write no history; later the delay window and
    // the targets wrap. The picture is that of the history alone.
    for (const int ticks : {40, 300})
    {
        test::StartedTracker plain(margin);
        test::writeTicks(plain.tracker, tickPeriod, delaysOnTheirTargets(ticks));
        test::StartedTracker ahead(margin);
        test::writeTicks(ahead.tracker, tickPeriod, delaysOnTheirTargets(ticks), 7);
        ASSERT_NE(plain.tracker.tickCount.load(), ahead.tracker.tickCount.load());

        const juce::Image image = paintOf(ahead);
        EXPECT_EQ(blackPixelsAwayFrom(image, zeroTickY), 0) << ticks << " ticks";
        const juce::Image reference = paintOf(plain);
        EXPECT_TRUE(test::samePixels(image, reference)) << ticks << " ticks";
    }
}

struct TargetCase
{
    const char* name;
    double margin;
    // Where the latest target lies: on the 0 ms tick, or, with a margin of 10 ms or more, on the
    // tick that the scale's shift puts in its place (for 64 ms the "-60 ms" tick, at
    // y = 250 - 25 * (64 - 60)).
    int latestTargetY;
};

const TargetCase targetCases[] = {
    {"margin 2 ms", margin, zeroTickY},
    {"margin 64 ms", 0.064, 150},
};

class PlotSyncTargets : public ::testing::TestWithParam<TargetCase>
{
};

TEST_P(PlotSyncTargets, FromTheLatestOneInRedInsideThePlot)
{
    // Targets 0.4 ms apart: the i-th newest tick's red point lies 10 i pixels above the latest's.
    const TargetCase& c = GetParam();
    test::StartedTracker rig(c.margin);
    std::vector<test::ScriptedTick> ticks;
    for (int i = 0; i < 8; ++i)
    {
        const double target = 0.070 + 0.0004 * i; // the newest is the largest
        ticks.push_back({target - c.margin, target, {}, 0});
    }
    test::writeTicks(rig.tracker, tickPeriod, ticks);
    const juce::Image image = paintOf(rig);
    test::savePlotImage(image, "sync-targets-" + test::caseName(c.name));
    for (int i = 0; i < 8; i += 2)
    {
        const int x = plotSize - 5 * i / 2 - 1;
        EXPECT_TRUE(test::isReddish(image.getPixelAt(x, c.latestTargetY - 10 * i))) << "tick " << i;
    }
    // Nothing red but these points between the labels at the top and the bottom.
    EXPECT_EQ(
        test::countPixels(image, {0, 11, plotSize, 478}, test::isReddish),
        test::countPixels(image, {plotSize - 22, c.latestTargetY - 72, 22, 75}, test::isReddish));
}

INSTANTIATE_TEST_SUITE_P(Margins, PlotSyncTargets, ::testing::ValuesIn(targetCases),
                         [](const auto& info) { return test::caseName(info.param.name); });

TEST(PlotSync, WithALargeMarginTheScaleStaysBesideTheDelays)
{
    // The pre-buffered device chain's 64 ms: mid-height (the bound) is 64 ms below the target,
    // and the scale runs from -70 to -51 ms (y = 250 - 25 k - 1600): "-60 ms" at y = 150,
    // "-70 ms" at y = 400. The band covers the whole upper half.
    test::StartedTracker rig(0.064);
    std::vector<test::ScriptedTick> ticks;
    for (int i = 0; i < 20; ++i)
        ticks.push_back({0.070 - 0.064, 0.070, {}, 0}); // every delay on its bound
    test::writeTicks(rig.tracker, tickPeriod, ticks);
    const juce::Image image = paintOf(rig);
    test::savePlotImage(image, "sync-margin-64ms");
    EXPECT_TRUE(test::sameColour(image.getPixelAt(250, 10), juce::Colour(0xffd3d3d3), 2));
    EXPECT_GT(test::countPixels(image, {10, 141, 40, 9}, test::isDark), 5);
    EXPECT_GT(test::countPixels(image, {10, 391, 40, 9}, test::isDark), 5);
    EXPECT_TRUE(test::isDark(image.getPixelAt(plotSize - 11, 250)) ||
                test::isDark(image.getPixelAt(plotSize - 11, 249)));
}

TEST(PlotSync, AGoneTrackerLeavesAnEmptyPlotThatSaysSo)
{
    auto rig = std::make_unique<test::StartedTracker>(margin);
    test::writeTicks(rig->tracker, tickPeriod, delaysOnTheirTargets(40));
    PlotSync plot(rig->tracker.reference());
    plot.setSize(plotSize, plotSize);
    EXPECT_TRUE(plot.hasTracker());
    rig.reset();
    plot.refresh();
    EXPECT_FALSE(plot.hasTracker());
    EXPECT_EQ(plot.history().targetWrites, 0);
    const juce::Image image = test::renderPlot(plot);
    test::savePlotImage(image, "sync-no-tracker");
    // No points; the note in the middle.
    EXPECT_EQ(test::countPixels(image, {398, 15, 102, 470}, test::isDark), 0);
    EXPECT_GT(test::countPixels(image, {100, 230, 300, 40},
                                [](juce::Colour c) { return test::brightness(c) < 200; }),
              20);
}

TEST(PlotSync, NoReferenceIsAPlotOfNothing)
{
    PlotSync plot(nullptr);
    plot.setSize(plotSize, plotSize);
    plot.refresh();
    EXPECT_FALSE(plot.hasTracker());
    const juce::Image image = test::renderPlot(plot);
    EXPECT_EQ(image.getPixelAt(250, 150), juce::Colours::white);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
