/*
 * Checks estimateQuantisationStep, which, given a StepEstimator, finds the spacing of a grid that
 * the sample values lie on. The grids are integer multiples of a step, which may be scaled by a
 * gain and shifted by an offset, and the expected result is that scaled step. When the values give
 * no spacing to compare, such as constant, two-valued, evenly spaced or empty input, the result is
 * 0. A two-span overload takes the samples in two parts and can report a second value through a
 * pointer. Non-finite samples must not upset the estimate, and random noise must give either 0 or
 * a finite positive step.
 */
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/metadata/StepEstimator.h"
#include "support/CaseName.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

// 2048 integer multiples of q whose gaps are q, 2q and 3q in turn.
std::vector<float> mixedGapGrid(double q, double offset = 0.0, unsigned seed = 1)
{
    // Seed 1 steps k through gaps 1, 2, 3 in turn (k = 0, 1, 3, 6, 7, 9, ...). Any other seed
    // draws each gap at random from 1 to 3. Each value is formed in double and only then rounded
    // to float.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> gap(1, 3);
    std::vector<float> values;
    long k = 0;
    for (int i = 0; i < 2048; ++i)
    {
        values.push_back(static_cast<float>(offset + q * static_cast<double>(k)));
        k += seed == 1 ? 1 + i % 3 : gap(rng);
    }
    return values;
}

TEST(StepEstimator, NoGridGivesZero)
{
    StepEstimator est(1024);
    // Every value equal: there is no gap at all.
    const std::vector<float> same(2048, 0.25f);
    EXPECT_EQ(estimateQuantisationStep(est, same), 0.0);

    std::vector<float> two(2048, 1.0f);
    // Only two distinct values give a single gap, so no step can be told apart from it.
    two[7] = 3.0f;
    EXPECT_EQ(estimateQuantisationStep(est, two), 0.0);

    // Every grid point between the extremes: one distinct gap, nothing to compare.
    std::vector<float> dense;
    for (int i = 0; i < 2048; ++i)
        dense.push_back(static_cast<float>(i) * 0.5f);
    EXPECT_EQ(estimateQuantisationStep(est, dense), 0.0);

    EXPECT_EQ(estimateQuantisationStep(est, {}), 0.0);
}

TEST(StepEstimator, GapsOfOneTwoThreeStepsGiveTheStep)
{
    StepEstimator est(1024);
    const double q = 1.0 / 4096.0;
    const std::vector<float> values = mixedGapGrid(q);
    float second = 0.0f;
    // The 2048 values are passed as the first 1000 and the remaining 1048, to check that the two
    // parts are treated as one sample set.
    const double step = estimateQuantisationStep(est, std::span<const float>(values).first(1000),
                                                 std::span<const float>(values).subspan(1000), &second);
    EXPECT_NEAR(step / q, 1.0, 1e-5);
    EXPECT_NEAR(second, q, q * 1e-4) << "the smallest difference of gap sizes is the step itself";
}

struct GridCase
{
    double step;
    double gain;
    double offset;
    unsigned seed;
};

class StepEstimatorGrids : public ::testing::TestWithParam<GridCase> {};

TEST_P(StepEstimatorGrids, FollowsAGainApplied)
{
    const GridCase c = GetParam();
    StepEstimator est(1024);
    const std::vector<float> values = mixedGapGrid(c.step * c.gain, c.offset, c.seed);
    const double step = estimateQuantisationStep(est, values);
    // A relative tolerance of 1e-3 on the scaled step, looser than the 1e-5 of the unscaled test
    // above.
    EXPECT_NEAR(step / (c.step * c.gain), 1.0, 1e-3) << "step " << c.step << " gain " << c.gain;
}

INSTANTIATE_TEST_SUITE_P(Table, StepEstimatorGrids,
                         ::testing::Values(GridCase{2.0 / 8388608.0, 1.0, 0.0, 1},
                                           GridCase{2.0 / 8388608.0, 0.5, 0.0, 2},
                                           GridCase{2.0 / 8388608.0, 1.7, -0.01, 3},
                                           GridCase{1.0 / 32768.0, 0.3, 0.2, 4},
                                           GridCase{0.01, 3.0, -5.0, 5}),
                         [](const auto& info)
                         {
                             // The name is built from step, gain and offset only; no two cases
                             // here share all three.
                             return test::caseName("step", info.param.step, "gain", info.param.gain,
                                                   "offset", info.param.offset);
                         });

TEST(StepEstimator, TwentyFourBitSineAtAGain)
{
    // Channel 0 of the array: a 24-bit signal whose least significant bit is 0,
    // so it lies on the grid 2 / 2^23, scaled by a host gain.
    StepEstimator est(1024);
    const double gain = 0.8;
    std::vector<float> samples;
    for (int i = 0; i < 2048; ++i)
    {
        const double x = 0.01 * std::sin(0.013 * i) + 0.003 * std::sin(0.31 * i);
        // Halving x * 2^23, rounding and doubling leaves an even integer, so every sample is a
        // multiple of 2 / 2^23 before the gain is applied.
        const double even = 2.0 * std::round(x * 8388608.0 / 2.0);
        samples.push_back(static_cast<float>(gain * even / 8388608.0));
    }
    const double step = estimateQuantisationStep(est, samples);
    // The recovered step times 2^23 / 2 undoes the grid, leaving the gain: 0.8 * 2 / 2^23 maps
    // back to 0.8.
    EXPECT_NEAR(step * 8388608.0 / 2.0, gain, 1e-3);
}

TEST(StepEstimator, NonFiniteSamplesAreIgnored)
{
    StepEstimator est(1024);
    const double q = 1.0 / 1024.0;
    std::vector<float> values = mixedGapGrid(q);
    // One NaN and one infinity are placed among otherwise on-grid values.
    values[3] = std::numeric_limits<float>::quiet_NaN();
    values[900] = std::numeric_limits<float>::infinity();
    const double step = estimateQuantisationStep(est, values);
    EXPECT_NEAR(step / q, 1.0, 1e-3);
}

TEST(StepEstimator, NoiseIsNeverNegativeOrInfinite)
{
    StepEstimator est(1024);
    std::mt19937 rng(11);
    std::normal_distribution<float> noise;
    for (int trial = 0; trial < 20; ++trial)
    {
        std::vector<float> values(2048);
        for (float& v : values)
            v = noise(rng);
        const double step = estimateQuantisationStep(est, values);
        // Either no grid is reported, or the step is finite and strictly positive.
        EXPECT_TRUE(step == 0.0 || (std::isfinite(step) && step > 0.0)) << step;
    }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
