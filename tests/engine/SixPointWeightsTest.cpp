/*
 * Checks the six weights that sixPointWeights returns for a fraction x between the two middle
 * points, which these tests place at offsets -2 to 3. The tests check that x = 0 and x = 1 select
 * the middle pair, that the midpoint matches a table, that the weights mirror and sum to about 1,
 * and that weighting samples of a slow sine lands close to the sine itself.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "engine/dsp/SixPointWeights.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

TEST(SixPointWeights, SelectsThePointsAtTheEnds)
{
    const auto atZero = sixPointWeights(0.0f);
    const float expected[6] = {0, 0, 1, 0, 0, 0};
    for (int k = 0; k < 6; ++k)
        EXPECT_NEAR(atZero[k], expected[k], 2e-4f) << k;

    // At x = 1 the single nonzero weight moves from index 2 to index 3, so the same table is read
    // backwards.
    const auto atOne = sixPointWeights(1.0f);
    for (int k = 0; k < 6; ++k)
        EXPECT_NEAR(atOne[k], expected[5 - k], 2e-4f) << k;
}

TEST(SixPointWeights, MidpointValues)
{
    const auto w = sixPointWeights(0.5f);
    const float expected[6] = {0.0178437f, -0.113151f, 0.595473f, 0.595473f, -0.113151f, 0.0178437f};
    for (int k = 0; k < 6; ++k)
        EXPECT_FLOAT_EQ(w[k], expected[k]) << k;
}

TEST(SixPointWeights, MirrorSymmetryAndPartitionOfUnity)
{
    for (int i = 0; i <= 64; ++i)
    {
        const float x = static_cast<float>(i) / 64.0f;
        const auto w = sixPointWeights(x);
        const auto mirrored = sixPointWeights(1.0f - x);
        float sum = 0.0f;
        for (int k = 0; k < 6; ++k)
        {
            // Mirroring must hold bit for bit, while the sum is only required to be within 4e-4 of
            // 1.
            EXPECT_EQ(w[k], mirrored[5 - k]) << "x " << x << " k " << k;
            sum += w[k];
        }
        EXPECT_NEAR(sum, 1.0f, 4e-4f) << x;
    }
}

TEST(SixPointWeights, InterpolatesSlowSinesClosely)
{
    // A fifth-degree interpolator follows a well oversampled sine to a small
    // fraction of its amplitude: a reference from the closed form.
    for (double cyclesPerSample : {0.01, 0.05, 0.1})
    {
        for (int i = 0; i < 32; ++i)
        {
            // Positions sit halfway inside each of 32 steps, away from the ends, where the weights
            // only select a point.
            const double x = (i + 0.5) / 32.0;
            const auto w = sixPointWeights(static_cast<float>(x));
            double value = 0.0;
            for (int k = 0; k < 6; ++k)
                value += w[k] * std::sin(2.0 * M_PI * cyclesPerSample * (k - 2));
            const double exact = std::sin(2.0 * M_PI * cyclesPerSample * x);
            EXPECT_NEAR(value, exact, cyclesPerSample < 0.06 ? 2e-3 : 1e-2) << cyclesPerSample << " " << x;
        }
    }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
