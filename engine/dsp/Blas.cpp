/*
 * Defines the engine's BLAS entry points. Each passes its arguments, in the same order and
 * unchanged, to the matching function declared by the OpenBLAS loader header, and adds no checks
 * or state of its own.
 */
#include "engine/dsp/Blas.h"

namespace korvat {

void openblas_set_num_threads(int threads)
{
    blasSetNumThreads(threads);
}

void cblas_sgemv(CblasOrder order, CblasTranspose trans, int m, int n, float alpha, const float* a,
                 int lda, const float* x, int incX, float beta, float* y, int incY)
{
    blasSgemv(order, trans, m, n, alpha, a, lda, x, incX, beta, y, incY);
}

void cblas_sgemm(CblasOrder order, CblasTranspose transA, CblasTranspose transB, int m, int n,
                 int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta,
                 float* c, int ldc)
{
    // Arguments follow the CBLAS convention: with CblasRowMajor, lda, ldb and ldc are the row
    // strides of A, B and C in elements.
    blasSgemm(order, transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void cblas_saxpby(int n, float alpha, const float* x, int incX, float beta, float* y, int incY)
{
    blasSaxpby(n, alpha, x, incX, beta, y, incY);
}

void cblas_somatcopy(CblasOrder order, CblasTranspose trans, int rows, int cols, float alpha,
                     const float* a, int lda, float* b, int ldb)
{
    blasSomatcopy(order, trans, rows, cols, alpha, a, lda, b, ldb);
}

void cblas_sscal(int n, float alpha, float* x, int incX)
{
    blasSscal(n, alpha, x, incX);
}

} // namespace korvat
