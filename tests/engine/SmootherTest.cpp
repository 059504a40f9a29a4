#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/Smoother.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

struct CoefficientCase
{
    int rows;
    float fs;
    float seconds;
    double expected;
};

TEST(Smoother, CoefficientFollowsTheBandCount)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const CoefficientCase cases[] = {
        // 41 bands at 48 kHz, 50 ms: exp(-40 / 2400).
        {41, 48000.0f, 0.05f, 0.98347145},
        {41, 48000.0f, 0.05f, std::exp(-1.0 / 60.0)},
        {10, 44100.0f, 0.1f, std::exp(-9.0 / 4410.0)},
        {200, 96000.0f, 0.002f, std::exp(-199.0 / 192.0)},
        // A single band never moves the exponent away from 0.
        {1, 48000.0f, 0.05f, 1.0},
        // No time constant, or none that makes sense: no smoothing.
        {41, 48000.0f, 0.0f, 0.0},
        {1, 48000.0f, 0.0f, 0.0},
        {41, 0.0f, 0.05f, 0.0},
        {41, 48000.0f, -0.05f, 0.0},
        {41, 48000.0f, nan, 0.0},
    };
    for (const CoefficientCase& c : cases)
    {
        const Smoother s(c.rows, 3, c.fs, c.seconds);
        EXPECT_NEAR(s.coefficient, c.expected, 2e-6 * c.expected)
            << c.rows << " rows, " << c.fs << " Hz, " << c.seconds << " s";
    }
}

TEST(Smoother, StateStartsAtZero)
{
    const Smoother s(41, 36 * 36, 48000.0f, 0.05f);
    ASSERT_EQ(s.levels.view.extents[0], 41);
    ASSERT_EQ(s.state.rows, 41);
    ASSERT_EQ(s.state.cols, 36 * 36);
    for (int64_t i = 0; i < 41; ++i)
        EXPECT_EQ(s.levels.view(i), 0.0f);
    for (int64_t i = 0; i < 41 * 36 * 36; ++i)
        ASSERT_EQ(s.state.data[i], 0.0f) << i;
}

// A table of rows x cols values with its weights, and its smoothing.
struct Field
{
    Field(int rowCount, int colCount)
        : rows(rowCount), cols(colCount), values(rowCount * colCount), q(rowCount)
    {
    }

    void smooth(float b)
    {
        smoothAcrossRows(b, ArrayView<2>{{rows, cols}, values.data()},
                         ArrayView<1>{{rows}, q.data()});
    }

    float& at(int r, int c) { return values[r * cols + c]; }

    int rows, cols;
    std::vector<float> values;
    std::vector<float> q;
};

Field randomField(int rows, int cols, std::mt19937& rng)
{
    std::uniform_real_distribution<float> value(-1.0f, 1.0f), weight(0.1f, 2.0f);
    Field f(rows, cols);
    for (float& v : f.values)
        v = value(rng);
    for (float& w : f.q)
        w = weight(rng);
    return f;
}

TEST(SmoothAcrossRows, FewerThanTwoRowsAreLeftAlone)
{
    std::mt19937 rng(1);
    for (int rows : {0, 1})
    {
        Field f = randomField(rows, 5, rng);
        const std::vector<float> before = f.values;
        f.smooth(0.5f);
        EXPECT_EQ(f.values, before);
    }
}

TEST(SmoothAcrossRows, TwoRowsRunTheForwardStepOnly)
{
    // Row 1 becomes the q-weighted mean of row 0 (weight b q0) and itself
    // (weight (1 - b) q1); row 0 is never written.
    std::mt19937 rng(2);
    for (float b : {0.0f, 0.25f, 0.5f, 0.9f, 1.0f})
    {
        Field f = randomField(2, 7, rng);
        const Field before = f;
        f.smooth(b);
        const double w0 = double(b) * f.q[0], w1 = (1.0 - b) * f.q[1];
        for (int c = 0; c < 7; ++c)
        {
            EXPECT_EQ(f.values[c], before.values[c]);
            const double expected = (w0 * before.values[c] + w1 * before.values[7 + c]) / (w0 + w1);
            EXPECT_NEAR(f.at(1, c), expected, 1e-6) << "b " << b << " col " << c;
        }
    }
}

TEST(SmoothAcrossRows, EqualWeightsGiveAForwardBackwardRecursion)
{
    // With equal weights each step is the one-pole recursion y = b y' + (1 - b) x:
    // forward over rows 1 .. n-1, then backward from row n-2 down to row 0, with
    // row n-2 and the last row keeping their forward values. An impulse in row k
    // has a closed-form response: forward, row i >= k holds (1 - b)^[k > 0] b^(i-k).
    const int n = 9;
    for (float b : {0.3f, 0.5f, 0.8f})
        for (int k = 0; k < n; ++k)
        {
            Field f(n, 1);
            std::fill(f.q.begin(), f.q.end(), 0.7f);
            f.at(k, 0) = 1.0f;
            f.smooth(b);

            std::vector<double> forward(n, 0.0);
            for (int i = k; i < n; ++i)
                forward[i] = (k > 0 ? 1.0 - b : 1.0) * std::pow(double(b), i - k);
            std::vector<double> expected = forward;
            for (int i = n - 2; i >= 1; --i)
                expected[i - 1] = b * expected[i] + (1.0 - b) * forward[i - 1];
            for (int i = 0; i < n; ++i)
                EXPECT_NEAR(f.at(i, 0), expected[i], 1e-6)
                    << "b " << b << " impulse " << k << " row " << i;
        }
}

TEST(SmoothAcrossRows, WeightedMeansKeepConstantsAndIgnoreTheWeightScale)
{
    // Every step is a weighted mean, so equal rows stay equal whatever the weights;
    // scaling all weights by one factor changes nothing; the result is linear in the
    // rows.
    std::mt19937 rng(3);
    for (int rows : {2, 3, 8, 41})
        for (float b : {0.2f, 0.5f, 0.95f})
        {
            Field constant = randomField(rows, 4, rng);
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < 4; ++c)
                    constant.at(r, c) = 0.25f * (c + 1);
            constant.smooth(b);
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < 4; ++c)
                    EXPECT_NEAR(constant.at(r, c), 0.25f * (c + 1), 1e-6) << r;

            Field a = randomField(rows, 4, rng);
            Field scaled = a;
            for (float& w : scaled.q)
                w *= 37.0f;
            Field doubled = a;
            for (float& v : doubled.values)
                v *= 2.0f;
            a.smooth(b);
            scaled.smooth(b);
            doubled.smooth(b);
            for (size_t i = 0; i < a.values.size(); ++i)
            {
                EXPECT_NEAR(scaled.values[i], a.values[i], 1e-5) << i;
                EXPECT_NEAR(doubled.values[i], 2.0f * a.values[i], 1e-5) << i;
            }
        }
}

TEST(SmoothAcrossRows, RowsWithoutWeightBecomeZero)
{
    // All weights 0: every weight sum is 0 and every row that a step writes
    // becomes 0 instead of NaN; row 0 is written by the backward pass only.
    Field f(4, 3);
    for (float& v : f.values)
        v = 1.5f;
    f.smooth(0.5f);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(f.at(r, c), 0.0f) << r;
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
