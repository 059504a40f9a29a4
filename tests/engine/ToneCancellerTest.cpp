#include <cmath>
#include <complex>
#include <limits>
#include <ostream>
#include <random>
#include <string>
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
