#pragma once

#include "engine/dsp/ArrayView.h"
#include "engine/dsp/SplitView.h"

namespace korvat {

// Element-wise kernels over rank-1 spans. The element count is that of the first operand; the
// others must hold at least as many elements. The output may be the very same span as any
// operand (every element's operands are read before its result is written); partial overlaps
// are not supported. Split spans are read as dense planes (their stride is not read).
//
// On a processor with AVX2 and FMA the products and sums are fused (one rounding); the portable
// path used elsewhere rounds each product, so the two agree to within rounding.

// out[i] = a[i] * b[i]
void multiply(const ArrayView<1>& a, const ArrayView<1>& b, const ArrayView<1>& out);

// out[i] = a[i] * b[i] + c[i]
void multiplyAdd(const ArrayView<1>& a, const ArrayView<1>& b, const ArrayView<1>& c,
                 const ArrayView<1>& out);

// out[i] = a[i] * b[i] - c[i]
void multiplySubtract(const ArrayView<1>& a, const ArrayView<1>& b, const ArrayView<1>& c,
                      const ArrayView<1>& out);

// out = a * b element-wise in complex arithmetic, rounded as
// re = a.re * b.re - (a.im * b.im) and im = a.im * b.re + (a.re * b.im). Any plane of out may be
// the very same plane as any plane of a or b.
void complexMultiply(const SplitView<1>& a, const SplitView<1>& b, const SplitView<1>& out);

// The same kernels without vector instructions, chosen at run time on processors without AVX2
// and FMA.
namespace portable {
void multiply(const ArrayView<1>& a, const ArrayView<1>& b, const ArrayView<1>& out);
void multiplyAdd(const ArrayView<1>& a, const ArrayView<1>& b, const ArrayView<1>& c,
                 const ArrayView<1>& out);
void multiplySubtract(const ArrayView<1>& a, const ArrayView<1>& b, const ArrayView<1>& c,
                      const ArrayView<1>& out);
void complexMultiply(const SplitView<1>& a, const SplitView<1>& b, const SplitView<1>& out);
} // namespace portable

} // namespace korvat
