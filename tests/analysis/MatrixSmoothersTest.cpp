#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/MatrixSmoothers.h"
#include "engine/dsp/ArrayBuffer.h"
#include "engine/dsp/Matrix.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using Complex = std::complex<float>;
constexpr double pi = std::numbers::pi;

// A frame of bins rows with `columns` complex values each, every value 0.
struct TestFrame
{
    TestFrame(int64_t bins, int64_t columns)
        : values(static_cast<size_t>(bins * columns)), cols(columns)
    {
    }

    ArrayView<2, Complex> view()
    {
        return {{static_cast<int64_t>(values.size()) / cols, cols}, values.data()};
    }

    std::vector<Complex> values;
    int64_t cols;
};

// ---------------------------------------------------------------------------------------------
// BinSmoother

TEST(BinSmoother, CoefficientsOf1024PointsAt48kHz)
{
    // width 0.1: c[i] = exp(-1 / (0.1 i)) while i 46.875 Hz <= 2500 Hz, i.e. up to bin 53
    // (2484.4 Hz); bins 54 ... 510 hold c[53]; c[0], c[511] and c[512] are 0.
    const BinSmoother s(1024, 48000.0f, 0.1f);
    ASSERT_EQ(s.c.view.extents[0], 513);
    EXPECT_EQ(s.c.view(0), 0.0f);
    EXPECT_NEAR(s.c.view(1), std::exp(-10.0), 1e-6 * std::exp(-10.0));
    for (int i = 1; i <= 53; ++i)
        EXPECT_NEAR(s.c.view(i), std::exp(-1.0 / (0.1 * i)), 2e-6) << i;
    for (int i = 54; i <= 510; ++i)
        ASSERT_EQ(s.c.view(i), s.c.view(53)) << i;
    EXPECT_EQ(s.c.view(511), 0.0f);
    EXPECT_EQ(s.c.view(512), 0.0f);
}

TEST(BinSmoother, ConstantRowsStayAndZeroCoefficientsLeaveRows)
{
    // The passes blend neighbouring rows with weights that sum to 1: equal rows stay equal.
    const BinSmoother s(64, 8000.0f, 0.5f);
    Matrix m(33, 5);
    for (float& v : m.storage)
        v = 0.75f;
    s.smooth(m.view());
    for (float v : m.storage)
        ASSERT_NEAR(v, 0.75f, 1e-6f);

    // Width 0: every coefficient is 0 and nothing moves.
    const BinSmoother none(64, 8000.0f, 0.0f);
    std::mt19937 rng(3);
    std::normal_distribution<float> gauss;
    for (float& v : m.storage)
        v = gauss(rng);
    const Matrix before = m;
    none.smooth(m.view());
    EXPECT_EQ(m.storage, before.storage);
}

TEST(BinSmoother, ForwardThenBackwardPassOnAStep)
{
    // N = 16 at fs = 16 Hz: bins 1 Hz apart, all below 2500 Hz. Rows 0 ... 8, one column: a unit
    // step at row 4. Forward: r[i] = c[i] r[i-1] + (1 - c[i]) r[i]; backward from row 6 down.
    const float width = 2.0f;
    const BinSmoother s(16, 16.0f, width);
    std::vector<double> c(9, 0.0);
    for (int i = 1; i <= 6; ++i)
        c[i] = std::exp(-1.0 / (i * width));
    Matrix m(9, 1);
    std::vector<double> expected(9, 0.0);
    for (int i = 4; i < 9; ++i)
    {
        m.data[i] = 1.0f;
        expected[i] = 1.0;
    }
    for (int i = 1; i < 9; ++i)
        expected[i] = c[i] * expected[i - 1] + (1.0 - c[i]) * expected[i];
    for (int f = 6; f >= 0; --f)
        expected[f] = c[f] * expected[f + 1] + (1.0 - c[f]) * expected[f];
    s.smooth(m.view());
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(m.data[i], expected[i], 1e-6) << i;
    // Row 0 (c = 0) is untouched by either pass; row 7 (c[7] = 0 at N/2 - 1) keeps its value in
    // the forward pass and row 8 is never changed by the backward pass.
    EXPECT_EQ(m.data[0], 0.0f);
}

TEST(BinSmoother, RefusesSizesWithoutBins)
{
    EXPECT_THROW(BinSmoother(0, 48000.0f, 0.1f), std::invalid_argument);
    EXPECT_THROW(BinSmoother(1, 48000.0f, 0.1f), std::invalid_argument);
    EXPECT_THROW(BinSmoother(1024, 0.0f, 0.1f), std::invalid_argument);
    EXPECT_THROW(BinSmoother(1024, 48000.0f, -0.1f), std::invalid_argument);
    EXPECT_NO_THROW(BinSmoother(2, 48000.0f, 0.1f));
}

// ---------------------------------------------------------------------------------------------
// MatrixTimeSmoother

// Order 2 with one group: A = 4 * 5 = 20 entries per bin.
constexpr int order2Entries = 20;

TEST(MatrixTimeSmoother, FramePeriodIsTheHop)
{
    // hop 256 with 1024-point frames (N/2 = 512 is not the frame period) at 48 kHz, 0.1 s.
    const MatrixTimeSmoother s(1024, 256, 1, 2, 48000.0f, 0.1f);
    EXPECT_NEAR(s.coefficient, std::exp(-256.0 / 4800.0), 1e-6);
    EXPECT_EQ(MatrixTimeSmoother(1024, 256, 1, 2, 48000.0f, 0.0f).coefficient, 0.0f);
}

TEST(MatrixTimeSmoother, StepReachesOneMinusOneOverEAfterTheTimeConstant)
{
    // A steady level; the matrices switch from 0 to 1. After n frames of the new matrices the
    // smoothed value is 1 - a^n with a = exp(-hop / (fs seconds)): 1 - 1/e after `seconds`.
    const int fftSize = 64, hop = 16;
    const float fs = 8000.0f, seconds = 0.05f; // 25 frames
    MatrixTimeSmoother s(fftSize, hop, 1, 2, fs, seconds);
    const int bins = fftSize / 2 + 1;
    TestFrame frame(bins, 4);
    for (int i = 0; i < bins; ++i)
        frame.view()(i, 0) = {0.6f, -0.8f}; // |W| = 1
    Matrix m(bins, order2Entries);
    s.smooth(frame.view(), m.view()); // the zero matrices at the steady level
    const double a = std::exp(-static_cast<double>(hop) / (fs * seconds));
    for (int n = 1; n <= 25; ++n)
    {
        for (float& v : m.storage)
            v = 1.0f;
        s.smooth(frame.view(), m.view());
        for (float v : m.storage)
            ASSERT_NEAR(v, 1.0 - std::pow(a, n), 2e-6) << "frame " << n;
    }
    EXPECT_NEAR(m.data[0], 1.0 - std::exp(-1.0), 1e-5);
}

TEST(MatrixTimeSmoother, SilenceAveragesAndSoundOnAFirstFrameIsKept)
{
    const int bins = 9;
    MatrixTimeSmoother s(16, 4, 1, 2, 1000.0f, 0.1f);
    TestFrame silent(bins, 4);
    Matrix m(bins, order2Entries);
    for (float& v : m.storage)
        v = 2.0f;
    // A silent first frame: both levels 0, the plain average with the zero history.
    s.smooth(silent.view(), m.view());
    for (float v : m.storage)
        ASSERT_EQ(v, 1.0f);
    // A second silent frame: the average of 3 and the previous 1.
    for (float& v : m.storage)
        v = 3.0f;
    s.smooth(silent.view(), m.view());
    for (float v : m.storage)
        ASSERT_EQ(v, 2.0f);

    // Sound on a first frame, against a history of silence, is taken as it is.
    MatrixTimeSmoother fresh(16, 4, 1, 2, 1000.0f, 0.1f);
    TestFrame loud(bins, 4);
    for (int i = 0; i < bins; ++i)
        loud.view()(i, 0) = 1e-3f;
    for (float& v : m.storage)
        v = 5.0f;
    fresh.smooth(loud.view(), m.view());
    for (float v : m.storage)
        ASSERT_EQ(v, 5.0f);
}

TEST(MatrixTimeSmoother, LevelIsTheGroupsWAndNotTheSensorsAfterThem)
{
    // Rows of 8 values with one group: values 4 ... 7 are further sensor values, not a group.
    const int bins = 5;
    MatrixTimeSmoother s(8, 4, 1, 2, 1000.0f, 0.1f);
    TestFrame frame(bins, 8);
    for (int i = 0; i < bins; ++i)
    {
        frame.view()(i, 0) = {3.0f, 4.0f};   // |W| = 5
        frame.view()(i, 1) = {100.0f, 0.0f}; // Y
        frame.view()(i, 4) = {50.0f, 0.0f};  // a sensor value in W's position of a second four
    }
    Matrix m(bins, order2Entries);
    s.smooth(frame.view(), m.view());
    for (int i = 0; i < bins; ++i)
        EXPECT_EQ(s.level.view(i), 5.0f) << i;

    // Two groups: the sum of both W magnitudes.
    MatrixTimeSmoother two(8, 4, 2, 2, 1000.0f, 0.1f);
    Matrix m2(bins, 2 * order2Entries);
    two.smooth(frame.view(), m2.view());
    for (int i = 0; i < bins; ++i)
        EXPECT_EQ(two.level.view(i), 55.0f) << i;
}

TEST(MatrixTimeSmoother, BlendDependsOnTheLevelRatioOnly)
{
    // The same sequence of frames at two gains 100 dB apart smooths to the same matrices.
    const int bins = 17;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> level(0.1f, 2.0f), value(-1.0f, 1.0f);
    std::vector<std::vector<float>> levels(8), values(8);
    for (int f = 0; f < 8; ++f)
    {
        for (int i = 0; i < bins; ++i)
            levels[f].push_back(level(rng));
        for (int e = 0; e < bins * order2Entries; ++e)
            values[f].push_back(value(rng));
    }
    auto run = [&](float gain)
    {
        MatrixTimeSmoother s(32, 8, 1, 2, 1000.0f, 0.05f);
        Matrix m(bins, order2Entries);
        TestFrame frame(bins, 4);
        for (int f = 0; f < 8; ++f)
        {
            for (int i = 0; i < bins; ++i)
                frame.view()(i, 0) = gain * levels[f][static_cast<size_t>(i)];
            std::copy(values[f].begin(), values[f].end(), m.data);
            s.smooth(frame.view(), m.view());
        }
        return m.storage;
    };
    const std::vector<float> unit = run(1.0f);
    const std::vector<float> quiet = run(1e-5f);
    for (size_t e = 0; e < unit.size(); ++e)
        ASSERT_NEAR(quiet[e], unit[e], 1e-5f) << e;
}

TEST(MatrixTimeSmoother, InputThatIsNotANumberKeepsTheHistory)
{
    const int bins = 3;
    MatrixTimeSmoother s(4, 2, 1, 2, 1000.0f, 0.1f);
    TestFrame frame(bins, 4);
    for (int i = 0; i < bins; ++i)
        frame.view()(i, 0) = 1.0f;
    Matrix m(bins, order2Entries);
    for (float& v : m.storage)
        v = 0.25f;
    s.smooth(frame.view(), m.view());
    frame.view()(1, 0) = {std::numeric_limits<float>::quiet_NaN(), 0.0f};
    for (float& v : m.storage)
        v = std::numeric_limits<float>::infinity();
    s.smooth(frame.view(), m.view());
    for (int e = 0; e < order2Entries; ++e)
        EXPECT_EQ(m.view()(1, e), 0.25f) << e;
    EXPECT_EQ(s.previousLevel.view(1), 1.0f);
}

struct RefusedTimeSmoother
{
    const char* name;
    int fftSize, hop, groups, order;
    float fs, seconds;
};

class MatrixTimeSmootherRefuses : public ::testing::TestWithParam<RefusedTimeSmoother>
{
};

TEST_P(MatrixTimeSmootherRefuses, AtConstruction)
{
    const RefusedTimeSmoother& c = GetParam();
    EXPECT_THROW(MatrixTimeSmoother(c.fftSize, c.hop, c.groups, c.order, c.fs, c.seconds),
                 std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MatrixTimeSmootherRefuses,
    ::testing::Values(RefusedTimeSmoother{"noTransform", 0, 256, 1, 2, 48000.0f, 0.1f},
                      RefusedTimeSmoother{"hopZero", 1024, 0, 1, 2, 48000.0f, 0.1f},
                      RefusedTimeSmoother{"noGroups", 1024, 256, 0, 2, 48000.0f, 0.1f},
                      RefusedTimeSmoother{"orderZero", 1024, 256, 1, 0, 48000.0f, 0.1f},
                      RefusedTimeSmoother{"noRate", 1024, 256, 1, 2, 0.0f, 0.1f},
                      RefusedTimeSmoother{"negativeTime", 1024, 256, 1, 2, 48000.0f, -0.1f}),
    [](const ::testing::TestParamInfo<RefusedTimeSmoother>& info)
    { return std::string(info.param.name); });

TEST(MatrixTimeSmoother, RefusesFramesOfAnotherSize)
{
    MatrixTimeSmoother s(16, 4, 1, 2, 1000.0f, 0.1f);
    Matrix m(9, order2Entries);
    TestFrame shortFrame(8, 4);
    EXPECT_THROW(s.smooth(shortFrame.view(), m.view()), std::invalid_argument);
    TestFrame frame(9, 4);
    Matrix wide(9, order2Entries + 1);
    EXPECT_THROW(s.smooth(frame.view(), wide.view()), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// LifterSmoother

// sum over t = -L ... L of exp(2 pi i m t / T): the Dirichlet kernel.
double dirichlet(int m, int halfWidth, int t)
{
    const double x = pi * m / t;
    if (std::abs(std::sin(x)) < 1e-12)
        return 2.0 * halfWidth + 1.0;
    return std::sin(x * (2 * halfWidth + 1)) / std::sin(x);
}

struct LifterCase
{
    const char* name;
    int transformLength;
    int width;
};

class Lifter : public ::testing::TestWithParam<LifterCase>
{
};

TEST_P(Lifter, FlatRowStaysFlat)
{
    // A flat spectrum is an impulse at time 0, which every width keeps.
    const LifterCase& c = GetParam();
    LifterSmoother lifter(c.transformLength, c.width, 2);
    const int half = c.transformLength / 2;
    Matrix values(2, half + 3);
    for (float& v : values.storage)
        v = -1.5f;
    lifter.smoothRows(values.view());
    for (int r = 0; r < 2; ++r)
    {
        for (int k = 0; k <= half; ++k)
            ASSERT_NEAR(values.view()(r, k), -1.5f, 1e-5f) << r << ", " << k;
        // Values beyond T/2 are not part of the row.
        EXPECT_EQ(values.view()(r, half + 1), -1.5f);
    }
}

TEST_P(Lifter, SpectralImpulseBecomesADirichletKernel)
{
    // A spectrum of 1 at bin k0 (0 < k0 < T/2) is the time row 2 cos(2 pi k0 t / T); keeping
    // |t| <= K/2 and transforming back gives (D(k - k0) + D(k + k0)) / T, D the Dirichlet kernel
    // of 2 (K/2) + 1 samples.
    const LifterCase& c = GetParam();
    const int t = c.transformLength, half = t / 2, l = c.width / 2;
    for (int k0 : {1, half / 3, half - 1})
    {
        LifterSmoother lifter(t, c.width, 1);
        Matrix values(1, half + 1);
        values.data[k0] = 1.0f;
        lifter.smoothRow(values.view(), 0);
        for (int k = 0; k <= half; ++k)
        {
            const double expected = (dirichlet(k - k0, l, t) + dirichlet(k + k0, l, t)) / t;
            ASSERT_NEAR(values.data[k], expected, 2e-6) << "k0 " << k0 << ", k " << k;
        }
    }
    // At bin 0 the time row is the constant 1: D(k) / T.
    LifterSmoother lifter(t, c.width, 1);
    Matrix values(1, half + 1);
    values.data[0] = 1.0f;
    lifter.smoothRow(values.view(), 0);
    for (int k = 0; k <= half; ++k)
        ASSERT_NEAR(values.data[k], dirichlet(k, l, t) / t, 2e-6) << k;
}

INSTANTIATE_TEST_SUITE_P(Sizes, Lifter,
                         ::testing::Values(LifterCase{"T32K2", 32, 2}, LifterCase{"T64K9", 64, 9},
                                           LifterCase{"T128K18", 128, 18},
                                           LifterCase{"T256K255", 256, 255}),
                         [](const ::testing::TestParamInfo<LifterCase>& info)
                         { return std::string(info.param.name); });

TEST(LifterSmoother, RefusesWidthsThatFlattenAndLengthsBelow32)
{
    EXPECT_THROW(LifterSmoother(128, 0, 4), std::invalid_argument);
    EXPECT_THROW(LifterSmoother(128, 1, 4), std::invalid_argument);
    EXPECT_THROW(LifterSmoother(16, 4, 4), std::invalid_argument);
    EXPECT_THROW(LifterSmoother(100, 4, 4), std::runtime_error); // no plan for 100 points
    // T = 0: an inactive lifter that changes nothing, whatever its width.
    LifterSmoother off(0, 0, 4);
    EXPECT_FALSE(off.active());
    Matrix values(4, 3);
    values.data[1] = 7.0f;
    off.smoothRows(values.view());
    EXPECT_EQ(values.data[1], 7.0f);
}

// ---------------------------------------------------------------------------------------------
// normaliseOrderEnergy

double orderEnergy(const ArrayBuffer<4>& t, int64_t bin, int n)
{
    double sum = 0.0;
    for (int64_t o = 0; o < t.view.extents[1]; ++o)
        for (int64_t c = 0; c < 4; ++c)
            for (int64_t col = n * n - 4; col <= n * n + 2 * n - 4; ++col)
                sum += double(t.view(bin, o, c, col)) * t.view(bin, o, c, col);
    return sum;
}

TEST(NormaliseOrderEnergy, EveryOrderEndsWithASumOfSquaresOfThree)
{
    // Order 5 (H = 32), two groups, three bins of random entries; in bin 1 order 3 is all zero
    // and in bin 2 order 4 is far below 1e-22 in energy.
    ArrayBuffer<4> t(3, 2, 4, 32);
    std::mt19937 rng(5);
    std::normal_distribution<float> gauss(0.0f, 0.3f);
    for (float& v : t.storage)
        v = gauss(rng);
    for (int64_t o = 0; o < 2; ++o)
        for (int64_t c = 0; c < 4; ++c)
        {
            for (int64_t col = 5; col <= 11; ++col)
                t.view(1, o, c, col) = 0.0f;
            for (int64_t col = 12; col <= 20; ++col)
                t.view(2, o, c, col) = 1e-13f;
        }
    const ArrayBuffer<4> before = t;
    normaliseOrderEnergy(t.view);
    for (int64_t b = 0; b < 3; ++b)
        for (int n = 2; n <= 5; ++n)
        {
            if ((b == 1 && n == 3) || (b == 2 && n == 4))
                continue;
            EXPECT_NEAR(orderEnergy(t, b, n), 3.0, 3e-6) << "bin " << b << ", order " << n;
            // Only scaled: each entry keeps its share.
            const double scale = std::sqrt(3.0 / orderEnergy(before, b, n));
            EXPECT_NEAR(t.view(b, 1, 2, n * n - 4), before.view(b, 1, 2, n * n - 4) * scale, 1e-5);
        }
    EXPECT_EQ(orderEnergy(t, 1, 3), 0.0);
    EXPECT_EQ(t.view(2, 0, 0, 12), 1e-13f);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
