#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/filters/ToneCanceller.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using Values = std::vector<std::complex<float>>;

ArrayView<2, std::complex<float>> viewOf(Values& values, int64_t rows, int64_t stride)
{
    return {{rows, stride}, values.data()};
}

// rows x columns of real tones: column c holds amplitude * cos(angle t + phase + c) for every
// (amplitude, angle, phase) in `tones`, t counted from firstRow; imaginary parts 0.
struct Tone
{
    double amplitude;
    double angle;
    double phase;
};

Values realTones(int64_t firstRow, int64_t rows, int columns, const std::vector<Tone>& tones)
{
    Values v(static_cast<size_t>(rows * columns));
    for (int64_t t = 0; t < rows; ++t)
        for (int c = 0; c < columns; ++c)
        {
            double x = 0.0;
            for (const Tone& tone : tones)
                x += tone.amplitude * std::cos(tone.angle * double(firstRow + t) + tone.phase + c);
            v[size_t(t * columns + c)] = {static_cast<float>(x), 0.0f};
        }
    return v;
}

// RMS of the real parts of rows [first, end) of a rows x columns array.
double realRms(const Values& v, int columns, int64_t first, int64_t end)
{
    double sum = 0.0;
    for (int64_t i = first * columns; i < end * columns; ++i)
        sum += double(v[size_t(i)].real()) * v[size_t(i)].real();
    return std::sqrt(sum / double((end - first) * columns));
}

// A tone at the design angle is gone from the real parts once longLength rows have built up the
// long sum (below -60 dB of it), while a tone at another angle passes within 0.5 dB: from the
// first row on, since a sum of fewer rows predicts only their share of the tone.
TEST(ToneCanceller, CancelsTheDesignToneAndPassesOthers)
{
    const int columns = 3;
    const double designAngle = 1.0, otherAngle = 2.3;
    ToneCanceller canceller(columns, designAngle, 1.0 / 2000.0);
    ASSERT_EQ(canceller.longLength, 2000);
    ASSERT_EQ(canceller.shortLength, 200);

    const int64_t rows = 3000;
    const Tone design{0.7, designAngle, 0.4};
    const Tone other{0.05, otherAngle, 1.1};
    Values x = realTones(0, rows, columns, {design, other});
    // In uneven runs of rows, as a caller's frames come.
    int64_t done = 0;
    for (int64_t run : {1, 5, 994, 1000, 1000})
    {
        ArrayView<2, std::complex<float>> part{{run, columns}, x.data() + done * columns};
        canceller.process(part);
        done += run;
    }
    ASSERT_EQ(done, rows);

    // The output's real parts against the other tone alone.
    const Values otherAlone = realTones(0, rows, columns, {other});
    Values residual(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        residual[i] = {x[i].real() - otherAlone[i].real(), 0.0f};
    const double designRms = design.amplitude / std::sqrt(2.0);
    const double otherRms = other.amplitude / std::sqrt(2.0);
    const double afterBuildUp =
        20.0 * std::log10(realRms(residual, columns, 2000, rows) / designRms);
    EXPECT_LT(afterBuildUp, -60.0);

    // Without the design tone, the other one passes from the first row on.
    ToneCanceller alone(columns, designAngle, 1.0 / 2000.0);
    Values y = realTones(0, rows, columns, {other});
    alone.process(viewOf(y, rows, columns));
    double worst = 0.0;
    for (size_t i = 0; i < y.size(); ++i)
        worst = std::max(worst, std::abs(double(y[i].real()) - otherAlone[i].real()));
    EXPECT_LT(worst, (1.0 - std::pow(10.0, -0.5 / 20.0)) * other.amplitude);
    EXPECT_NEAR(20.0 * std::log10(realRms(y, columns, 0, rows) / otherRms), 0.0, 0.5);
}

// While the long sum builds up, the prediction is its share of the tone: a real first row is
// not turned round (the sum of one row predicting twice that row), and the design tone falls
// away steadily.
TEST(ToneCanceller, BuildUpNeverOvercorrects)
{
    ToneCanceller canceller(1, 0.5, 0.01);
    Values first{{0.8f, 0.0f}};
    canceller.process(viewOf(first, 1, 1));
    EXPECT_NEAR(first[0].real(), 0.8f * (1.0f - 2.0f / 100.0f), 1e-6f);

    ToneCanceller tone(1, 0.5, 0.01);
    Values x = realTones(0, 100, 1, {{1.0, 0.5, 0.3}});
    const Values in = x;
    tone.process(viewOf(x, 100, 1));
    for (size_t t = 0; t < x.size(); ++t)
        ASSERT_LE(std::abs(x[t].real()), std::abs(in[t].real()) + 0.05) << "row " << t;
}

TEST(ToneCanceller, PhasorKeepsUnitModulus)
{
    ToneCanceller canceller(1, 0.7331, 0.001);
    Values rows(1000);
    double worst = 0.0;
    for (int chunk = 0; chunk < 1000; ++chunk)
    {
        canceller.process(viewOf(rows, 1000, 1));
        worst = std::max(worst, std::abs(std::abs(std::complex<double>(canceller.phasor)) - 1.0));
    }
    EXPECT_LT(worst, 1e-6);
}

// A sudden rise of the level after the build-up freezes the long sum for shortLength rows.
TEST(ToneCanceller, LevelJumpStartsTheHold)
{
    const int columns = 2;
    ToneCanceller canceller(columns, 0.9, 0.01);
    ASSERT_EQ(canceller.shortLength, 10);
    Values steady = realTones(0, 300, columns, {{0.01, 0.9, 0.2}});
    canceller.process(viewOf(steady, 300, columns));
    EXPECT_EQ(canceller.holdRows, 0);

    Values burst = realTones(300, 1, columns, {{1.0, 0.37, 0.0}});
    canceller.process(viewOf(burst, 1, columns));
    EXPECT_EQ(canceller.holdRows, canceller.shortLength);
    const std::vector<std::complex<float>> frozen = canceller.longSum;
    Values more = realTones(301, 5, columns, {{1.0, 0.37, 0.0}});
    canceller.process(viewOf(more, 5, columns));
    EXPECT_EQ(canceller.longSum, frozen);
    EXPECT_GT(canceller.holdRows, 0);
}

// A tone whose rotated value is the constant `amplitude` per row: amplitude e^(-i angle t) in
// every column, t counted from the first row, for each run of rows of the given amplitudes.
Values rotatedConstant(double angle, int columns, const std::vector<std::pair<int, double>>& runs)
{
    Values v;
    int64_t t = 0;
    for (const auto& [rows, amplitude] : runs)
        for (int r = 0; r < rows; ++r, ++t)
            for (int c = 0; c < columns; ++c)
                v.push_back(std::complex<float>(std::polar(amplitude, -angle * double(t))));
    return v;
}

struct HoldCase
{
    std::string name;
    double rise; // amplitude of the burst over that of the steady tone
    bool holds;

    friend void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }
};

class ToneCancellerHold : public testing::TestWithParam<HoldCase>
{
};

// A burst of 30 rows after the build-up, whose rotated value is `rise` times the steady one.
// The short sum's level (scaled to the long length) then approaches rise^2 times the long one's
// while the long sum follows only slowly: a rise of 1.3 stays below twice the level (it peaks
// near 1.4) and never holds; rises of 2, 4 and 6 pass twice the level within the burst and
// freeze the long sum. Once the burst is over the short sum falls back by shortLength /
// (shortLength + 1) per row, below twice the level within j rows, where
// (1 + (rise - 1) g^j)^2 = 2, g = 10/11; the hold ends shortLength rows later, and the long sum
// follows the tone again.
TEST_P(ToneCancellerHold, HoldsOnlyAboveTwiceTheLevelAndEnds)
{
    const HoldCase& c = GetParam();
    const int columns = 2;
    const double angle = 0.9;
    ToneCanceller canceller(columns, angle, 0.01);
    ASSERT_EQ(canceller.longLength, 100);
    ASSERT_EQ(canceller.shortLength, 10);
    const int steadyRows = 300, burstRows = 30, afterRows = 200;
    Values x = rotatedConstant(angle, columns,
                               {{steadyRows, 0.1}, {burstRows, 0.1 * c.rise}, {afterRows, 0.1}});

    int firstHold = -1;
    int lastHold = -1;
    std::vector<std::complex<float>> atHoldEnd;
    for (int t = 0; t < steadyRows + burstRows + afterRows; ++t)
    {
        const std::vector<std::complex<float>> before = canceller.longSum;
        const bool held = canceller.holdRows > 0;
        ArrayView<2, std::complex<float>> row{{1, columns}, x.data() + t * columns};
        canceller.process(row);
        if (held)
            ASSERT_EQ(canceller.longSum, before) << "row " << t;
        else if (lastHold >= 0 && atHoldEnd.empty())
            atHoldEnd = before;
        if (canceller.holdRows > 0)
        {
            firstHold = firstHold < 0 ? t : firstHold;
            lastHold = t;
        }
    }
    if (!c.holds)
    {
        EXPECT_EQ(firstHold, -1);
        return;
    }
    ASSERT_GE(firstHold, steadyRows);
    EXPECT_LT(firstHold, steadyRows + burstRows);
    const double g = 10.0 / 11.0;
    const int fallBack = static_cast<int>(
        std::ceil(std::log((std::sqrt(2.0) - 1.0) / (c.rise - 1.0)) / std::log(g)));
    EXPECT_GE(lastHold, steadyRows + burstRows - 1 + canceller.shortLength - 1);
    EXPECT_LE(lastHold, steadyRows + burstRows - 1 + fallBack + canceller.shortLength);
    EXPECT_EQ(canceller.holdRows, 0);
    // The long sum follows the tone again after the hold.
    ASSERT_FALSE(atHoldEnd.empty());
    EXPECT_NE(canceller.longSum, atHoldEnd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToneCancellerHold,
    testing::Values(HoldCase{"RiseOf1_3", 1.3, false}, HoldCase{"RiseOf2", 2.0, true},
                    HoldCase{"RiseOf4", 4.0, true}, HoldCase{"RiseOf6", 6.0, true}),
    [](const testing::TestParamInfo<HoldCase>& info) { return info.param.name; });

struct RealAngleCase
{
    std::string name;
    double angle;

    friend void PrintTo(const RealAngleCase& c, std::ostream* os) { *os << c.name; }
};

class ToneCancellerRealAngles : public testing::TestWithParam<RealAngleCase>
{
};

// At an angle that is a multiple of pi the tone A cos(angle t + phi) is c (+-1)^t with
// c = A cos(phi), real in every row, and the rotated rows hold the constant c: the long sum of
// t + 1 rows is (t + 1) c, and the prediction, the sum over the long length once, leaves
// x_t (1 - min(t + 1, L) / L) (L = longLength): the tone falls away linearly over the build-up
// and is gone from then on, never turned round. The imaginary parts stay 0.
TEST_P(ToneCancellerRealAngles, RemovesTheToneAsTheClosedFormSays)
{
    const RealAngleCase& c = GetParam();
    const int columns = 3;
    const int64_t rows = 3000;
    ToneCanceller canceller(columns, c.angle, 1.0 / 2000.0);
    const int longLength = canceller.longLength;
    ASSERT_EQ(longLength, 2000);
    Values x = realTones(0, rows, columns, {{0.5, c.angle, 0.3}});
    const Values in = x;
    canceller.process(viewOf(x, rows, columns));
    for (int64_t t = 0; t < rows; ++t)
        for (int k = 0; k < columns; ++k)
        {
            const size_t i = size_t(t * columns + k);
            const double expected =
                in[i].real() * (1.0 - double(std::min<int64_t>(t + 1, longLength)) / longLength);
            ASSERT_NEAR(x[i].real(), expected, 1e-4) << "row " << t << " column " << k;
            ASSERT_NEAR(x[i].imag(), 0.0, 1e-4) << "row " << t << " column " << k;
        }
}

INSTANTIATE_TEST_SUITE_P(Angles, ToneCancellerRealAngles,
                         testing::Values(RealAngleCase{"Zero", 0.0},
                                         RealAngleCase{"Pi", std::numbers::pi},
                                         RealAngleCase{"TwoPi", 2.0 * std::numbers::pi},
                                         RealAngleCase{"MinusPi", -std::numbers::pi}),
                         [](const testing::TestParamInfo<RealAngleCase>& info)
                         { return info.param.name; });

// Parameters that give no canceller, and empty calls, leave array and state as they were.
struct IdleCase
{
    std::string name;
    double angle;
    double r;
    int64_t rows;

    friend void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }
};

class ToneCancellerIdle : public testing::TestWithParam<IdleCase>
{
};

TEST_P(ToneCancellerIdle, ChangesNothing)
{
    const IdleCase& c = GetParam();
    ToneCanceller canceller(2, c.angle, c.r);
    Values x = realTones(0, 4, 2, {{1.0, 0.3, 0.0}});
    const Values before = x;
    canceller.process(viewOf(x, c.rows, 2));
    EXPECT_EQ(x, before);
    EXPECT_EQ(canceller.phasor, std::complex<float>(1.0f, 0.0f));
    EXPECT_EQ(canceller.longCount, 0);
    EXPECT_EQ(canceller.holdRows, 0);
}

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, ToneCancellerIdle,
    testing::Values(IdleCase{"NoRows", 0.3, 0.01, 0}, IdleCase{"RateAboveOne", 0.3, 2.0, 4},
                    IdleCase{"RateZero", 0.3, 0.0, 4}, IdleCase{"RateNegative", 0.3, -0.1, 4},
                    IdleCase{"RateNotANumber", 0.3, nan, 4}, IdleCase{"RateInfinite", 0.3, inf, 4},
                    IdleCase{"AngleNotANumber", nan, 0.01, 4},
                    IdleCase{"AngleInfinite", inf, 0.01, 4}),
    [](const testing::TestParamInfo<IdleCase>& info) { return info.param.name; });

// A long length below 10 has no short sum: no division by it, no hold, and the tone is still
// removed.
TEST(ToneCanceller, ShortLongLengthNeverHolds)
{
    ToneCanceller canceller(1, 1.2, 0.2);
    ASSERT_EQ(canceller.longLength, 5);
    ASSERT_EQ(canceller.shortLength, 0);
    Values x = realTones(0, 50, 1, {{0.01, 1.2, 0.0}});
    x[40] = {100.0f, 0.0f};
    canceller.process(viewOf(x, 50, 1));
    EXPECT_EQ(canceller.holdRows, 0);
    for (const auto& v : x)
        ASSERT_TRUE(std::isfinite(v.real()) && std::isfinite(v.imag()));
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
