/*
 * Implements the element-wise span kernels, choosing at each call between AVX2/FMA loops and plain
 * scalar loops. The vector loops take sixteen elements per step as two eight-wide registers, then
 * four-wide groups, then single elements, with one index carried through every stage; complex
 * multiply steps eight at a time and then one at a time. The fused kernels use fma in every stage,
 * including the scalar tail, so an element's result does not depend on its position.
 */
#include "engine/dsp/SpanKernels.h"

#include <immintrin.h>

#include "engine/dsp/CpuFeatures.h"

namespace korvat {

namespace {

// The target attribute lets only these functions use AVX2 and FMA instructions, so the rest of the
// file, including the portable path, still runs on processors without them.
#define KORVAT_AVX2 __attribute__((target("avx2,fma")))

// Every loop below loads all operands of an element (or of a group of elements) before it stores
// that element's result, which is what makes an output identical to an operand safe.

KORVAT_AVX2 void multiplyAvx2(const float* a, const float* b, float* out, int64_t n)
{
    int64_t i = 0;
    // Both halves of a step are loaded and multiplied before either store, which keeps out usable
    // as the same span as a or b; n = 23 runs one sixteen-element step, one four-element step,
    // then three scalar elements.
    for (; i + 16 <= n; i += 16)
    {
        const __m256 lo = _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        const __m256 hi = _mm256_mul_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
        _mm256_storeu_ps(out + i, lo);
        _mm256_storeu_ps(out + i + 8, hi);
    }
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(out + i, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
    for (; i < n; ++i)
        out[i] = a[i] * b[i];
}

// sign +1: a * b + c; sign -1: a * b - c. Fused throughout, including the scalar tail, so an
// element's result does not depend on where it falls in the span.
template <int Sign> KORVAT_AVX2 inline __m256 fused8(__m256 x, __m256 y, __m256 z)
{
    // The choice between fmadd and fmsub is made at compile time, so neither instance carries a
    // branch.
    if constexpr (Sign > 0)
        return _mm256_fmadd_ps(x, y, z);
    else
        return _mm256_fmsub_ps(x, y, z);
}

template <int Sign> KORVAT_AVX2 inline __m128 fused4(__m128 x, __m128 y, __m128 z)
{
    if constexpr (Sign > 0)
        return _mm_fmadd_ps(x, y, z);
    else
        return _mm_fmsub_ps(x, y, z);
}

// Sign +1: a * b + c; Sign -1: a * b - c. Fused throughout, including the scalar tail, so an
// element's result does not depend on where it falls in the span.
template <int Sign>
KORVAT_AVX2 void multiplyAccumulateAvx2(const float* a, const float* b, const float* c, float* out,
                                        int64_t n)
{
    int64_t i = 0;
    for (; i + 16 <= n; i += 16)
    {
        const __m256 lo =
            fused8<Sign>(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), _mm256_loadu_ps(c + i));
        const __m256 hi = fused8<Sign>(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8),
                                       _mm256_loadu_ps(c + i + 8));
        _mm256_storeu_ps(out + i, lo);
        _mm256_storeu_ps(out + i + 8, hi);
    }
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(out + i,
                      fused4<Sign>(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i), _mm_loadu_ps(c + i)));
    for (; i < n; ++i)
        out[i] = __builtin_fmaf(a[i], b[i], Sign > 0 ? c[i] : -c[i]);
}

KORVAT_AVX2 void complexMultiplyAvx2(const SplitView<1>& a, const SplitView<1>& b,
                                     const SplitView<1>& out, int64_t n)
{
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
    {
        const __m256 ar = _mm256_loadu_ps(a.re + i);
        const __m256 ai = _mm256_loadu_ps(a.im + i);
        const __m256 br = _mm256_loadu_ps(b.re + i);
        const __m256 bi = _mm256_loadu_ps(b.im + i);
        // The cross product ai * bi is rounded on its own and ar * br is fused with it; im
        // likewise fuses ai * br with the rounded ar * bi, the same order the scalar tail uses.
        const __m256 re = _mm256_fmsub_ps(ar, br, _mm256_mul_ps(ai, bi));
        const __m256 im = _mm256_fmadd_ps(ai, br, _mm256_mul_ps(ar, bi));
        _mm256_storeu_ps(out.re + i, re);
        _mm256_storeu_ps(out.im + i, im);
    }
    for (; i < n; ++i)
    {
        const float ar = a.re[i], ai = a.im[i], br = b.re[i], bi = b.im[i];
        out.re[i] = __builtin_fmaf(ar, br, -(ai * bi));
        out.im[i] = __builtin_fmaf(ai, br, ar * bi);
    }
}

#undef KORVAT_AVX2

} // namespace

namespace portable {

void multiply(const ArrayView<1>& a, const ArrayView<1>& b, const ArrayView<1>& out)
{
    for (int64_t i = 0; i < a.extents[0]; ++i)
        out.data[i] = a.data[i] * b.data[i];
}

void multiplyAdd(const ArrayView<1>& a, const ArrayView<1>& b, const ArrayView<1>& c,
                 const ArrayView<1>& out)
{
    // Product and sum are rounded separately here, so results may differ from the fused AVX2 path
    // in the last bit.
    for (int64_t i = 0; i < a.extents[0]; ++i)
        out.data[i] = a.data[i] * b.data[i] + c.data[i];
}

void multiplySubtract(const ArrayView<1>& a, const ArrayView<1>& b, const ArrayView<1>& c,
                      const ArrayView<1>& out)
{
    for (int64_t i = 0; i < a.extents[0]; ++i)
        out.data[i] = a.data[i] * b.data[i] - c.data[i];
}

void complexMultiply(const SplitView<1>& a, const SplitView<1>& b, const SplitView<1>& out)
{
    for (int64_t i = 0; i < a.extents[0]; ++i)
    {
        const float ar = a.re[i], ai = a.im[i], br = b.re[i], bi = b.im[i];
        out.re[i] = ar * br - ai * bi;
        out.im[i] = ai * br + ar * bi;
    }
}

} // namespace portable

void multiply(const ArrayView<1>& a, const ArrayView<1>& b, const ArrayView<1>& out)
{
    // The check runs on every call, and the first operand's extent sets the element count for both
    // paths.
    if (haveAvx2Fma())
        multiplyAvx2(a.data, b.data, out.data, a.extents[0]);
    else
        portable::multiply(a, b, out);
}

void multiplyAdd(const ArrayView<1>& a, const ArrayView<1>& b, const ArrayView<1>& c,
                 const ArrayView<1>& out)
{
    if (haveAvx2Fma())
        multiplyAccumulateAvx2<+1>(a.data, b.data, c.data, out.data, a.extents[0]);
    else
        portable::multiplyAdd(a, b, c, out);
}

void multiplySubtract(const ArrayView<1>& a, const ArrayView<1>& b, const ArrayView<1>& c,
                      const ArrayView<1>& out)
{
    if (haveAvx2Fma())
        multiplyAccumulateAvx2<-1>(a.data, b.data, c.data, out.data, a.extents[0]);
    else
        portable::multiplySubtract(a, b, c, out);
}

void complexMultiply(const SplitView<1>& a, const SplitView<1>& b, const SplitView<1>& out)
{
    if (haveAvx2Fma())
        complexMultiplyAvx2(a, b, out, a.extents[0]);
    else
        portable::complexMultiply(a, b, out);
}

} // namespace korvat
