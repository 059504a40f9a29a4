#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "editor/PlotBufferFill.h"
#include "support/engine/ScriptedTrackerHistory.h"
#include "support/juce/Snapshots.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using test::plotSize;

// 500 x 500: the baseline at y = 490; a full ring reaches 250 pixels above it.
constexpr int baseline = 490;

juce::Image paintOf(BufferTracker& tracker)
{
    return test::paintedPlot<PlotBufferFill>(tracker.reference());
}

std::vector<test::ScriptedTick> fills(int count, int64_t frames)
{
    return std::vector<test::ScriptedTick>(static_cast<size_t>(count), {0.0, 0.0, {}, frames});
}

// The area's pixels; the rasteriser leaves the rightmost column a shade above black.
bool isBlack(juce::Colour c)
{
    return test::brightness(c) < 8;
}

bool isWhite(juce::Colour c)
{
    return c == juce::Colours::white;
}

TEST(PlotBufferFill, WhiteUntilTheTrackerHasARing)
{
    // Not started: no format and no ring, so nothing to scale the fill by (the channel count is
    // still 0); a history written meanwhile is not drawn.
    BufferTracker tracker(0.1f);
    test::writeTicks(tracker, 0.01, fills(50, 1000));
    ASSERT_EQ(tracker.in.nch, 0);
    const juce::Image image = paintOf(tracker);
    EXPECT_EQ(test::countPixels(image, image.getBounds(), isWhite), plotSize * plotSize);
}

TEST(PlotBufferFill, EachTickOnePixelNewestAtTheRightFullRingAtHalfHeight)
{
    struct Case
    {
        int ticks;
        double ofRing; // the fill as a fraction of the ring
        int left;      // the area's left edge
        int top;       // its top
    };
    for (const Case c : {Case{100, 0.5, 400, baseline - 125}, Case{37, 1.0, 463, baseline - 250},
                         Case{1100, 0.25, 0, baseline - 62}})
    {
        SCOPED_TRACE(c.ticks);
        test::StartedTracker rig;
        const int64_t ring = rig.tracker.ringFrames();
        ASSERT_EQ(ring, 19200); // 0.4 s at 48 kHz
        test::writeTicks(rig.tracker, 0.01, fills(c.ticks, static_cast<int64_t>(c.ofRing * ring)));
        const juce::Image image = paintOf(rig.tracker);
        if (c.ticks == 100)
            test::savePlotImage(image, "buffer-100-ticks-half-full");
        EXPECT_TRUE(isBlack(image.getPixelAt(c.left, baseline - 1)));
        EXPECT_TRUE(isBlack(image.getPixelAt(plotSize - 1, c.top + 1)));
        EXPECT_TRUE(isBlack(image.getPixelAt(c.left, c.top + 1)));
        EXPECT_TRUE(isWhite(image.getPixelAt(plotSize - 1, c.top - 2)));
        EXPECT_TRUE(isWhite(image.getPixelAt(plotSize - 1, baseline)));
        if (c.left > 0)
        {
            EXPECT_TRUE(isWhite(image.getPixelAt(c.left - 1, baseline - 1)));
        }
    }
}

TEST(PlotBufferFill, LevelsFarOutsideTheRingStayInThePicture)
{
    // An overflow (far above the ring) and an underrun (below zero) fill to the top and down to
    // the bottom edge.
    test::StartedTracker rig;
    std::vector<test::ScriptedTick> ticks = fills(10, std::numeric_limits<int64_t>::max() / 2);
    const std::vector<test::ScriptedTick> low = fills(10, -4000000000000LL);
    ticks.insert(ticks.begin(), low.begin(), low.end());
    test::writeTicks(rig.tracker, 0.01, ticks);
    const juce::Image image = paintOf(rig.tracker);
    EXPECT_TRUE(isBlack(image.getPixelAt(495, 0)));
    EXPECT_TRUE(isBlack(image.getPixelAt(485, plotSize - 1)));
    EXPECT_TRUE(isWhite(image.getPixelAt(485, 400)));
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
