/*
 * Checks the dense matrix-vector kernels against sums in double and against each other bit for
 * bit. gemv runs through its dispatched entry and its portable kernel over a grid of shapes and
 * alpha/beta pairs. The split-complex product, the two-vector pair product and the many-row pair
 * product are each compared exactly with chains of plain gemv calls, so any of them can replace
 * those calls without changing a result. Outputs start as NaN, so an element a kernel fails to
 * write cannot match. A 7.0 sentinel past each written range must survive.
 */
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/CpuFeatures.h"
#include "engine/dsp/Gemv.h"
#include "support/engine/KernelPaths.h"
#include "support/engine/RandomSignals.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

using GemvKernel = void (*)(const ArrayView<2>&, const ArrayView<1>&, const ArrayView<1>&, float,
                            float);

// Adapts gemv to the GemvKernel signature by fixing its extra bool argument to false, so the
// dispatched entry and portable::gemv can share one table and one test loop.
void dispatched(const ArrayView<2>& A, const ArrayView<1>& x, const ArrayView<1>& y, float alpha,
                float beta)
{
    gemv(A, x, y, false, alpha, beta);
}

// Each kernel in this table is run over the whole shape grid; its name goes into the trace so a
// failure says which path broke.
const struct
{
    const char* name;
    GemvKernel kernel;
} kernels[] = {{"dispatched", dispatched}, {"portable", portable::gemv}};

using test::randomFloats;

// Rows around the four-row grouping, columns around the 8-wide, 4-wide and
// scalar stages.
const int64_t rowCounts[] = {0, 1, 3, 4, 5, 7, 8, 9, 36};
// The column counts straddle each stage width: 7, 8 and 9 around eight, 3, 4 and 5 around four,
// and 15, 16, 17 and 33 leave remainders after several full groups. 84 is the column count of the
// encoder-shaped test below.
const int64_t colCounts[] = {0, 1, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 33, 84};

// One (alpha, beta) pair, applied as y = alpha * A x + beta * y.
struct Scaling
{
    float alpha, beta;
};
// -0.0 compares equal to 0.0, so the test below fills y with NaN for both signs of zero beta and
// neither may let it through. {0, 1} leaves only beta * y.
const Scaling scalings[] = {{1.0f, 0.0f}, {1.0f, -0.0f},  {0.5f, 0.0f},
                            {1.0f, 1.0f}, {-2.0f, 0.25f}, {0.0f, 1.0f}};

// For every kernel, shape and scaling, checks each row against a double-precision dot product,
// with a tolerance that grows with the row length and size of the terms.
TEST(Gemv, MatchesDoublePrecisionSumsOverManyShapes)
{
    std::mt19937 rng(5);
    // Used as the old contents of y when beta is zero, so that any read of y shows in the result.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const auto& k : kernels)
        for (int64_t rows : rowCounts)
            for (int64_t cols : colCounts)
                for (const Scaling& s : scalings)
                {
                    SCOPED_TRACE(testing::Message() << k.name << " " << rows << " x " << cols
                                                    << " alpha " << s.alpha << " beta " << s.beta);
                    // A is row-major: element (i, j) sits at i * cols + j, which is how the
                    // reference loop reads it.
                    std::vector<float> A = randomFloats(static_cast<size_t>(rows * cols), rng);
                    std::vector<float> x = randomFloats(static_cast<size_t>(cols), rng);
                    std::vector<float> y = randomFloats(static_cast<size_t>(rows), rng);
                    // With beta 0, y's old contents must not reach the result, NaN
                    // included.
                    if (s.beta == 0.0f)
                        y.assign(y.size(), nan);
                    // Copied before the sentinel is appended, so y0 has exactly rows elements: the
                    // old values that beta scales.
                    const std::vector<float> y0 = y;
                    y.push_back(7.0f); // one past the end: must stay untouched
                    k.kernel({{rows, cols}, A.data()}, {{cols}, x.data()}, {{rows}, y.data()},
                             s.alpha, s.beta);
                    for (int64_t i = 0; i < rows; ++i)
                    {
                        // sum is the reference dot product in double. magnitude adds the absolute
                        // value of each term, so the tolerance follows the size of the terms even
                        // when they cancel.
                        double sum = 0.0, magnitude = 0.0;
                        for (int64_t j = 0; j < cols; ++j)
                        {
                            sum += static_cast<double>(A[i * cols + j]) * x[j];
                            magnitude += std::fabs(static_cast<double>(A[i * cols + j]) * x[j]);
                        }
                        double expected = s.alpha * sum;
                        double scale = std::fabs(s.alpha) * magnitude;
                        // y0 holds NaN when beta is zero, so its term is added only for a nonzero
                        // beta. Otherwise the expected value would be NaN.
                        if (s.beta != 0.0f)
                        {
                            expected += static_cast<double>(s.beta) * y0[i];
                            scale += std::fabs(s.beta * y0[i]);
                        }
                        // ASSERT ends the sweep at the first non-finite row, such as a NaN from y
                        // leaking through with beta 0, instead of reporting it for every later
                        // case.
                        ASSERT_TRUE(std::isfinite(y[i])) << "row " << i;
                        // Tolerance is about 2e-7 per term plus two. For example, 84 columns with
                        // scale 10 allow 2e-7 * 86 * 10, about 1.7e-4. The 1e-30 keeps it positive
                        // when scale is 0, which then demands an almost exact zero.
                        EXPECT_NEAR(y[i], expected, 2e-7 * (cols + 2) * (scale + 1e-30))
                            << "row " << i;
                    }
                    // The sentinel at index rows checks that no kernel writes past the end of y.
                    EXPECT_EQ(y.back(), 7.0f);
                }
}

// The dispatched and portable kernels on one 36 x 84 product must agree within an absolute 1e-5
// per row.
TEST(Gemv, BothPathsAgreeOnTheEncoderShape)
{
    // 36 ambisonic channels from 84 capsules: the shape of the audio-path
    // products.
    std::mt19937 rng(11);
    std::vector<float> A = randomFloats(36 * 84, rng), x = randomFloats(84, rng);
    std::vector<float> fast(36), plain(36);
    gemv({{36, 84}, A.data()}, {{84}, x.data()}, {{36}, fast.data()}, false, 1.0f, 0.0f);
    portable::gemv({{36, 84}, A.data()}, {{84}, x.data()}, {{36}, plain.data()}, 1.0f, 0.0f);
    for (int i = 0; i < 36; ++i)
        EXPECT_NEAR(fast[i], plain[i], 1e-5f) << i;
}

using SplitKernel = void (*)(const SplitView<2>&, const SplitView<1>&, const SplitView<1>&);

// splitGemv and each of its vector paths that this processor runs.
std::vector<std::pair<const char*, SplitKernel>> splitKernels()
{
    // The dispatched entry is always tested. Each instruction-set path is added only when the
    // processor reports it, so the test never runs code the machine cannot execute.
    std::vector<std::pair<const char*, SplitKernel>> paths{{"dispatched", splitGemv}};
    if (haveAvx2Fma())
        paths.emplace_back("AVX2", splitGemvOnAvx2);
    if (haveAvx512())
        paths.emplace_back("AVX-512", splitGemvOnAvx512);
    return paths;
}

// The split-complex product against the four real products it replaces (bit for bit: the
// encoder's output must not change) and against complex sums in double. The row counts cover
// the groups of eight, four, two and one rows of the AVX-512 path and their combinations.
TEST(SplitGemv, EqualsTheFourRealProductsExactly)
{
    // Covers every count from 0 to 11 and a few larger ones. 14, 15 and 25 combine groups of
    // eight, four, two and one rows.
    const int64_t splitRowCounts[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15, 16, 25, 36};
    std::mt19937 rng(17);
    for (const auto& [path, kernel] : splitKernels())
        for (int64_t rows : splitRowCounts)
            for (int64_t cols : colCounts)
            {
                SCOPED_TRACE(testing::Message() << path << ": " << rows << " x " << cols);
                std::vector<float> aRe = randomFloats(size_t(rows * cols), rng);
                std::vector<float> aIm = randomFloats(size_t(rows * cols), rng);
                std::vector<float> xRe = randomFloats(size_t(cols), rng);
                std::vector<float> xIm = randomFloats(size_t(cols), rng);
                const float nan = std::numeric_limits<float>::quiet_NaN();
                // Each output has rows elements of NaN plus a sentinel slot, so an unwritten
                // element fails the exact comparison below.
                std::vector<float> yRe(size_t(rows) + 1, nan), yIm(size_t(rows) + 1, nan);
                yRe.back() = yIm.back() = 7.0f; // one past the end: must stay untouched
                // SplitView holds the real-plane pointer, the imaginary-plane pointer, the shape
                // and the strides. The matrix rows are cols apart with unit element stride.
                kernel({aRe.data(), aIm.data(), {rows, cols}, {cols, 1}},
                       {xRe.data(), xIm.data(), {cols}, {1}},
                       {yRe.data(), yIm.data(), {rows}, {1}});

                std::vector<float> re(static_cast<size_t>(rows)), im(static_cast<size_t>(rows));
                const ArrayView<2> are{{rows, cols}, aRe.data()}, aim{{rows, cols}, aIm.data()};
                const ArrayView<1> xre{{cols}, xRe.data()}, xim{{cols}, xIm.data()};
                // The four calls build re = Are xre - Aim xim and im = Aim xre + Are xim. The
                // first call stores Aim xim with a zero beta. The second adds Are xre with beta -1
                // applied to it. The im calls store first and then add with beta 1. The split
                // kernel must reproduce these roundings in this order.
                gemv(aim, xim, {{rows}, re.data()}, false, 1.0f, -0.0f);
                gemv(are, xre, {{rows}, re.data()}, false, 1.0f, -1.0f);
                gemv(aim, xre, {{rows}, im.data()}, false, 1.0f, 0.0f);
                gemv(are, xim, {{rows}, im.data()}, false, 1.0f, 1.0f);
                for (int64_t i = 0; i < rows; ++i)
                {
                    // Exact equality: the split product must give the same float as the four-call
                    // sequence, not merely a close one.
                    EXPECT_EQ(yRe[size_t(i)], re[size_t(i)]) << "row " << i;
                    EXPECT_EQ(yIm[size_t(i)], im[size_t(i)]) << "row " << i;
                    double sumRe = 0.0, sumIm = 0.0, magnitude = 0.0;
                    for (int64_t j = 0; j < cols; ++j)
                    {
                        const double ar = aRe[size_t(i * cols + j)];
                        const double ai = aIm[size_t(i * cols + j)];
                        sumRe += ar * xRe[size_t(j)] - ai * xIm[size_t(j)];
                        sumIm += ar * xIm[size_t(j)] + ai * xRe[size_t(j)];
                        // magnitude sums only the matrix entries' absolute values. The
                        // randomFloats vectors multiply it in the tolerance below, 4e-7 per column
                        // plus two.
                        magnitude += std::fabs(ar) + std::fabs(ai);
                    }
                    EXPECT_NEAR(yRe[size_t(i)], sumRe, 4e-7 * (cols + 2) * (magnitude + 1e-30));
                    EXPECT_NEAR(yIm[size_t(i)], sumIm, 4e-7 * (cols + 2) * (magnitude + 1e-30));
                }
                EXPECT_EQ(yRe.back(), 7.0f);
                EXPECT_EQ(yIm.back(), 7.0f);
            }
}

// Two products with one matrix: each equals gemv's (alpha 1, beta 0) bit for bit, which the
// test above ties to sums in double; whatever y held before is not read.
TEST(GemvPair, EqualsTwoGemvCallsExactly)
{
    // For every shape, gemvPair's two outputs are checked against two separate gemv calls on the
    // same matrix.
    std::mt19937 rng(19);
    for (int64_t rows : rowCounts)
        for (int64_t cols : colCounts)
        {
            SCOPED_TRACE(testing::Message() << rows << " x " << cols);
            std::vector<float> a = randomFloats(size_t(rows * cols), rng);
            std::vector<float> x0 = randomFloats(size_t(cols), rng);
            std::vector<float> x1 = randomFloats(size_t(cols), rng);
            const float nan = std::numeric_limits<float>::quiet_NaN();
            // Both outputs start as NaN, so each row must be written and the old contents of y
            // cannot reach a result.
            std::vector<float> y0(size_t(rows) + 1, nan), y1(size_t(rows) + 1, nan);
            y0.back() = y1.back() = 7.0f; // one past the end: must stay untouched
            const ArrayView<2> matrix{{rows, cols}, a.data()};
            // One matrix with two (x, y) pairs. Each y gets A times its own x.
            gemvPair(matrix, {{cols}, x0.data()}, {{rows}, y0.data()}, {{cols}, x1.data()},
                     {{rows}, y1.data()});
            // The reference outputs also start as NaN; gemv with beta 0 has to overwrite them.
            std::vector<float> expected0(size_t(rows), nan), expected1(size_t(rows), nan);
            gemv(matrix, {{cols}, x0.data()}, {{rows}, expected0.data()}, false, 1.0f, 0.0f);
            gemv(matrix, {{cols}, x1.data()}, {{rows}, expected1.data()}, false, 1.0f, 0.0f);
            for (int64_t i = 0; i < rows; ++i)
            {
                EXPECT_EQ(y0[size_t(i)], expected0[size_t(i)]) << "row " << i;
                EXPECT_EQ(y1[size_t(i)], expected1[size_t(i)]) << "row " << i;
            }
            EXPECT_EQ(y0.back(), 7.0f);
            EXPECT_EQ(y1.back(), 7.0f);
        }
}

// Both planes of several rows through one matrix: every product equals gemv's (alpha 1, beta 0)
// bit for bit, on the vector path (two rows per 512-bit register where the processor has them,
// the odd last row alone, rows of A beyond the groups of four, columns beyond 64 on the one-row
// kernel) and on the portable one; the gaps between the rows of y are not written.
TEST(GemvPairRows, EqualsGemvOfEveryRowExactly)
{
    // Matrix row counts cover groups of four with leftovers: 5, 17 and 33. Column counts include
    // 64 and 65, around the one-row kernel's limit named in the comment above.
    const int64_t matrixRows[] = {1, 3, 4, 5, 8, 17, 32, 33};
    const int64_t matrixCols[] = {1, 3, 4, 7, 8, 12, 16, 17, 36, 64, 65};
    // Includes zero vector rows, an even count that fills two-row registers, and odd counts that
    // leave a last row alone.
    const int64_t vectorRows[] = {0, 1, 2, 3, 5};
    std::mt19937 rng(23);
    for (const test::KernelPath path : test::kernelPaths())
        for (int64_t rows : matrixRows)
            for (int64_t cols : matrixCols)
                for (int64_t count : vectorRows)
                {
                    SCOPED_TRACE(testing::Message() << test::kernelPathName(path) << ": " << rows
                                                    << " x " << cols << ", " << count << " rows");
                    // Both strides are wider than a row, so every x row has 3 unused floats after
                    // it and every y row 2. The test reads only the first and checks that the
                    // second stay 7.0.
                    const int64_t xStride = cols + 3;
                    const int64_t yStride = rows + 2;
                    std::vector<float> a = randomFloats(size_t(rows * cols), rng);
                    std::vector<float> xRe = randomFloats(size_t(count * xStride), rng);
                    std::vector<float> xIm = randomFloats(size_t(count * xStride), rng);
                    const float nan = std::numeric_limits<float>::quiet_NaN();
                    std::vector<float> yRe(size_t(count * yStride), 7.0f);
                    std::vector<float> yIm(size_t(count * yStride), 7.0f);
                    // Only the first rows elements of each output row become NaN; the gap after
                    // them keeps 7.0.
                    for (int64_t p = 0; p < count; ++p)
                        for (int64_t i = 0; i < rows; ++i)
                            yRe[size_t(p * yStride + i)] = yIm[size_t(p * yStride + i)] = nan;
                    const ArrayView<2> matrix{{rows, cols}, a.data()};
                    std::vector<float> expectedRe(static_cast<size_t>(rows));
                    std::vector<float> expectedIm(static_cast<size_t>(rows));
                    // A also by its columns, at a stride wider than a column and from an offset,
                    // as the array core reads its decoder out of the smoothed matrix.
                    const int64_t columnStride = rows + 5;
                    // A copy of A stored by columns from offset 2. Element (i, c) is at 2 + c *
                    // columnStride + i, and the padding is NaN. For 3 rows and 4 columns,
                    // columnStride is 8 and element (1, 2) sits at 2 + 16 + 1 = 19.
                    std::vector<float> columns(size_t(cols * columnStride + 2), nan);
                    for (int64_t i = 0; i < rows; ++i)
                        for (int64_t c = 0; c < cols; ++c)
                            columns[size_t(2 + c * columnStride + i)] = a[size_t(i * cols + c)];
                    // Both forms are checked against the same gemv results, row by row, from the
                    // same inputs.
                    for (const bool byColumns : {false, true})
                    {
                        SCOPED_TRACE(byColumns ? "by columns" : "by rows");
                        const test::ScopedKernelPath onPath(path);
                        const SplitView<2> x{xRe.data(), xIm.data(), {count, cols}, {xStride, 1}};
                        const SplitView<2> y{yRe.data(), yIm.data(), {count, rows}, {yStride, 1}};
                        if (!byColumns)
                            gemvPairRows(matrix, x, y);
                        else if (!gemvPairRowsByColumns(columns.data() + 2, columnStride, rows, cols,
                                                        x, y))
                        {
                            EXPECT_FALSE(haveAvx512()) << "AVX-512 runs the kernel by columns";
                            continue;
                        }
                        for (int64_t p = 0; p < count; ++p)
                        {
                            // The reference for output row p is a plain gemv of the matrix with
                            // row p of each plane of x.
                            gemv(matrix, {{cols}, xRe.data() + p * xStride},
                                 {{rows}, expectedRe.data()}, false, 1.0f, 0.0f);
                            gemv(matrix, {{cols}, xIm.data() + p * xStride},
                                 {{rows}, expectedIm.data()}, false, 1.0f, 0.0f);
                            for (int64_t i = 0; i < rows; ++i)
                            {
                                // Compared by bits, as the test's description requires, so the
                                // pair kernel must match gemv exactly and not just within a
                                // tolerance.
                                EXPECT_TRUE(test::sameBits(yRe[size_t(p * yStride + i)],
                                                     expectedRe[size_t(i)]))
                                    << "row " << p << ", element " << i << ": "
                                    << yRe[size_t(p * yStride + i)] << " vs " << expectedRe[size_t(i)];
                                EXPECT_TRUE(test::sameBits(yIm[size_t(p * yStride + i)],
                                                     expectedIm[size_t(i)]))
                                    << "row " << p << ", element " << i << ": "
                                    << yIm[size_t(p * yStride + i)] << " vs " << expectedIm[size_t(i)];
                                // The next form must write every element again.
                                yRe[size_t(p * yStride + i)] = yIm[size_t(p * yStride + i)] = nan;
                            }
                            // The gap between output rows, from index rows up to yStride, must
                            // still hold 7.0 after either form has run.
                            for (int64_t i = rows; i < yStride; ++i)
                            {
                                EXPECT_EQ(yRe[size_t(p * yStride + i)], 7.0f) << "row " << p;
                                EXPECT_EQ(yIm[size_t(p * yStride + i)], 7.0f) << "row " << p;
                            }
                        }
                    }
                }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
