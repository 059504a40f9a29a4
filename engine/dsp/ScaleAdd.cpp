/*
 * Implements scaleAdd and scaleAddIntoBoth with a run-time choice between an AVX path and an
 * SSE-only path, each templated on whether results are also written back to x. Each path runs its
 * widest vector loop first, then narrower ones, then a scalar tail, always computing two products
 * followed by an unfused add.
 */
#include "engine/dsp/ScaleAdd.h"

#include <immintrin.h>

#include "engine/dsp/CpuFeatures.h"

namespace korvat
{

namespace
{

// No FMA on purpose: the scalar tail cannot be fused, so neither may the vector body. With Both,
// every result is stored into x as well.
template <bool Both>
__attribute__((target("avx"))) void scaleAddAvx(float* y, float a, float* x, float b, int64_t count)
{
    // One index runs through all three loops, so each stage starts where the wider one stopped;
    // count 13 gives 8 elements in the AVX loop, 4 in the four-wide loop and 1 scalar.
    int64_t i = 0;
    const __m256 a8 = _mm256_set1_ps(a);
    const __m256 b8 = _mm256_set1_ps(b);
    for (; i + 8 <= count; i += 8)
    {
        const __m256 scaled = _mm256_mul_ps(a8, _mm256_loadu_ps(y + i));
        const __m256 sum = _mm256_add_ps(scaled, _mm256_mul_ps(b8, _mm256_loadu_ps(x + i)));
        _mm256_storeu_ps(y + i, sum);
        // The same register goes to both spans, so x gets exactly y's rounded value; when x and y
        // are one span, the element is simply written twice.
        if constexpr (Both)
            _mm256_storeu_ps(x + i, sum);
    }
    const __m128 a4 = _mm_set1_ps(a);
    const __m128 b4 = _mm_set1_ps(b);
    for (; i + 4 <= count; i += 4)
    {
        const __m128 scaled = _mm_mul_ps(a4, _mm_loadu_ps(y + i));
        const __m128 sum = _mm_add_ps(scaled, _mm_mul_ps(b4, _mm_loadu_ps(x + i)));
        _mm_storeu_ps(y + i, sum);
        if constexpr (Both)
            _mm_storeu_ps(x + i, sum);
    }
    for (; i < count; ++i)
    {
        y[i] = a * y[i] + b * x[i];
        if constexpr (Both)
            x[i] = y[i];
    }
}

template <bool Both> void scaleAddSse(float* y, float a, float* x, float b, int64_t count)
{
    int64_t i = 0;
    const __m128 a4 = _mm_set1_ps(a);
    const __m128 b4 = _mm_set1_ps(b);
    for (; i + 4 <= count; i += 4)
    {
        const __m128 scaled = _mm_mul_ps(a4, _mm_loadu_ps(y + i));
        const __m128 sum = _mm_add_ps(scaled, _mm_mul_ps(b4, _mm_loadu_ps(x + i)));
        _mm_storeu_ps(y + i, sum);
        if constexpr (Both)
            _mm_storeu_ps(x + i, sum);
    }
    for (; i < count; ++i)
    {
        y[i] = a * y[i] + b * x[i];
        if constexpr (Both)
            x[i] = y[i];
    }
}

} // namespace

void scaleAdd(const ArrayView<1>& y, float a, const ArrayView<1>& x, float b)
{
    if (haveAvx())
        scaleAddAvx<false>(y.data, a, x.data, b, y.extents[0]);
    else
        scaleAddSse<false>(y.data, a, x.data, b, y.extents[0]);
}

void scaleAddIntoBoth(const ArrayView<1>& y, float a, const ArrayView<1>& x, float b)
{
    if (haveAvx())
        scaleAddAvx<true>(y.data, a, x.data, b, y.extents[0]);
    else
        scaleAddSse<true>(y.data, a, x.data, b, y.extents[0]);
}

} // namespace korvat
