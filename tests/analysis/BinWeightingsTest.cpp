#include <cmath>
#include <complex>
#include <numbers>
#include <string>

#include <gtest/gtest.h>

#include "analysis/BinWeightings.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

constexpr double pi = std::numbers::pi;

double decibels(double magnitude)
{
    return 20.0 * std::log10(magnitude);
}

// IEC 61672-1, table of A-weightings at the exact frequencies 1000 * 10^(n / 10) Hz, rounded to
// 0.1 dB by the standard.
struct TableRow
{
    int n;
    double db;
};

class AWeightingTable : public ::testing::TestWithParam<TableRow>
{
};

TEST_P(AWeightingTable, MatchesTheStandard)
{
    const double f = 1000.0 * std::pow(10.0, GetParam().n / 10.0);
    EXPECT_NEAR(decibels(aWeighting(static_cast<float>(f))), GetParam().db, 0.05) << f << " Hz";
}

INSTANTIATE_TEST_SUITE_P(Iec61672, AWeightingTable,
                         ::testing::Values(TableRow{-17, -50.5}, TableRow{-10, -19.1},
                                           TableRow{3, 1.2}, TableRow{10, -2.5},
                                           TableRow{13, -9.3}),
                         [](const auto& info)
                         {
                             const double f = 1000.0 * std::pow(10.0, info.param.n / 10.0);
                             return std::to_string(static_cast<int>(std::lround(f))) + "Hz";
                         });

TEST(AWeighting, IsOneAtOneKilohertzAndZeroAtDc)
{
    EXPECT_NEAR(aWeighting(1000.0f), 1.0f, 1e-4f);
    EXPECT_EQ(aWeighting(0.0f), 0.0f);
    // The curve's peak lies between 2 and 3 kHz, a little above 1.
    float peak = 0.0f;
    float peakHz = 0.0f;
    for (float f = 100.0f; f < 20000.0f; f += 10.0f)
        if (aWeighting(f) > peak)
        {
            peak = aWeighting(f);
            peakHz = f;
        }
    EXPECT_GT(peakHz, 2000.0f);
    EXPECT_LT(peakHz, 3000.0f);
    EXPECT_NEAR(decibels(peak), 1.27, 0.05);
}

TEST(AWeighting, WeightsFollowTheCurveBinByBin)
{
    const ArrayBuffer<1> w = aWeightingWeights(46.875f, 513);
    ASSERT_EQ(w.view.extents[0], 513);
    EXPECT_EQ(w.view(0), 0.0f); // the DC bin never counts
    for (int i = 0; i < 513; ++i)
        EXPECT_EQ(w.view(i), aWeighting(static_cast<float>(i) * 46.875f)) << i;
    EXPECT_EQ(aWeightingWeights(46.875f, 0).view.extents[0], 0);
}

TEST(BinWeights, FlatWeightsAreOne)
{
    const ArrayBuffer<1> w = flatWeights(513);
    ASSERT_EQ(w.view.extents[0], 513);
    for (int i = 0; i < 513; ++i)
        EXPECT_EQ(w.view(i), 1.0f);
}

// |H(e^{j omega})| of a second-order Butterworth filter designed with the matched z-transform:
// poles e^{wc e^{j (pi -+ pi / 4)}}, a double zero at z = -1 (low-pass) or z = +1 (high-pass),
// unity gain at 0 Hz or at the Nyquist frequency. Written out here from the textbook design.
double matchedButterworth(double omega, double cutoff, bool highPass)
{
    const std::complex<double> p =
        std::exp(cutoff * std::complex<double>(-1.0, 1.0) / std::sqrt(2.0));
    const auto response = [&](std::complex<double> z)
    {
        const std::complex<double> zero = highPass ? 1.0 : -1.0;
        return (z - zero) * (z - zero) / ((z - p) * (z - std::conj(p)));
    };
    const std::complex<double> at = std::polar(1.0, omega);
    return std::abs(response(at)) / std::abs(response(highPass ? -1.0 : 1.0));
}

// The bands on their 40 kHz design grid, bin by bin, against the design written out above: the
// filters on the unit circle up to 20 kHz, the grid's Nyquist frequency, and their value there
// for every bin above.
double expectedBand(double hz, int type)
{
    const double omega = std::min(hz, 20000.0) * pi / 20000.0;
    const double low = pi / 25.0, high = pi / 5.0;
    switch (type)
    {
    case lowBand:
        return matchedButterworth(omega, low, false);
    case middleBand:
        return matchedButterworth(omega, low, true) * matchedButterworth(omega, high, false);
    case highBand:
        return matchedButterworth(omega, high, true);
    default:
        return 1.0;
    }
}

TEST(BandWeights, FollowTheMatchedButterworthDesignUpToNyquist)
{
    for (const float binHz : {46.875f, 93.75f, 10.0f})
        for (int type = 0; type < 4; ++type)
        {
            const int count = binHz == 10.0f ? 2401 : 513;
            const ArrayBuffer<1> w = bandWeights(binHz, count, type);
            ASSERT_EQ(w.view.extents[0], count);
            for (int i = 0; i < count; ++i)
                ASSERT_NEAR(w.view(i), expectedBand(static_cast<double>(i) * binHz, type), 1e-6)
                    << "type " << type << ", " << i * binHz << " Hz";
        }
}

TEST(BandWeights, ShapesOfTheThreeBands)
{
    // On a 10 Hz grid of bins: 800 Hz is bin 80, 4000 Hz bin 400.
    const ArrayBuffer<1> low = bandWeights(10.0f, 2001, lowBand);
    const ArrayBuffer<1> middle = bandWeights(10.0f, 2001, middleBand);
    const ArrayBuffer<1> high = bandWeights(10.0f, 2001, highBand);
    EXPECT_NEAR(low.view(0), 1.0f, 1e-6f);
    EXPECT_NEAR(middle.view(0), 0.0f, 1e-6f);
    EXPECT_NEAR(high.view(0), 0.0f, 1e-6f);
    // The matched z-transform moves the -3 dB points a little off 1/sqrt(2) = 0.7071.
    EXPECT_NEAR(low.view(80), 0.7052f, 1e-4f);
    EXPECT_NEAR(high.view(400), 0.7082f, 1e-4f);
    int peakBin = 0;
    for (int i = 0; i < 2001; ++i)
        if (middle.view(i) > middle.view(peakBin))
            peakBin = i;
    EXPECT_NEAR(middle.view(peakBin), 0.9494f, 1e-4f);
    EXPECT_NEAR(peakBin * 10.0, 1717.0, 15.0);
    // With bins of 46.875 Hz, 800 Hz lies at bin 17.07: the band edge does not move with the rate.
    const ArrayBuffer<1> atRate = bandWeights(46.875f, 513, lowBand);
    EXPECT_GT(atRate.view(17), 0.7052f);
    EXPECT_LT(atRate.view(18), 0.7052f);
    // Any other type weighs every bin 1, as the flat map does.
    const ArrayBuffer<1> other = bandWeights(46.875f, 513, 3);
    for (int i = 0; i < 513; ++i)
        EXPECT_EQ(other.view(i), 1.0f);
}

// The three bands split the power of every bin between them: the sum of their squares stays
// within 7 % of 1 (second-order Butterworth low- and high-passes of one cutoff are power
// complementary; the two crossovers and the matched z-transform leave the rest).
TEST(BandWeights, BandsSplitThePowerOfEveryBin)
{
    for (const float binHz : {46.875f, 93.75f})
    {
        const ArrayBuffer<1> low = bandWeights(binHz, 513, lowBand);
        const ArrayBuffer<1> middle = bandWeights(binHz, 513, middleBand);
        const ArrayBuffer<1> high = bandWeights(binHz, 513, highBand);
        for (int i = 0; i < 513; ++i)
        {
            const float sum = low.view(i) * low.view(i) + middle.view(i) * middle.view(i) +
                              high.view(i) * high.view(i);
            EXPECT_GT(sum, 0.93f) << i * binHz << " Hz";
            EXPECT_LT(sum, 1.001f) << i * binHz << " Hz";
        }
    }
}

// Bins above 20 kHz, the design grid's Nyquist frequency, keep the band's value there: a 96 kHz
// source's 40 kHz bin is no low-frequency bin.
TEST(BandWeights, BinsAboveTheDesignGridKeepTheBandShape)
{
    const float binHz = 96000.0f / 1024.0f;
    const ArrayBuffer<1> low = bandWeights(binHz, 513, lowBand);
    const ArrayBuffer<1> middle = bandWeights(binHz, 513, middleBand);
    const ArrayBuffer<1> high = bandWeights(binHz, 513, highBand);
    for (int i = 214; i < 513; ++i) // 20 062 Hz and up
    {
        EXPECT_LT(low.view(i), 1e-6f) << i * binHz << " Hz";
        EXPECT_LT(middle.view(i), 1e-6f) << i * binHz << " Hz";
        EXPECT_NEAR(high.view(i), 1.0f, 1e-6f) << i * binHz << " Hz";
    }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
