/*
 * Checks the real FFT wrapper Fft against a double-precision DFT and against known spectra, and
 * checks its size checks, scratch layout, move and use from several threads. Samples go from
 * Matrix rows through forward into a SplitBuffer that holds, for each row, a real plane and an
 * imaginary plane of n/2 + 1 bins, and inverse takes them back. An Fft is built for one transform
 * size and a row count, and its scratch holds count x 2 x m floats. The single-row call forwardRow
 * is compared with the whole-matrix forward, so threads can each transform their own row.
 */
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/Fft.h"
#include "engine/dsp/Matrix.h"
#include "engine/dsp/SplitBuffer.h"
#include "support/CaseName.h"
#include "support/engine/RandomSignals.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

using test::randomFloats;

// Plain DFT in double: X[k] = sum_t x[t] exp(-2 pi i k t / n), k = 0 ... n/2.
void referenceDft(const float* x, int n, std::vector<double>& re, std::vector<double>& im)
{
    // assign rather than resize, so both vectors start at zero even when the caller reuses them
    // from one row to the next.
    re.assign(static_cast<size_t>(n / 2 + 1), 0.0);
    im.assign(re.size(), 0.0);
    for (int k = 0; k <= n / 2; ++k)
        for (int t = 0; t < n; ++t)
        {
            // k * t reduced modulo n keeps the angle exact for large products.
            const double angle =
                -2.0 * std::numbers::pi * static_cast<double>((int64_t{k} * t) % n) / n;
            re[static_cast<size_t>(k)] += x[t] * std::cos(angle);
            im[static_cast<size_t>(k)] += x[t] * std::sin(angle);
        }
}

// Sizes the chains use (512, 1024, 2048 for 44.1 to 192 kHz), and sizes with factors 3 and 5.
const int transformSizes[] = {32, 64, 96, 160, 480, 512, 1024, 2048, 2400};

// Runs each TEST_P below once for every size in transformSizes.
class FftSize : public testing::TestWithParam<int>
{
};

TEST_P(FftSize, ForwardMatchesDoublePrecisionDft)
{
    const int n = GetParam();
    const int rows = 3;
    Matrix in(rows, n);
    const std::vector<float> samples = randomFloats(static_cast<size_t>(rows * n), n);
    std::copy(samples.begin(), samples.end(), in.storage.begin());
    SplitBuffer<2> out(rows, n / 2 + 1);
    for (float& v : out.storage)
        v = 99.0f; // every bin, DC and Nyquist imaginary parts included, must be written
    Fft fft(n, rows);
    fft.forward(in.view(), out.view);

    // Rounding of a float transform grows like sqrt(n) log n times the signal's size.
    const double tolerance = 4e-7 * std::sqrt(static_cast<double>(n)) * std::log2(n) * 4;
    // Shared by all rows; referenceDft clears them on each call.
    std::vector<double> re, im;
    for (int r = 0; r < rows; ++r)
    {
        referenceDft(in.row(r), n, re, im);
        const SplitView<1> row = out.view.row(r);
        double worst = 0.0;
        for (int k = 0; k <= n / 2; ++k)
        {
            // The worst absolute error over real and imaginary parts. At n = 1024 the tolerance is
            // 4e-7 * 32 * 10 * 4 = 5.12e-4.
            worst = std::max(worst, std::fabs(row.re[k] - re[static_cast<size_t>(k)]));
            worst = std::max(worst, std::fabs(row.im[k] - im[static_cast<size_t>(k)]));
        }
        EXPECT_LT(worst, tolerance) << "row " << r;
        // For real input these bins are exactly real. Because the output was filled with 99 first,
        // a zero here also shows the bins were written.
        EXPECT_EQ(row.im[0], 0.0f);
        EXPECT_EQ(row.im[n / 2], 0.0f);
    }
}

TEST_P(FftSize, InverseOfForwardIsNTimesTheInputWhateverTheRealBinsCarry)
{
    const int n = GetParam();
    const int rows = 2;
    Matrix in(rows, n), back(rows, n);
    // A different second argument than in the forward test, so the sample values differ.
    const std::vector<float> samples = randomFloats(static_cast<size_t>(rows * n), n + 1);
    std::copy(samples.begin(), samples.end(), in.storage.begin());
    SplitBuffer<2> spectrum(rows, n / 2 + 1);
    Fft fft(n, rows);
    fft.forward(in.view(), spectrum.view);
    for (int r = 0; r < rows; ++r)
    {
        // The inverse ignores the imaginary parts of DC and Nyquist.
        spectrum.view.row(r).im[0] = 123.0f;
        spectrum.view.row(r).im[n / 2] = -55.0f;
    }
    fft.inverse(spectrum.view, back.view());
    // The inverse is unscaled, so the result is n times the input. At n = 512 the allowed error is
    // 1e-6 * 512 * 9, about 4.6e-3.
    const double tolerance = 1e-6 * n * std::log2(n);
    for (int64_t k = 0; k < rows * n; ++k)
        ASSERT_NEAR(back.data[k], n * in.data[k], tolerance) << k;
}

TEST_P(FftSize, ImpulseAndConstantGiveTheirTextbookSpectra)
{
    const int n = GetParam();
    Matrix in(2, n);
    // Every other sample stays zero because a new Matrix starts zeroed, and the test needs this
    // for a flat spectrum of 1.
    in.row(0)[0] = 1.0f; // unit impulse at sample 0
    std::fill(in.row(1), in.row(1) + n, 1.0f);
    SplitBuffer<2> out(2, n / 2 + 1);
    Fft fft(n, 2);
    fft.forward(in.view(), out.view);
    const SplitView<1> impulse = out.view.row(0), constant = out.view.row(1);
    for (int k = 0; k <= n / 2; ++k)
    {
        EXPECT_FLOAT_EQ(impulse.re[k], 1.0f) << k;
        EXPECT_EQ(impulse.im[k], 0.0f) << k;
        // A constant gives n at DC and zero elsewhere. The allowed error grows with n because the
        // DC sum does.
        EXPECT_NEAR(constant.re[k], k == 0 ? n : 0.0f, 1e-4f * n) << k;
        EXPECT_NEAR(constant.im[k], 0.0f, 1e-4f * n) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(ChainAndMixedRadixSizes, FftSize, testing::ValuesIn(transformSizes),
                         [](const auto& info) { return test::caseName("n", info.param); });

TEST(Fft, RefusedSizesThrowTheCreationError)
{
    // Not multiples of 32, prime factors other than 2, 3, 5, or more factors than pffft's plan
    // table holds (32 * 3^12: 8 * 3^12 has 14 factors).
    const int refused[] = {-32, 1, 16, 48, 100, 33, 224, 352, 32 * 7 * 7, 32 * 531441};
    // Only std::runtime_error is caught, so any other exception type escapes and fails the test.
    for (int n : refused)
    {
        try
        {
            Fft fft(n, 1);
            ADD_FAILURE() << n << " was accepted";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(std::string(e.what()), "pffft::Fft creation failed") << n;
        }
    }
    // 32 * 59049 is 32 * 3^10. Each size is also built with zero rows, which must not throw
    // either.
    const int accepted[] = {32, 96, 160, 1024, 32 * 3 * 3 * 5, 32 * 59049};
    for (int n : accepted)
        EXPECT_NO_THROW(Fft(n, 0)) << n;
}

TEST(Fft, ScratchRowsArePaddedAndAligned)
{
    const struct
    {
        int n, count;
        int64_t m;
    } cases[] = {{0, 4, 0}, {512, 3, 512}, {96, 2, 96}, {480, 5, 480}};
    for (const auto& c : cases)
    {
        Fft fft(c.n, c.count);
        EXPECT_EQ(fft.n, c.n);
        EXPECT_EQ(fft.count, c.count);
        // count rows of two halves, real and imaginary, of m floats each. For example, n = 512
        // with 3 rows gives 3 * 2 * 512 = 3072.
        EXPECT_EQ(fft.work.size(), static_cast<size_t>(c.count * 2 * c.m));
        EXPECT_EQ(fft.workView.extents, (std::array<int64_t, 3>{c.count, 2, c.m}));
        EXPECT_EQ(static_cast<bool>(fft.setup), c.n != 0);
        // Each half row must start on a 32-byte boundary. The loop is skipped when m is 0, because
        // there is no scratch then.
        for (int r = 0; r < c.count && c.m > 0; ++r)
            for (int half = 0; half < 2; ++half)
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&fft.workView(r, half, 0)) % 32, 0u);
    }
}

TEST(Fft, NoRowsLeaveTheOutputUntouched)
{
    Fft fft(64, 1);
    SplitBuffer<2> out(1, 33);
    for (float& v : out.storage)
        v = 5.0f;
    // A view of zero rows with null data: forward must not write anything.
    fft.forward({{0, 64}, nullptr}, out.view);
    for (float v : out.storage)
        EXPECT_EQ(v, 5.0f);
}

TEST(Fft, MisalignedRowsGiveTheSameResultsAsAlignedOnes)
{
    const int n = 256;
    std::vector<float> samples = randomFloats(n, 3);
    Matrix aligned(1, n);
    std::copy(samples.begin(), samples.end(), aligned.data);
    std::vector<float> shifted(n + 1);
    std::copy(samples.begin(), samples.end(), shifted.begin() + 1);
    Fft fft(n, 1);
    SplitBuffer<2> a(1, n / 2 + 1), b(1, n / 2 + 1);
    fft.forward(aligned.view(), a.view);
    // Starting one float into the vector offsets this row from the Matrix buffer, and the spectrum
    // must still match bit for bit.
    fft.forward({{1, n}, shifted.data() + 1}, b.view);
    EXPECT_EQ(a.storage, b.storage);

    Matrix backAligned(1, n);
    // One guard float of -1 at each end shows the inverse writes exactly n values into the offset
    // row.
    std::vector<float> backShifted(n + 2, -1.0f);
    fft.inverse(a.view, backAligned.view());
    fft.inverse(a.view, {{1, n}, backShifted.data() + 1});
    EXPECT_EQ(std::vector<float>(backShifted.begin() + 1, backShifted.end() - 1),
              backAligned.storage);
    EXPECT_EQ(backShifted.front(), -1.0f);
    EXPECT_EQ(backShifted.back(), -1.0f);
}

TEST(Fft, MoveAssignmentHandsOverPlanAndScratch)
{
    Fft target;
    EXPECT_FALSE(target.setup);
    Fft source(64, 2);
    const float* scratch = source.work.data();
    target = std::move(source);
    EXPECT_EQ(target.n, 64);
    EXPECT_EQ(target.count, 2);
    EXPECT_TRUE(target.setup);
    // The moved-to object takes over the same scratch buffer, so the pointer is unchanged.
    EXPECT_EQ(target.work.data(), scratch);
    EXPECT_EQ(target.workView.data, scratch);
    EXPECT_FALSE(source.setup);
    EXPECT_EQ(source.workView.data, nullptr);

    Matrix in(2, 64);
    in.row(1)[0] = 1.0f;
    SplitBuffer<2> out(2, 33);
    target.forward(in.view(), out.view);
    // An impulse at sample 0 of row 1 gives 1 in every bin of that row, so bin 7 shows the moved
    // plan works on the second row.
    EXPECT_FLOAT_EQ(out.view.row(1).re[7], 1.0f);
}

TEST(Fft, ThreadsTransformingTheirOwnRowsAgreeWithOneThread)
{
    const int n = 1024, rows = 8;
    Matrix in(rows, n);
    const std::vector<float> samples = randomFloats(static_cast<size_t>(rows * n), 9);
    std::copy(samples.begin(), samples.end(), in.storage.begin());
    SplitBuffer<2> serial(rows, n / 2 + 1), parallel(rows, n / 2 + 1);
    Fft fft(n, rows);
    fft.forward(in.view(), serial.view);
    std::vector<std::thread> threads;
    // Each thread passes its own row index r to forwardRow. The result must equal the serial
    // forward exactly.
    for (int r = 0; r < rows; ++r)
        threads.emplace_back(
            [&, r]
            {
                const SplitView<1> row = parallel.view.row(r);
                fft.forwardRow(r, in.row(r), row.re, row.im);
            });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(serial.storage, parallel.storage);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
