#pragma once

#include "engine/platform/OpenBlasLibrary.h"

namespace korvat {

// The engine's BLAS entry points. Each forwards its call unchanged through the process-wide
// pointer that openBlas() resolved from the loaded library and tests nothing, so build nothing
// that calls them unless openBlas().isLoaded(). The engine always passes CblasRowMajor,
// CblasNoTrans or CblasTrans, and increments of 1; OpenBLAS runs single-threaded (the worker pool
// supplies the parallelism), so calls from several pool threads at once are fine.

// Sets OpenBLAS's own thread count; the plug-in's factory sets 1.
void openblas_set_num_threads(int threads);

// y := alpha op(A) x + beta y
void cblas_sgemv(CblasOrder order, CblasTranspose trans, int m, int n, float alpha, const float* a,
                 int lda, const float* x, int incX, float beta, float* y, int incY);

// C := alpha op(A) op(B) + beta C, op(A) m x k, op(B) k x n
void cblas_sgemm(CblasOrder order, CblasTranspose transA, CblasTranspose transB, int m, int n,
                 int k, float alpha, const float* a, int lda, const float* b, int ldb, float beta,
                 float* c, int ldc);

// y := alpha x + beta y
void cblas_saxpby(int n, float alpha, const float* x, int incX, float beta, float* y, int incY);

// B := alpha op(A), out of place; A is rows x cols
void cblas_somatcopy(CblasOrder order, CblasTranspose trans, int rows, int cols, float alpha,
                     const float* a, int lda, float* b, int ldb);

// x := alpha x
void cblas_sscal(int n, float alpha, float* x, int incX);

} // namespace korvat
