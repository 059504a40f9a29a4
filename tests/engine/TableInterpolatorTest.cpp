#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/encoder/TableInterpolator.h"
#include "support/CaseName.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

using Complex = std::complex<double>;
constexpr double pi = std::numbers::pi;

// A short real response h[t] at times firstTime ... firstTime + taps.size() - 1 (negative times
// included), with its transform H(w) = sum_t h[t] e^{-i w t} in double.
struct ShortResponse
{
    int firstTime = 0;
    std::vector<double> taps;

    Complex at(double w) const
    {
        Complex sum = 0.0;
        for (size_t k = 0; k < taps.size(); ++k)
            sum += taps[k] * std::polar(1.0, -w * (firstTime + static_cast<int>(k)));
        return sum;
    }
};

ShortResponse randomResponse(int firstTime, int length, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    ShortResponse h{firstTime, std::vector<double>(static_cast<size_t>(length))};
    for (double& tap : h.taps)
        tap = dist(rng);
    return h;
}

// A table of `rows` rows by the responses' count of columns; row g of column c holds
// H_c(2 pi g / n), so that row g is bin g of an n-point transform.
SplitBuffer<2> tableOf(const std::vector<ShortResponse>& responses, int rows, int n)
{
    SplitBuffer<2> table(rows, static_cast<int>(responses.size()));
    for (int g = 0; g < rows; ++g)
        for (size_t c = 0; c < responses.size(); ++c)
        {
            const Complex value = responses[c].at(2.0 * pi * g / n);
            table.view.re[g * table.view.strides[0] + static_cast<int64_t>(c)] =
                static_cast<float>(value.real());
            table.view.im[g * table.view.strides[0] + static_cast<int64_t>(c)] =
                static_cast<float>(value.imag());
        }
    return table;
}

std::complex<float> at(const SplitView<2>& v, int64_t row, int64_t column)
{
    const int64_t offset = row * v.strides[0] + column * v.strides[1];
    return {v.re[offset], v.im[offset]};
}

struct SizeCase
{
    int rows;
    int fftSize;
};

TEST(TableInterpolator, TransformSizeFromRowCount)
{
    // N is the smallest power of two not below 2 * rows + 94; fine has N + 7 rows.
    const SizeCase cases[] = {{97, 512}, {1, 128}, {17, 128}, {18, 256}, {81, 256}, {82, 512}};
    for (const SizeCase& c : cases)
    {
        SplitBuffer<2> table(c.rows, 2);
        const TableInterpolator interpolator(table.view, 1);
        EXPECT_EQ(interpolator.fftSize, c.fftSize) << c.rows << " rows";
        EXPECT_EQ(interpolator.fine.view.extents[0], c.fftSize + 7) << c.rows << " rows";
        EXPECT_EQ(interpolator.fine.view.extents[1], 2);
        EXPECT_EQ(interpolator.edge.count, 2);
    }
}

struct StepCase
{
    float rowStep;
    int firstTime;
    int length;
};

class TableInterpolatorStep : public testing::TestWithParam<StepCase>
{
};

// A table that is the transform of short real sequences, read at evenly stepped positions,
// matches the transforms at those positions. Positions below row 1 draw on the conjugate guard
// rows; positions near the end of the table are left out, since the constant continuation past
// the last row is not the sequences' transform.
TEST_P(TableInterpolatorStep, MatchesTheTransformOfShortSequences)
{
    const StepCase step = GetParam();
    const int rows = 97;
    const int n = 512;
    std::vector<ShortResponse> responses;
    for (unsigned seed = 1; seed <= 5; ++seed)
        responses.push_back(randomResponse(step.firstTime, step.length, seed));
    responses.push_back({0, {1.0}});  // flat
    responses.push_back({3, {1.0}});  // pure delay
    responses.push_back({-2, {1.0}}); // pure advance

    const SplitBuffer<2> table = tableOf(responses, rows, n);
    const TableInterpolator interpolator(table.view, 1);
    ASSERT_EQ(interpolator.fftSize, n);

    const int outRows = static_cast<int>((rows - 8) / step.rowStep);
    SplitBuffer<2> out(outRows, static_cast<int>(responses.size()));
    interpolator.sample(out.view, step.rowStep);

    double worst = 0.0;
    for (int i = 0; i < outRows; ++i)
        for (size_t c = 0; c < responses.size(); ++c)
        {
            const Complex expected = responses[c].at(2.0 * pi * i * step.rowStep / n);
            const std::complex<float> got = at(out.view, i, static_cast<int64_t>(c));
            const double error = std::abs(Complex(got.real(), got.imag()) - expected);
            worst = std::max(worst, error);
            ASSERT_LT(error, 2e-3 * (1.0 + std::abs(expected)))
                << "row " << i << " column " << c << " position " << i * step.rowStep;
        }
    RecordProperty("worstError", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(Steps, TableInterpolatorStep,
                         testing::Values(StepCase{0.37f, 0, 8}, StepCase{0.5f, -3, 8},
                                         StepCase{0.8137f, -4, 9}, StepCase{1.3f, 0, 12},
                                         StepCase{0.0917f, -1, 6}),
                         [](const auto& info)
                         {
                             return test::caseName("rowStep", info.param.rowStep, "first",
                                                   info.param.firstTime, "length",
                                                   info.param.length);
                         });

// With a row step of 0.5 every position falls on a fine row: output row i is fine bin i.
TEST(TableInterpolator, HalfStepReadsTheFineBins)
{
    const std::vector<ShortResponse> responses = {randomResponse(-2, 7, 11),
                                                  randomResponse(0, 5, 12)};
    const SplitBuffer<2> table = tableOf(responses, 97, 512);
    const TableInterpolator interpolator(table.view, 1);
    SplitBuffer<2> out(300, 2);
    interpolator.sample(out.view, 0.5f);
    for (int i = 0; i < 300; ++i)
        for (int c = 0; c < 2; ++c)
        {
            const std::complex<float> fineBin = at(interpolator.fine.view, 3 + i, c);
            const std::complex<float> got = at(out.view, i, c);
            EXPECT_NEAR(got.real(), fineBin.real(), 1e-5f * (1.0f + std::abs(fineBin)));
            EXPECT_NEAR(got.imag(), fineBin.imag(), 1e-5f * (1.0f + std::abs(fineBin)));
        }
}

// The fine spectrum's guard rows continue it to negative frequencies with the conjugate (the
// spectrum of a real response) and beyond its top with the edge value.
TEST(TableInterpolator, GuardRows)
{
    const std::vector<ShortResponse> responses = {randomResponse(-1, 6, 21)};
    const SplitBuffer<2> table = tableOf(responses, 20, 256);
    const TableInterpolator interpolator(table.view, 1);
    const int n = interpolator.fftSize;
    const SplitView<2>& fine = interpolator.fine.view;
    for (int g = 0; g < 3; ++g)
        EXPECT_EQ(at(fine, g, 0), std::conj(at(fine, 6 - g, 0))) << "guard row " << g;
    for (int g = n + 4; g < n + 7; ++g)
        EXPECT_EQ(at(fine, g, 0), at(table.view, 19, 0)) << "edge row " << g;
    // Even fine bins sit on the table's rows.
    for (int g = 0; g < 15; ++g)
    {
        const std::complex<float> fineBin = at(fine, 3 + 2 * g, 0);
        EXPECT_NEAR(std::abs(fineBin - at(table.view, g, 0)), 0.0f, 2e-3f) << "row " << g;
    }
}

struct EdgeCase
{
    int edgeMode;
    float rowStep;
    int firstEdgeRow; // first output row that must hold the edge value
};

// Positions that reach fine bin N (table row N/2), negative positions and NaN give the edge
// value: the table's last row in edge mode 1, zero in any other mode.
TEST(TableInterpolator, PositionsOutsideTheSpectrumGiveTheEdge)
{
    const int rows = 97; // N = 512: the switch comes where 1 + 2 * i * rowStep reaches 513
    const EdgeCase cases[] = {
        {1, 0.5f, 512}, {0, 0.5f, 512}, {1, 2.0f, 128}, {0, 1.0f, 256},
        {1, -0.75f, 1}, {0, -0.25f, 3}, {1, std::nanf(""), 1},
    };
    const std::vector<ShortResponse> responses = {randomResponse(0, 4, 31), {1, {0.5}}};
    const SplitBuffer<2> table = tableOf(responses, rows, 512);
    for (const EdgeCase& e : cases)
    {
        const TableInterpolator interpolator(table.view, e.edgeMode);
        const int outRows = e.firstEdgeRow + 20;
        SplitBuffer<2> out(outRows, 2);
        // Garbage in the output must not survive.
        for (float& v : out.storage)
            v = 1e6f;
        interpolator.sample(out.view, e.rowStep);
        for (int c = 0; c < 2; ++c)
        {
            const std::complex<float> edge =
                e.edgeMode == 1 ? at(table.view, rows - 1, c) : std::complex<float>(0.0f, 0.0f);
            EXPECT_EQ(interpolator.edge.data[c], edge);
            for (int i = e.firstEdgeRow; i < outRows; ++i)
                EXPECT_EQ(at(out.view, i, c), edge)
                    << "mode " << e.edgeMode << " step " << e.rowStep << " row " << i;
            if (e.firstEdgeRow > 0)
            {
                EXPECT_NE(at(out.view, e.firstEdgeRow - 1, c).real(), 1e6f);
            }
        }
    }
}

// Row 0 reads fine bin 0 (the table's row 0, up to the round trip) whatever the step.
TEST(TableInterpolator, RowZeroIsTheFirstTableRow)
{
    const std::vector<ShortResponse> responses = {randomResponse(-3, 9, 41)};
    const SplitBuffer<2> table = tableOf(responses, 97, 512);
    const TableInterpolator interpolator(table.view, 1);
    for (float step : {0.1f, 0.77f, 3.0f, -0.5f})
    {
        SplitBuffer<2> out(4, 1);
        interpolator.sample(out.view, step);
        EXPECT_NEAR(std::abs(at(out.view, 0, 0) - at(table.view, 0, 0)), 0.0f, 1e-3f);
    }
}

// Table and output may have any strides: a transposed table and an output with a column stride
// give the same values as the dense layouts.
TEST(TableInterpolator, StridedTableAndOutput)
{
    const int rows = 40;
    const int columns = 3;
    std::vector<ShortResponse> responses;
    for (unsigned seed = 0; seed < columns; ++seed)
        responses.push_back(randomResponse(-2, 6, 50 + seed));
    const SplitBuffer<2> dense = tableOf(responses, rows, 256);

    // Column-major copy of the same table.
    SplitBuffer<2> transposedStorage(columns, rows);
    for (int g = 0; g < rows; ++g)
        for (int c = 0; c < columns; ++c)
        {
            transposedStorage.view.re[c * rows + g] = dense.view.re[g * columns + c];
            transposedStorage.view.im[c * rows + g] = dense.view.im[g * columns + c];
        }
    const SplitView<2> strided{transposedStorage.view.re, transposedStorage.view.im,
                               {rows, columns}, {1, rows}};

    const TableInterpolator fromDense(dense.view, 1);
    const TableInterpolator fromStrided(strided, 1);
    EXPECT_EQ(fromDense.fine.storage, fromStrided.fine.storage);

    const int outRows = 150;
    SplitBuffer<2> denseOut(outRows, columns);
    fromDense.sample(denseOut.view, 0.61f);
    SplitBuffer<2> wideOut(outRows, 2 * columns);
    const SplitView<2> stridedOut{wideOut.view.re + 1, wideOut.view.im + 1, {outRows, columns},
                                  {2 * columns, 2}};
    fromDense.sample(stridedOut, 0.61f);
    for (int i = 0; i < outRows; ++i)
        for (int c = 0; c < columns; ++c)
        {
            EXPECT_EQ(at(stridedOut, i, c), at(denseOut.view, i, c));
            EXPECT_EQ(wideOut.view.re[i * 2 * columns + 2 * c], 0.0f) << "gap column written";
        }
}

// Several threads may sample one interpolator at once.
TEST(TableInterpolator, ConcurrentSampling)
{
    std::vector<ShortResponse> responses;
    for (unsigned seed = 0; seed < 8; ++seed)
        responses.push_back(randomResponse(0, 5, 70 + seed));
    const SplitBuffer<2> table = tableOf(responses, 97, 512);
    const TableInterpolator interpolator(table.view, 1);
    SplitBuffer<2> reference(257, 8);
    interpolator.sample(reference.view, 0.43f);

    std::vector<SplitBuffer<2>> outs(4, SplitBuffer<2>(257, 8));
    std::vector<std::thread> threads;
    for (SplitBuffer<2>& out : outs)
        threads.emplace_back([&interpolator, &out] { interpolator.sample(out.view, 0.43f); });
    for (std::thread& t : threads)
        t.join();
    for (const SplitBuffer<2>& out : outs)
        EXPECT_EQ(out.storage, reference.storage);
}

// The band-limited impulse response, in closed form: zero-padding to 2a, keeping bins
// 0 ... a/2 - 1 and scaling by 1/a leaves (1 + 2 sum_{k=1}^{a/2-1} cos(pi k t / a)) / a at time
// t after the impulse.
double bandLimitedImpulse(int64_t a, int64_t t)
{
    double sum = 1.0;
    for (int64_t k = 1; k < a / 2; ++k)
        sum += 2.0 * std::cos(pi * static_cast<double>(k * t) / static_cast<double>(a));
    return sum / static_cast<double>(a);
}

struct BandLimitCase
{
    int taps;
    int64_t a;
    int impulseAt;
};

TEST(BandLimitResponses, ImpulsesComeBackAsLowPassResponsesShiftedByThree)
{
    const BandLimitCase cases[] = {{32, 128, 0}, {32, 128, 17}, {33, 256, 5}, {1, 128, 0},
                                   {200, 512, 199}};
    for (const BandLimitCase& c : cases)
    {
        const int channels = 2;
        std::vector<float> samples(static_cast<size_t>(c.taps * channels), 0.0f);
        samples[static_cast<size_t>(c.impulseAt * channels)] = 1.0f;
        samples[static_cast<size_t>(c.impulseAt * channels + 1)] = -0.5f;
        const ArrayView<2> responses{{c.taps, channels}, samples.data()};

        const BandLimitedResponses result = bandLimitResponses(responses);
        EXPECT_EQ(result.taps, c.taps);
        ASSERT_EQ(result.responses.rows, 2 * c.a);
        ASSERT_EQ(result.responses.cols, channels);
        for (int64_t r = 0; r < 2 * c.a; ++r)
        {
            const double expected = bandLimitedImpulse(c.a, r - 3 - c.impulseAt);
            EXPECT_NEAR(result.responses.row(r)[0], expected, 1e-5) << "row " << r;
            EXPECT_NEAR(result.responses.row(r)[1], -0.5 * expected, 1e-5) << "row " << r;
        }
        // Centred on row 3 + impulse.
        for (int64_t r = 0; r < 2 * c.a; ++r)
            EXPECT_LE(result.responses.row(r)[0], result.responses.row(3 + c.impulseAt)[0]);
    }
}

TEST(ScaleArray, ScalesEveryElement)
{
    // 7 x 3 = 21 elements: one block of 16, one of 4 and one single element.
    std::vector<float> values(21);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>(i) - 10.0f;
    scaleArray(ArrayView<2>{{7, 3}, values.data()}, -2.5f);
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(values[i], (static_cast<float>(i) - 10.0f) * -2.5f);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
