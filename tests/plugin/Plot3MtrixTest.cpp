#include <memory>

#include <gtest/gtest.h>

#include "editor/Plot3Mtrix.h"
#include "support/engine/ScriptedCore.h"
#include "support/juce/Snapshots.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using test::plotSize;

using Rig = test::ReferencedCore;

// The weighted matrix of band b, from the core's own matrices and the weights the noise gives.
void expectWeightedBand(const Plot3Mtrix& plot, const Quor& core, int b)
{
    const Matrix& m = plot.getWeightedMatrix();
    ASSERT_EQ(m.rows, (core.orderIn + 1) * (core.orderIn + 1));
    ASSERT_EQ(m.cols, (core.orderOut + 1) * (core.orderOut + 1));
    for (int64_t i = 0; i < m.rows; ++i)
        for (int64_t j = 0; j < m.cols; ++j)
        {
            const double expected =
                double(core.bandMatrix.view(b, i, j)) * test::scriptedWeight(core, b, int(i));
            EXPECT_NEAR(m.row(i)[j], expected, 1e-5 * std::abs(expected))
                << "band " << b << " (" << i << ", " << j << ")";
        }
}

TEST(Plot3Mtrix, ShowsTheSelectedBandWeightedRowByRow)
{
    Rig rig;
    ASSERT_GT(rig.core->bandCount, 3);
    Plot3Mtrix plot(rig.reference);
    plot.setSize(plotSize, plotSize);
    EXPECT_TRUE(plot.hasCore());
    // The selector starts at band 0 and offers every band.
    EXPECT_EQ(plot.getBandSlider().getValue(), 0.0);
    EXPECT_EQ(plot.getBandSlider().getMaximum(), rig.core->bandCount - 1.0);
    EXPECT_TRUE(plot.getBandSlider().isEnabled());
    expectWeightedBand(plot, *rig.core, 0);

    // A new band shows from the next refresh on.
    plot.getBandSlider().setValue(3.0, juce::sendNotificationSync);
    expectWeightedBand(plot, *rig.core, 0);
    plot.refresh();
    expectWeightedBand(plot, *rig.core, 3);

    // The map covers everything below the 20-pixel selector; each cell in its value's colour.
    EXPECT_EQ(plot.getMap().getBounds(), juce::Rectangle<int>(0, 20, plotSize, plotSize - 20));
    const juce::Image image = test::renderPlot(plot);
    test::savePlotImage(image, "matrix-band-3");
    const Matrix& m = plot.getWeightedMatrix();
    const double cellWidth = double(plotSize) / double(m.cols);
    const double cellHeight = double(plotSize - 20) / double(m.rows);
    for (int64_t i = 0; i < m.rows; ++i)
        for (int64_t j = 0; j < m.cols; ++j)
        {
            const int x = int((j + 0.5) * cellWidth);
            const int y = 20 + int((i + 0.5) * cellHeight);
            EXPECT_TRUE(
                test::sameColour(image.getPixelAt(x, y), plot.getMap().colourFor(m.row(i)[j]), 1))
                << i << ", " << j;
        }
}

TEST(Plot3Mtrix, ABandWhoseWeightsAreAllZeroIsUniformlyTheFirstStop)
{
    Rig rig;
    const int b = 2;
    // Noise 0 at a bin makes the channel unusable in its band: every weight of the band is 0.
    const int channels = 9;
    const int bins = static_cast<int>(rig.core->band.size());
    Matrix noise(channels, bins);
    for (int ch = 0; ch < channels; ++ch)
        for (int j = 0; j < bins; ++j)
            noise.row(ch)[j] = rig.core->band[size_t(j)] == b ? 0.0f : test::scriptedNoise(ch);
    rig.core->setNoise(noise.view());

    Plot3Mtrix plot(rig.reference);
    plot.setSize(plotSize, plotSize);
    plot.getBandSlider().setValue(b, juce::sendNotificationSync);
    plot.refresh();
    const juce::Image image = test::renderPlot(plot);
    const juce::Colour first = plot.getMap().colourFor(0.0f);
    for (int64_t i = 0; i < 9; ++i)
        for (int64_t j = 0; j < 9; ++j)
            EXPECT_TRUE(test::sameColour(image.getPixelAt(int(27 + 55.5 * j), int(46 + 53.3 * i)),
                                         first, 1));
}

TEST(Plot3Mtrix, ACoreOfOneBandLeavesNothingToChoose)
{
    Rig rig(1, 1);
    ASSERT_EQ(rig.core->bandCount, 1);
    Plot3Mtrix plot(rig.reference);
    juce::Slider& slider = plot.getBandSlider();
    EXPECT_LT(slider.getMinimum(), slider.getMaximum());
    EXPECT_EQ(slider.getValue(), 0.0);
    EXPECT_FALSE(slider.isEnabled());
    // Even a value typed in past the range reads band 0.
    slider.setValue(1.0, juce::sendNotificationSync);
    plot.refresh();
    expectWeightedBand(plot, *rig.core, 0);
}

TEST(Plot3Mtrix, FollowsTheCoreThatReplacesItsCoreAndSaysWhenThereIsNone)
{
    Rig rig(2, 60);
    Plot3Mtrix plot(rig.reference);
    plot.setSize(plotSize, plotSize);

    // A restart at another rate builds a core of other bands and order.
    auto other = test::scriptedCore(3, 120, 7);
    rig.reference->set(other.get());
    plot.getBandSlider().setValue(5.0, juce::sendNotificationSync);
    plot.refresh();
    EXPECT_EQ(plot.getBandSlider().getMaximum(), other->bandCount - 1.0);
    expectWeightedBand(plot, *other, 5);

    rig.reference->set(nullptr);
    other.reset();
    plot.refresh();
    EXPECT_FALSE(plot.hasCore());
    EXPECT_FALSE(plot.getMap().isVisible());
    const juce::Image image = test::renderPlot(plot);
    test::savePlotImage(image, "matrix-no-core");
    EXPECT_GT(test::countPixels(image, {100, 230, 300, 40},
                                [](juce::Colour c) { return test::brightness(c) < 150; }),
              20);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
