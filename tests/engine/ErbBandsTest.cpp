#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/ErbBands.h"
#include "support/CaseName.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

// Frequency at ERB-rate e: the inverse of the ERB-rate formula, used as an
// independent way to place band edges.
double frequencyAtErbNumber(double e)
{
    return (std::pow(10.0, e / 21.4) - 1.0) / 0.00437;
}

TEST(ErbScale, TextbookValues)
{
    // ERB(1 kHz) = 24.7 * (4.37 + 1) Hz, and the ERB-rate of 1 kHz is 21.4 log10(5.37).
    EXPECT_NEAR(erbBandwidth(1000.0), 132.639, 1e-9);
    EXPECT_NEAR(erbBandwidth(0.0), 24.7, 1e-12);
    EXPECT_NEAR(erbNumber(1000.0), 15.62145, 1e-5);
    EXPECT_EQ(erbNumber(0.0), 0.0);
}

TEST(ErbScale, RateIsTheIntegralOfOneOverBandwidth)
{
    // The ERB-rate scale counts bandwidths: d(rate)/df = 1/ERB(f), up to the
    // rounding of the published constants (well under one percent).
    for (double f : {20.0, 100.0, 440.0, 1000.0, 5000.0, 12000.0, 20000.0})
    {
        const double h = 1e-3 * (f + 1.0);
        const double slope = (erbNumber(f + h) - erbNumber(f - h)) / (2.0 * h);
        EXPECT_NEAR(slope * erbBandwidth(f), 1.0, 0.005) << f;
    }
}

struct MapCase
{
    int count;
    double binHz;
    double scale;
};

class ErbBandMapCases : public ::testing::TestWithParam<MapCase>
{
};

TEST_P(ErbBandMapCases, BandsAreTheBinsBetweenHalfIntegerErbNumbers)
{
    const MapCase c = GetParam();
    const std::vector<int> band = erbBandMap(c.count, c.binHz, c.scale);
    ASSERT_EQ(band.size(), static_cast<size_t>(c.count));
    ASSERT_EQ(band[0], 0);

    // Rounded ERB number k covers [k - 1/2, k + 1/2) on the (scaled) ERB-rate
    // scale; two bins share a band exactly when they fall into the same interval.
    auto rateIndex = [&](int i)
    {
        const double f = i * c.binHz;
        double k = 0.0;
        while (frequencyAtErbNumber((k + 0.5) / c.scale) <= f)
            k += 1.0;
        return k;
    };
    for (int i = 1; i < c.count; ++i)
    {
        const int step = band[i] - band[i - 1];
        const bool sameInterval = rateIndex(i) == rateIndex(i - 1);
        ASSERT_EQ(step, sameInterval ? 0 : 1) << "bin " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ErbBandMapCases,
                         ::testing::Values(MapCase{426, 46.875, 1.0}, MapCase{513, 46.875, 1.0},
                                           MapCase{200, 21.533203125, 1.0},
                                           MapCase{300, 93.75, 2.0}, MapCase{257, 172.265625, 0.5},
                                           MapCase{2, 46.875, 1.0}),
                         [](const auto& info)
                         {
                             return test::caseName("bins", info.param.count, "binHz",
                                                   info.param.binHz, "scale", info.param.scale);
                         });

TEST(ErbBandMap, FortyOneBandsBelowTwentyKilohertzAtFortyEightKilohertz)
{
    // 1024-point frames at 48 kHz: the 426 bins below 20 kHz.
    const std::vector<int> band = erbBandMap(426, 46.875, 1.0);
    ASSERT_EQ(band.size(), 426u);
    EXPECT_EQ(band.back() + 1, 41);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(band[i], i);
    EXPECT_EQ(band[5], 5);
    EXPECT_EQ(band[6], 5);
    EXPECT_EQ(band[7], 6);

    std::vector<int> size(41, 0);
    for (int b : band)
        ++size[b];
    EXPECT_EQ(size[39], 43);
    EXPECT_EQ(size[40], 6);
}

TEST(ErbBandMap, DegenerateLayouts)
{
    EXPECT_TRUE(erbBandMap(0, 46.875, 1.0).empty());
    EXPECT_TRUE(erbBandMap(-4, 46.875, 1.0).empty());
    EXPECT_EQ(erbBandMap(1, 46.875, 1.0), std::vector<int>{0});
    EXPECT_EQ(erbBandMap(5, 0.0, 1.0), std::vector<int>(5, 0));
    EXPECT_EQ(erbBandMap(5, 46.875, 0.0), std::vector<int>(5, 0));
}

TEST(ErbBandMap, FrequenciesBelowTheScaleStayOrdered)
{
    // Negative steps run past the pole of the ERB-rate formula (-228.8 Hz), where
    // the rate is undefined; every such bin gets a band of its own and the
    // numbering stays gap-free.
    const std::vector<int> band = erbBandMap(8, -100.0, 1.0);
    ASSERT_EQ(band.size(), 8u);
    for (size_t i = 1; i < band.size(); ++i)
    {
        const int step = band[i] - band[i - 1];
        EXPECT_TRUE(step == 0 || step == 1) << i;
    }
    EXPECT_EQ(band[7] - band[6], 1);
}

struct Weights
{
    std::vector<int> band, neighbour;
    std::vector<float> own, other;
};

Weights byBinCount(int count, double binHz, double scale)
{
    Weights w;
    erbBandWeights(count, binHz, scale, w.band, w.neighbour, w.own, w.other);
    return w;
}

Weights continuous(int count, double binHz, double scale)
{
    Weights w;
    erbBandWeightsContinuous(count, binHz, scale, w.band, w.neighbour, w.own, w.other);
    return w;
}

TEST(ErbBandWeights, RaisedCosineInsideEachBand)
{
    const Weights w = byBinCount(426, 46.875, 1.0);
    ASSERT_EQ(w.band, erbBandMap(426, 46.875, 1.0));
    ASSERT_EQ(w.neighbour.size(), 426u);
    ASSERT_EQ(w.own.size(), 426u);
    ASSERT_EQ(w.other.size(), 426u);
    const int bands = w.band.back() + 1;

    int first = 0;
    for (int b = 0; b < bands; ++b)
    {
        int end = first;
        while (end < 426 && w.band[end] == b)
            ++end;
        const int size = end - first;
        for (int j = first; j < end; ++j)
        {
            // Distance of the bin's centre from the band's centre, in band widths.
            const double g = (j - first + 0.5) / size - 0.5;
            const int side = g > 0 ? b + 1 : b - 1;
            if (size == 1 || side < 0 || side >= bands)
            {
                EXPECT_EQ(w.neighbour[j], 0) << j;
                EXPECT_EQ(w.own[j], 1.0f) << j;
                EXPECT_EQ(w.other[j], 0.0f) << j;
                continue;
            }
            EXPECT_EQ(w.neighbour[j], side) << j;
            EXPECT_NEAR(w.own[j], 0.5 * (1.0 + std::cos(std::numbers::pi * g)), 1e-6) << j;
            EXPECT_EQ(w.own[j] + w.other[j], 1.0f) << j;
            EXPECT_GE(w.own[j], 0.5f) << j;
            // Inside the band range, bins placed symmetrically about the centre
            // weigh the same.
            if (b > 0 && b < bands - 1)
            {
                EXPECT_NEAR(w.own[j], w.own[end - 1 - (j - first)], 1e-6) << j;
            }
        }
        first = end;
    }
}

TEST(ErbBandWeights, TwoBinBandFadesOutwards)
{
    const Weights w = byBinCount(426, 46.875, 1.0);
    // Band 5 holds bins 5 and 6; bins 0 to 4 are bands of one bin.
    for (int j = 0; j < 5; ++j)
    {
        EXPECT_EQ(w.neighbour[j], 0);
        EXPECT_EQ(w.own[j], 1.0f);
        EXPECT_EQ(w.other[j], 0.0f);
    }
    const float quarter = 0.5f * (1.0f + std::sqrt(0.5f)); // (cos(pi/4) + 1) / 2
    EXPECT_EQ(w.neighbour[5], 4);
    EXPECT_NEAR(w.own[5], quarter, 1e-6);
    EXPECT_NEAR(w.own[5], 0.8536f, 1e-4);
    EXPECT_EQ(w.neighbour[6], 6);
    EXPECT_NEAR(w.own[6], quarter, 1e-6);
}

TEST(ErbBandWeights, OutermostHalvesKeepTheirOwnBand)
{
    // Quarter-ERB bands of 25 Hz bins: the first band has three bins. Its lower
    // half and the upper half of the last band have no neighbour to fade into.
    const Weights w = byBinCount(60, 25.0, 0.25);
    const int bands = w.band.back() + 1;
    ASSERT_GT(bands, 2);
    int lastStart = 59;
    while (w.band[lastStart - 1] == bands - 1)
        --lastStart;
    int firstEnd = 0;
    while (w.band[firstEnd] == 0)
        ++firstEnd;
    ASSERT_GE(firstEnd, 2);
    ASSERT_LE(lastStart, 58);
    auto expectAlone = [&](int j)
    {
        EXPECT_EQ(w.neighbour[j], 0) << j;
        EXPECT_EQ(w.own[j], 1.0f) << j;
        EXPECT_EQ(w.other[j], 0.0f) << j;
    };
    // The centre bin of an odd-sized band (g = 0) counts as the lower half.
    for (int j = 0; j < firstEnd; ++j)
    {
        if (2 * j + 1 <= firstEnd)
            expectAlone(j);
        else
            EXPECT_EQ(w.neighbour[j], 1) << j;
    }
    for (int j = lastStart; j < 60; ++j)
    {
        if (2 * (j - lastStart) + 1 > 60 - lastStart)
            expectAlone(j);
        else
            EXPECT_EQ(w.neighbour[j], bands - 2) << j;
    }
}

TEST(ErbBandWeights, EmptyLayoutEmptiesEveryOutput)
{
    Weights w = byBinCount(3, 46.875, 1.0);
    erbBandWeights(0, 46.875, 1.0, w.band, w.neighbour, w.own, w.other);
    EXPECT_TRUE(w.band.empty());
    EXPECT_TRUE(w.neighbour.empty());
    EXPECT_TRUE(w.own.empty());
    EXPECT_TRUE(w.other.empty());
    erbBandWeightsContinuous(-1, 46.875, 1.0, w.band, w.neighbour, w.own, w.other);
    EXPECT_TRUE(w.band.empty());
    EXPECT_TRUE(w.own.empty());
}

TEST(ErbBandWeightsContinuous, FadeFollowsTheFractionalErbNumber)
{
    const double binHz = 46.875;
    const Weights w = continuous(513, binHz, 1.0);
    ASSERT_EQ(w.band, erbBandMap(513, binHz, 1.0));
    const int bands = w.band.back() + 1;
    for (int j = 0; j < 513; ++j)
    {
        const double e = erbNumber(j * binHz);
        const double offset = e - std::round(e); // no ERB number here is a half-integer
        const int side = offset >= 0 ? w.band[j] + 1 : w.band[j] - 1;
        if (side < 0 || side >= bands)
        {
            EXPECT_EQ(w.neighbour[j], 0) << j;
            EXPECT_EQ(w.own[j], 1.0f) << j;
            EXPECT_EQ(w.other[j], 0.0f) << j;
            continue;
        }
        EXPECT_EQ(w.neighbour[j], side) << j;
        EXPECT_NEAR(w.own[j], 0.5 * (1.0 + std::cos(std::numbers::pi * offset)), 1e-6) << j;
        EXPECT_NEAR(w.own[j] + w.other[j], 1.0f, 1e-6) << j;
    }
    // Bin 0 sits exactly on ERB number 0: fully its own, and "above" the centre,
    // so it would fade into band 1.
    EXPECT_EQ(w.own[0], 1.0f);
    EXPECT_EQ(w.neighbour[0], 1);
}

TEST(ErbBandWeightsContinuous, UndefinedRatesGetNoNeighbour)
{
    const Weights w = continuous(8, -100.0, 1.0);
    for (int j = 0; j < 8; ++j)
    {
        EXPECT_TRUE(std::isfinite(w.own[j])) << j;
        EXPECT_TRUE(std::isfinite(w.other[j])) << j;
    }
    EXPECT_EQ(w.own[7], 1.0f);
    EXPECT_EQ(w.neighbour[7], 0);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
