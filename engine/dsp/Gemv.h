#pragma once

#include "engine/dsp/ArrayView.h"
#include "engine/dsp/SplitView.h"

namespace korvat {

// Matrix-vector product over a dense row-major A (rows x cols).
//
// transposed false: y[i] = alpha * sum_j A(i, j) * x[j] + beta * y[i], x of
// A.cols and y of A.rows elements, computed by the engine's own kernel. Per row
// the sum runs in eight partial sums over the columns in steps of eight, folded
// to four, then four columns at a time, then across the four partial sums, then
// the remaining columns in order; the rounding may differ in the last bits from
// a naive loop. A beta of 0 (or -0) leaves y unread, so whatever y held (even
// NaN) does not reach the result; an alpha of 1 skips the multiplication.
//
// transposed true: y = alpha * A^T x + beta * y, x of A.rows and y of A.cols
// elements, delegated to cblas_sgemv (row-major, transposed), so OpenBLAS must
// be loaded.
//
// The element counts of x and y are not checked. Allocates nothing; safe on any
// thread when the threads write disjoint y.
void gemv(const ArrayView<2>& A, const ArrayView<1>& x, const ArrayView<1>& y, bool transposed,
          float alpha, float beta);

// Split-complex product y = A x over a dense row-major A (rows x cols, both planes with row
// stride cols) and dense x (cols) and y (rows); y is only written. Each output element is, bit
// for bit, what the four real gemv calls y.re := A.im x.im; y.re := A.re x.re - y.re;
// y.im := A.im x.re; y.im := A.re x.im + y.im give, but every row of A is read from memory once
// instead of twice. y must not overlap A or x. Allocates nothing; any thread.
void splitGemv(const SplitView<2>& A, const SplitView<1>& x, const SplitView<1>& y);

// y0 := A x0 and y1 := A x1 (untransposed, alpha 1, beta 0), each bit for bit what gemv gives,
// with every row of A read once for both. The y must not overlap A or either x.
void gemvPair(const ArrayView<2>& A, const ArrayView<1>& x0, const ArrayView<1>& y0,
              const ArrayView<1>& x1, const ArrayView<1>& y1);

// gemvPair of every row of x: y.re row p := A x.re row p and y.im row p := A x.im row p for
// p < x.extents[0], reading A.cols() entries of each x row and writing A.rows() of each y row
// (rows at the views' strides), each product bit for bit what gemv gives. With AVX-512 two rows
// of x share each register (up to 64 columns), so every row of A is read once for four
// products. The y must not overlap A or x.
void gemvPairRows(const ArrayView<2>& A, const SplitView<2>& x, const SplitView<2>& y);

// gemvPairRows with A (rows x cols) given by its columns: column c of A is the `rows` floats at
// columns + c * stride. Each product is bit for bit what gemv gives. It runs where the processor
// has AVX-512 (rows of A across the lanes, no sums across lanes) and returns true; elsewhere it
// writes nothing and returns false, and the caller forms A by rows for gemvPairRows. The y must
// not overlap the columns or x.
bool gemvPairRowsByColumns(const float* columns, int64_t stride, int64_t rows, int64_t cols,
                           const SplitView<2>& x, const SplitView<2>& y);
// splitGemv's vector paths, for tests that hold them to the same results on processors that run
// them: AVX2 (haveAvx2Fma) and AVX-512 (haveAvx512, two rows per register). splitGemv picks the
// widest the processor runs.
void splitGemvOnAvx2(const SplitView<2>& A, const SplitView<1>& x, const SplitView<1>& y);
void splitGemvOnAvx512(const SplitView<2>& A, const SplitView<1>& x, const SplitView<1>& y);

namespace portable {
// The untransposed kernel without vector instructions (same summation order,
// unfused), chosen at run time on processors without AVX2 and FMA.
void gemv(const ArrayView<2>& A, const ArrayView<1>& x, const ArrayView<1>& y, float alpha,
          float beta);
} // namespace portable

} // namespace korvat
