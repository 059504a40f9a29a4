/*
 * Checks the colour map and the painting of a matrix view: a value is clamped to [0, 1] and placed
 * linearly among seven colour stops, with NaN and minus infinity taking the first stop. A 2 x 3
 * view is then painted cell by cell under a black grid, and an empty view must leave the window
 * colour untouched.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "editor/PlotMtrix.h"
#include "support/juce/Snapshots.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

// The seven stops of the colour map, as 8-bit components.
juce::Colour stop(int k)
{
    static const float stops[7][3] = {{0.2081f, 0.1663f, 0.5292f}, {0.0592f, 0.3599f, 0.8684f},
                                      {0.1182f, 0.6141f, 0.8993f}, {0.2166f, 0.7404f, 0.6785f},
                                      {0.4416f, 0.8116f, 0.3499f}, {0.7419f, 0.8734f, 0.1496f},
                                      {0.9932f, 0.9062f, 0.1439f}};
    return juce::Colour::fromFloatRGBA(stops[k][0], stops[k][1], stops[k][2], 1.0f);
}

// Averages each float component, giving the colour halfway between two stops; the one-step
// tolerance in the check absorbs the 8-bit rounding.
juce::Colour mean(juce::Colour a, juce::Colour b)
{
    return juce::Colour::fromFloatRGBA((a.getFloatRed() + b.getFloatRed()) / 2,
                                       (a.getFloatGreen() + b.getFloatGreen()) / 2,
                                       (a.getFloatBlue() + b.getFloatBlue()) / 2, 1.0f);
}

struct ColourCase
{
    std::string name;
    float value;
    juce::Colour expected;
};

class PlotMtrixColours : public ::testing::TestWithParam<ColourCase>
{
};

TEST_P(PlotMtrixColours, ColourFor)
{
    // An empty view is enough here, since colourFor is called without any matrix data.
    PlotMtrix map({});
    const juce::Colour got = map.colourFor(GetParam().value);
    EXPECT_TRUE(test::sameColour(got, GetParam().expected, 1))
        << got.toString() << " for " << GetParam().value;
    EXPECT_EQ(got.getAlpha(), 255);
}

constexpr float inf = std::numeric_limits<float>::infinity();

// The stops sit at multiples of 1/6, so 0.5 gives 0.5 x 6 = 3 and lands on stop 3, 1/6 lands on
// stop 1, and 0.25 gives 1.5, halfway between stops 1 and 2.
INSTANTIATE_TEST_SUITE_P(
    Values, PlotMtrixColours,
    ::testing::Values(ColourCase{"Zero", 0.0f, stop(0)}, ColourCase{"Negative", -0.3f, stop(0)},
                      ColourCase{"MinusInfinity", -inf, stop(0)},
                      ColourCase{"NaN", std::numeric_limits<float>::quiet_NaN(), stop(0)},
                      ColourCase{"Half", 0.5f, stop(3)},
                      ColourCase{"Quarter", 0.25f, mean(stop(1), stop(2))},
                      ColourCase{"OneSixth", 1.0f / 6.0f, stop(1)},
                      ColourCase{"One", 1.0f, stop(6)}, ColourCase{"AboveOne", 7.5f, stop(6)},
                      ColourCase{"Infinity", inf, stop(6)}),
    [](const ::testing::TestParamInfo<ColourCase>& info) { return info.param.name; });

TEST(PlotMtrix, CellsRowByRowFromTheTopWithABlackGrid)
{
    std::vector<float> values{0.0f, 0.5f, 1.0f, 0.25f, -1.0f, 2.0f};
    PlotMtrix map({{2, 3}, values.data()});
    // A 300 x 200 plot holding 2 rows and 3 columns gives 100-pixel cells, so cell (i, j) is
    // centred at (50 + 100 j, 50 + 100 i) and holds values[3 i + j].
    map.setSize(300, 200);
    const juce::Image image = test::renderPlot(map);
    test::savePlotImage(image, "matrix-cells");
    PlotMtrix colours({});
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_TRUE(test::sameColour(image.getPixelAt(50 + 100 * j, 50 + 100 * i),
                                         colours.colourFor(values[size_t(3 * i + j)]), 1))
                << i << ", " << j;
    // Grid lines at every cell boundary, the outer edges included (half a pixel wide there).
    for (const int x : {100, 200})
        EXPECT_TRUE(test::isDark(image.getPixelAt(x, 150)) ||
                    test::isDark(image.getPixelAt(x - 1, 150)));
    // A one-pixel line drawn on a boundary may fall on either pixel beside it, so both are
    // checked.
    EXPECT_TRUE(test::isDark(image.getPixelAt(150, 100)) ||
                test::isDark(image.getPixelAt(150, 99)));
    // Only half of the outer edge's line lies inside the plot, so it darkens the pixel without
    // making it fully dark.
    EXPECT_LT(test::brightness(image.getPixelAt(0, 150)), 120);
}

TEST(PlotMtrix, AnEmptyViewDrawsNothing)
{
    PlotMtrix map({});
    map.setSize(100, 100);
    const juce::Image image = test::renderPlot(map);
    // Every one of the 100 x 100 pixels must keep the window colour.
    EXPECT_EQ(test::countPixels(image, image.getBounds(),
                                [](juce::Colour c) { return c == test::windowColour; }),
              100 * 100);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
