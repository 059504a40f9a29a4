#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "editor/PlotIRmag.h"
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

// The envelope as its definition reads, in double precision: every bin below the first bin of
// band `selected` carries, in row (j, k), its band's matrix element scaled by the band's weight of
// channel j (rows below the band's usable channel count, columns from 4 on); each row's
// unscaled inverse transform of that real spectrum (n x the inverse DFT) is
// x[t] = X[0] + X[n/2] (-1)^t + 2 sum_{0<k<n/2} X[k] cos(2 pi k t / n); the envelope is the root
// of the summed squares over the rows.
std::vector<double> referenceEnvelope(const Quor& core, int selected, int n)
{
    const int inputs = (core.orderIn + 1) * (core.orderIn + 1);
    const int outputs = (core.orderOut + 1) * (core.orderOut + 1);
    const int bins = core.bandStart[size_t(selected)];
    std::vector<double> squares(size_t(n), 0.0);
    std::vector<double> spectrum(size_t(n / 2 + 1));
    for (int j = 0; j < inputs; ++j)
        for (int k = 4; k < outputs; ++k)
        {
            std::fill(spectrum.begin(), spectrum.end(), 0.0);
            for (int i = 0; i < bins; ++i)
            {
                const int u = core.band[size_t(i)];
                const int m = (core.bandOrder[size_t(u)] + 1) * (core.bandOrder[size_t(u)] + 1);
                if (j < m)
                    spectrum[size_t(i)] =
                        double(core.noiseWeights.row(u)[j]) * core.bandMatrix.view(u, j, k);
            }
            for (int t = 0; t < n; ++t)
            {
                double x = spectrum[0] + spectrum[size_t(n / 2)] * (t % 2 == 0 ? 1.0 : -1.0);
                for (int i = 1; i < n / 2; ++i)
                    x += 2.0 * spectrum[size_t(i)] *
                         std::cos(2.0 * std::numbers::pi * double(int64_t{i} * t % n) / n);
                squares[size_t(t)] += x * x;
            }
        }
    for (double& s : squares)
        s = std::sqrt(s);
    return squares;
}

void expectEnvelope(const std::vector<double>& got, const std::vector<double>& expected)
{
    ASSERT_EQ(got.size(), expected.size());
    const double peak = *std::max_element(expected.begin(), expected.end());
    for (size_t t = 0; t < got.size(); ++t)
        EXPECT_NEAR(got[t], expected[t], 2e-5 * peak) << "t = " << t;
}

TEST(PlotIRmag, TransformLengthIsTheSmallestPowerOfTwoNotBelowTwiceTheBinsLessTwo)
{
    struct Case
    {
        int bins;
        int n;
    };
    for (const Case c :
         {Case{1, 1}, Case{2, 2}, Case{3, 4}, Case{9, 16}, Case{10, 32}, Case{17, 32}, Case{18, 64},
          Case{213, 512}, Case{426, 1024}, Case{427, 1024}, Case{513, 1024}, Case{514, 2048}})
        EXPECT_EQ(PlotIRmag::transformSize(c.bins), c.n) << c.bins << " bins";
}

TEST(PlotIRmag, EnvelopeOfTheBandsBelowTheSelectedOne)
{
    for (const int order : {1, 2, 3})
    {
        Rig rig(order, 40);
        PlotIRmag plot(rig.reference);
        ASSERT_EQ(plot.transformLength(), 128);
        const int bands = rig.core->bandCount;
        // The selector starts at the last band.
        EXPECT_EQ(plot.getBandSlider().getValue(), bands - 1.0);
        for (const int selected : {1, bands / 2, bands - 1})
        {
            SCOPED_TRACE(::testing::Message() << "order " << order << ", band " << selected);
            expectEnvelope(plot.envelope(selected), referenceEnvelope(*rig.core, selected, 128));
        }
        // Order 1 has no channels from 4 on: nothing rings.
        const std::vector<double> last = plot.envelope(bands - 1);
        EXPECT_EQ(*std::max_element(last.begin(), last.end()) > 0.0, order > 1);
    }
}

TEST(PlotIRmag, ABandOfOrderZeroContributesOnlyItsFirstRow)
{
    Rig rig(2, 40);
    rig.core->bandOrder[2] = 0;
    PlotIRmag plot(rig.reference);
    plot.refresh();
    expectEnvelope(plot.envelope(4), referenceEnvelope(*rig.core, 4, 128));

    // The same with the band's rows from 1 on made zero.
    Rig cleared(2, 40);
    cleared.core->bandOrder[2] = 0;
    for (int j = 1; j < 9; ++j)
        for (int k = 0; k < 9; ++k)
            cleared.core->bandMatrix.view(2, j, k) = 0.0f;
    PlotIRmag other(cleared.reference);
    expectEnvelope(plot.envelope(4), other.envelope(4));
}

TEST(PlotIRmag, BandZeroDrawsNothingTheLastBandTheWholeEnvelope)
{
    Rig rig(2, 40);
    PlotIRmag plot(rig.reference);
    plot.setSize(plotSize, plotSize);

    plot.getBandSlider().setValue(0.0, juce::sendNotificationSync);
    const std::vector<double> none = plot.envelope(0);
    EXPECT_EQ(*std::max_element(none.begin(), none.end()), 0.0);
    const juce::Image empty = test::renderPlot(plot);
    EXPECT_EQ(test::countPixels(empty, {0, 20, plotSize, plotSize - 20},
                                [](juce::Colour c) { return c == test::windowColour; }),
              plotSize * (plotSize - 20));

    plot.getBandSlider().setValue(rig.core->bandCount - 1.0, juce::sendNotificationSync);
    const juce::Image image = test::renderPlot(plot);
    test::savePlotImage(image, "irmag-last-band");
    const std::vector<double> env = plot.envelope(rig.core->bandCount - 1);
    const double peak = *std::max_element(env.begin(), env.end());
    // The area's top at x = t W / n lies at H (1 - env[t] / peak), white above, dark grey below
    // (beside a vertex the edge runs to its neighbours).
    for (int t = 3; t < 127; t += 5)
    {
        const int x = int(std::lround(t * plotSize / 128.0));
        double highest = plotSize;
        double lowest = 0.0;
        for (int s = t - 1; s <= t + 1; ++s)
        {
            const double top = plotSize * (1.0 - env[size_t(s)] / peak);
            highest = std::min(highest, top);
            lowest = std::max(lowest, top);
        }
        if (highest > 6.0)
        {
            EXPECT_EQ(image.getPixelAt(x, int(highest) - 5), juce::Colours::white) << "t = " << t;
        }
        if (lowest < plotSize - 6.0)
        {
            EXPECT_TRUE(
                test::sameColour(image.getPixelAt(x, int(lowest) + 5), juce::Colour(0xff555555), 2))
                << "t = " << t;
        }
    }
}

TEST(PlotIRmag, RefusesACoreTooShortForATransform)
{
    // 9 bins need a 16-point transform, below the shortest the transforms take.
    Rig rig(1, 9);
    PlotIRmag plot(rig.reference);
    plot.setSize(plotSize, plotSize);
    EXPECT_TRUE(plot.hasCore());
    EXPECT_EQ(plot.transformLength(), 16);
    EXPECT_TRUE(plot.envelope(rig.core->bandCount - 1).empty());
    const juce::Image image = test::renderPlot(plot);
    test::savePlotImage(image, "irmag-too-few-bins");
    EXPECT_GT(test::countPixels(image, {50, 220, 400, 60},
                                [](juce::Colour c) { return test::brightness(c) < 150; }),
              20);
}

TEST(PlotIRmag, ACoreOfOneBandLeavesNothingToChoose)
{
    // (A single band has a single bin, too short for a transform as well.)
    Rig rig(1, 1);
    ASSERT_EQ(rig.core->bandCount, 1);
    PlotIRmag plot(rig.reference);
    EXPECT_LT(plot.getBandSlider().getMinimum(), plot.getBandSlider().getMaximum());
    EXPECT_FALSE(plot.getBandSlider().isEnabled());
    EXPECT_TRUE(plot.envelope(0).empty());
}

TEST(PlotIRmag, FollowsTheCoreThatReplacesItsCoreAndSaysWhenThereIsNone)
{
    Rig rig(2, 40);
    PlotIRmag plot(rig.reference);
    plot.setSize(plotSize, plotSize);
    auto other = test::scriptedCore(2, 100, 5);
    rig.reference->set(other.get());
    plot.refresh();
    EXPECT_EQ(plot.transformLength(), 256);
    EXPECT_EQ(plot.getBandSlider().getValue(), other->bandCount - 1.0);
    expectEnvelope(plot.envelope(6), referenceEnvelope(*other, 6, 256));

    rig.reference->set(nullptr);
    other.reset();
    plot.refresh();
    EXPECT_FALSE(plot.hasCore());
    EXPECT_TRUE(plot.envelope(3).empty());
    const juce::Image image = test::renderPlot(plot);
    EXPECT_GT(test::countPixels(image, {100, 230, 300, 40},
                                [](juce::Colour c) { return test::brightness(c) < 150; }),
              20);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
