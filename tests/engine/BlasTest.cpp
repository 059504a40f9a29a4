/*
 * Runs the process-wide BLAS function pointers, and the gemv wrapper that calls through them,
 * against OpenBLAS loaded at run time. The fixture swaps the library's entry points in before each
 * test and restores the saved ones after. Each test compares the library's result with a sum done
 * in double. The tests cover transposed gemv, row-major sgemm with B transposed, saxpby, sscal and
 * a transposed out-of-place copy.
 */
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/Blas.h"
#include "engine/dsp/Gemv.h"
#include "support/engine/RandomSignals.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

// Points the process-wide entry points at Debian's OpenBLAS for the length of a test and puts
// the previous ones back afterwards, so the stubs run against the real library whatever the
// setting says.
class Blas : public testing::Test
{
protected:
    void SetUp() override
    {
        // Where no library exists at this path the test is skipped, not failed. library stays
        // null, so TearDown returns without touching the pointers.
        const char* path = "/usr/lib/x86_64-linux-gnu/libopenblas.so.0";
        if (!std::filesystem::exists(path))
            GTEST_SKIP() << "machine: no OpenBLAS at " << path;
        library = std::make_unique<OpenBlasLibrary>(path);
        ASSERT_TRUE(library->isLoaded());
        // The current pointers are saved before they are overwritten, so TearDown can restore
        // whatever the process had.
        saved = {blasSetNumThreads, blasSgemv, blasSgemm, blasSaxpby, blasSomatcopy, blasSscal};
        const OpenBlasEntryPoints& e = library->entryPoints();
        blasSetNumThreads = e.setNumThreads;
        blasSgemv = e.sgemv;
        blasSgemm = e.sgemm;
        blasSaxpby = e.saxpby;
        blasSomatcopy = e.somatcopy;
        blasSscal = e.sscal;
        openblas_set_num_threads(1);
    }

    void TearDown() override
    {
        if (!library)
            return;
        blasSetNumThreads = saved.setNumThreads;
        blasSgemv = saved.sgemv;
        blasSgemm = saved.sgemm;
        blasSaxpby = saved.saxpby;
        blasSomatcopy = saved.somatcopy;
        blasSscal = saved.sscal;
    }

    std::vector<float> randomFloats(size_t count) { return test::randomFloats(count, rng); }

    std::unique_ptr<OpenBlasLibrary> library;
    OpenBlasEntryPoints saved;
    // A fixed seed of 17 gives the same random inputs on every run.
    std::mt19937 rng{17};
};

TEST_F(Blas, TransposedGemvSumsDownTheColumns)
{
    // 3 x 2 matrix, x of 3, y of 2: y[c] = sum_r A(r, c) x[r].
    float A[] = {1, 2, 3, 4, 5, 6};
    float x[] = {1, 10, 100};
    float y[] = {-1, -1};
    // A is 3 rows of 2 columns, row-major, and the transposed product gives y[0] = 1·1 + 3·10 +
    // 5·100 = 531. y starts at -1, and beta 0 must discard that value.
    gemv({{3, 2}, A}, {{3}, x}, {{2}, y}, true, 1.0f, 0.0f);
    EXPECT_EQ(y[0], 1 + 30 + 500);
    EXPECT_EQ(y[1], 2 + 40 + 600);

    const struct
    {
        int rows, cols;
        float alpha, beta;
    } cases[] = {{1, 1, 1.0f, 0.0f}, {5, 3, 0.5f, 1.0f}, {84, 36, -2.0f, 0.25f}};
    for (const auto& c : cases)
    {
        std::vector<float> a = randomFloats(static_cast<size_t>(c.rows * c.cols));
        std::vector<float> in = randomFloats(static_cast<size_t>(c.rows));
        std::vector<float> out = randomFloats(static_cast<size_t>(c.cols));
        const std::vector<float> out0 = out;
        gemv({{c.rows, c.cols}, a.data()}, {{c.rows}, in.data()}, {{c.cols}, out.data()}, true,
             c.alpha, c.beta);
        for (int col = 0; col < c.cols; ++col)
        {
            double sum = 0.0;
            for (int r = 0; r < c.rows; ++r)
                sum += static_cast<double>(a[r * c.cols + col]) * in[r];
            // The tolerance grows with the number of rows, since a longer float sum gathers more
            // rounding.
            EXPECT_NEAR(out[col], c.alpha * sum + c.beta * out0[col], 1e-5 * (c.rows + 1))
                << c.rows << " x " << c.cols << " column " << col;
        }
    }
}

TEST_F(Blas, SgemmRowMajorWithBTransposed)
{
    // C (m x n) = alpha A (m x k) B^T (B is n x k) + beta C, as the array core calls it.
    const int m = 4, n = 3, k = 5;
    std::vector<float> a = randomFloats(m * k), b = randomFloats(n * k), c = randomFloats(m * n);
    const std::vector<float> c0 = c;
    // Each leading dimension is a row length: k for A, k for B (n rows of k), and n for C.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 2.0f, a.data(), k, b.data(), k,
                0.5f, c.data(), n);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j)
        {
            double sum = 0.0;
            for (int l = 0; l < k; ++l)
                sum += static_cast<double>(a[i * k + l]) * b[j * k + l];
            EXPECT_NEAR(c[i * n + j], 2.0 * sum + 0.5 * c0[i * n + j], 1e-5);
        }
}

TEST_F(Blas, VectorUpdatesAndTransposedCopy)
{
    std::vector<float> x = randomFloats(7), y = randomFloats(7);
    const std::vector<float> y0 = y;
    // With unit strides, this computes y = 3x - 0.5y element by element over 7 values.
    cblas_saxpby(7, 3.0f, x.data(), 1, -0.5f, y.data(), 1);
    for (int i = 0; i < 7; ++i)
        EXPECT_NEAR(y[i], 3.0 * x[i] - 0.5 * y0[i], 1e-6);

    const std::vector<float> x0 = x;
    cblas_sscal(7, 0.25f, x.data(), 1);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(x[i], 0.25f * x0[i]) << i;

    // B (3 x 2) = A^T for A 2 x 3, row-major.
    const float a[] = {1, 2, 3, 4, 5, 6};
    float b[6] = {};
    // A is 2 rows by 3 columns with leading dimension 3. B gets leading dimension 2, the length of
    // its rows after transposing.
    cblas_somatcopy(CblasRowMajor, CblasTrans, 2, 3, 1.0f, a, 3, b, 2);
    const float expected[] = {1, 4, 2, 5, 3, 6};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(b[i], expected[i]) << i;
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
