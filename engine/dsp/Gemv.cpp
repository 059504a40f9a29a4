#include "engine/dsp/Gemv.h"

#include <immintrin.h>

#include <algorithm>

#include "engine/dsp/Avx512Warnings.h"
#include "engine/dsp/Blas.h"
#include "engine/dsp/CpuFeatures.h"

namespace korvat {

namespace {

inline float finish(float sum, float alpha, float beta, const float* y)
{
    if (alpha != 1.0f)
        sum *= alpha;
    if (beta != 0.0f)
        sum += beta * *y;
    return sum;
}

#define KORVAT_AVX2 __attribute__((target("avx2,fma")))

KORVAT_AVX2 inline __m128 foldToFour(__m256 v)
{
    return _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
}

KORVAT_AVX2 inline float sumOfFour(__m128 v)
{
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

KORVAT_AVX2 void gemvAvx2(const float* a, int64_t rows, int64_t cols, const float* x, float* y,
                          float alpha, float beta)
{
    int64_t i = 0;
    for (; i + 4 <= rows; i += 4)
    {
        const float* r0 = a + i * cols;
        const float* r1 = r0 + cols;
        const float* r2 = r1 + cols;
        const float* r3 = r2 + cols;
        __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
        int64_t j = 0;
        for (; j + 8 <= cols; j += 8)
        {
            const __m256 xv = _mm256_loadu_ps(x + j);
            s0 = _mm256_fmadd_ps(_mm256_loadu_ps(r0 + j), xv, s0);
            s1 = _mm256_fmadd_ps(_mm256_loadu_ps(r1 + j), xv, s1);
            s2 = _mm256_fmadd_ps(_mm256_loadu_ps(r2 + j), xv, s2);
            s3 = _mm256_fmadd_ps(_mm256_loadu_ps(r3 + j), xv, s3);
        }
        __m128 t0 = foldToFour(s0), t1 = foldToFour(s1), t2 = foldToFour(s2), t3 = foldToFour(s3);
        for (; j + 4 <= cols; j += 4)
        {
            const __m128 xv = _mm_loadu_ps(x + j);
            t0 = _mm_fmadd_ps(_mm_loadu_ps(r0 + j), xv, t0);
            t1 = _mm_fmadd_ps(_mm_loadu_ps(r1 + j), xv, t1);
            t2 = _mm_fmadd_ps(_mm_loadu_ps(r2 + j), xv, t2);
            t3 = _mm_fmadd_ps(_mm_loadu_ps(r3 + j), xv, t3);
        }
        float u0 = sumOfFour(t0), u1 = sumOfFour(t1), u2 = sumOfFour(t2), u3 = sumOfFour(t3);
        for (; j < cols; ++j)
        {
            u0 = __builtin_fmaf(r0[j], x[j], u0);
            u1 = __builtin_fmaf(r1[j], x[j], u1);
            u2 = __builtin_fmaf(r2[j], x[j], u2);
            u3 = __builtin_fmaf(r3[j], x[j], u3);
        }
        y[i] = finish(u0, alpha, beta, y + i);
        y[i + 1] = finish(u1, alpha, beta, y + i + 1);
        y[i + 2] = finish(u2, alpha, beta, y + i + 2);
        y[i + 3] = finish(u3, alpha, beta, y + i + 3);
    }
    for (; i < rows; ++i)
    {
        const float* r = a + i * cols;
        __m256 s = _mm256_setzero_ps();
        int64_t j = 0;
        for (; j + 8 <= cols; j += 8)
            s = _mm256_fmadd_ps(_mm256_loadu_ps(r + j), _mm256_loadu_ps(x + j), s);
        __m128 t = foldToFour(s);
        for (; j + 4 <= cols; j += 4)
            t = _mm_fmadd_ps(_mm_loadu_ps(r + j), _mm_loadu_ps(x + j), t);
        float u = sumOfFour(t);
        for (; j < cols; ++j)
            u = __builtin_fmaf(r[j], x[j], u);
        y[i] = finish(u, alpha, beta, y + i);
    }
}

// gemvAvx2 with alpha 1 and beta 0 for two vectors at once: every row of A is loaded once for
// both, and each sum runs exactly as in gemvAvx2.
KORVAT_AVX2 void gemvPairAvx2(const float* a, int64_t rows, int64_t cols, const float* x0,
                              float* y0, const float* x1, float* y1)
{
    int64_t i = 0;
    for (; i + 4 <= rows; i += 4)
    {
        const float* r[4] = {a + i * cols, a + (i + 1) * cols, a + (i + 2) * cols,
                             a + (i + 3) * cols};
        __m256 s[2][4];
        for (auto& plane : s)
            for (auto& v : plane)
                v = _mm256_setzero_ps();
        int64_t j = 0;
        for (; j + 8 <= cols; j += 8)
        {
            const __m256 xa = _mm256_loadu_ps(x0 + j);
            const __m256 xb = _mm256_loadu_ps(x1 + j);
            for (int k = 0; k < 4; ++k)
            {
                const __m256 row = _mm256_loadu_ps(r[k] + j);
                s[0][k] = _mm256_fmadd_ps(row, xa, s[0][k]);
                s[1][k] = _mm256_fmadd_ps(row, xb, s[1][k]);
            }
        }
        __m128 t[2][4];
        for (int p = 0; p < 2; ++p)
            for (int k = 0; k < 4; ++k)
                t[p][k] = foldToFour(s[p][k]);
        for (; j + 4 <= cols; j += 4)
        {
            const __m128 xa = _mm_loadu_ps(x0 + j);
            const __m128 xb = _mm_loadu_ps(x1 + j);
            for (int k = 0; k < 4; ++k)
            {
                const __m128 row = _mm_loadu_ps(r[k] + j);
                t[0][k] = _mm_fmadd_ps(row, xa, t[0][k]);
                t[1][k] = _mm_fmadd_ps(row, xb, t[1][k]);
            }
        }
        // Each row's (l0 + l1) + (l2 + l3) from two rounds of horizontal adds, four rows at once.
        alignas(16) float u[2][4];
        for (int p = 0; p < 2; ++p)
            _mm_store_ps(u[p], _mm_hadd_ps(_mm_hadd_ps(t[p][0], t[p][1]),
                                           _mm_hadd_ps(t[p][2], t[p][3])));
        for (; j < cols; ++j)
            for (int k = 0; k < 4; ++k)
            {
                u[0][k] = __builtin_fmaf(r[k][j], x0[j], u[0][k]);
                u[1][k] = __builtin_fmaf(r[k][j], x1[j], u[1][k]);
            }
        for (int k = 0; k < 4; ++k)
        {
            y0[i + k] = u[0][k];
            y1[i + k] = u[1][k];
        }
    }
    if (i < rows)
    {
        gemvAvx2(a + i * cols, rows - i, cols, x0, y0 + i, 1.0f, 0.0f);
        gemvAvx2(a + i * cols, rows - i, cols, x1, y1 + i, 1.0f, 0.0f);
    }
}

// The four sums of one row (A.re x.re, A.im x.im, A.im x.re, A.re x.im), each in the order of
// gemvAvx2's per-row sum (eight lanes, folded to four, four lanes, across the four as
// (l0 + l1) + (l2 + l3), then the scalar tail), so that the result matches the four separate
// products exactly. Two rows run side by side so that eight independent sums are in flight; the
// sums across the four lanes of all four products come from two rounds of horizontal adds, which
// pair the lanes in exactly that order.
struct RowSums
{
    __m256 rr, ii, ir, ri;
};

KORVAT_AVX2 inline void accumulate(RowSums& s, const float* rRe, const float* rIm, __m256 xr,
                                   __m256 xi, int64_t j)
{
    const __m256 ar = _mm256_loadu_ps(rRe + j);
    const __m256 ai = _mm256_loadu_ps(rIm + j);
    s.rr = _mm256_fmadd_ps(ar, xr, s.rr);
    s.ii = _mm256_fmadd_ps(ai, xi, s.ii);
    s.ir = _mm256_fmadd_ps(ai, xr, s.ir);
    s.ri = _mm256_fmadd_ps(ar, xi, s.ri);
}

// Folds a row's eight-lane sums, adds the four-column step and the tail, and stores y.
KORVAT_AVX2 inline void finishRow(const RowSums& s, const float* rRe, const float* rIm,
                                  int64_t j, int64_t cols, const float* xRe, const float* xIm,
                                  float* yRe, float* yIm)
{
    __m128 trr = foldToFour(s.rr), tii = foldToFour(s.ii), tir = foldToFour(s.ir),
           tri = foldToFour(s.ri);
    for (; j + 4 <= cols; j += 4)
    {
        const __m128 ar = _mm_loadu_ps(rRe + j);
        const __m128 ai = _mm_loadu_ps(rIm + j);
        const __m128 xr = _mm_loadu_ps(xRe + j);
        const __m128 xi = _mm_loadu_ps(xIm + j);
        trr = _mm_fmadd_ps(ar, xr, trr);
        tii = _mm_fmadd_ps(ai, xi, tii);
        tir = _mm_fmadd_ps(ai, xr, tir);
        tri = _mm_fmadd_ps(ar, xi, tri);
    }
    // (rr, ii, ir, ri), each (l0 + l1) + (l2 + l3).
    alignas(16) float u[4];
    _mm_store_ps(u, _mm_hadd_ps(_mm_hadd_ps(trr, tii), _mm_hadd_ps(tir, tri)));
    for (; j < cols; ++j)
    {
        u[0] = __builtin_fmaf(rRe[j], xRe[j], u[0]);
        u[1] = __builtin_fmaf(rIm[j], xIm[j], u[1]);
        u[2] = __builtin_fmaf(rIm[j], xRe[j], u[2]);
        u[3] = __builtin_fmaf(rRe[j], xIm[j], u[3]);
    }
    *yRe = u[0] - u[1];
    *yIm = u[3] + u[2];
}

KORVAT_AVX2 void splitGemvAvx2(const float* aRe, const float* aIm, int64_t rows, int64_t cols,
                               const float* xRe, const float* xIm, float* yRe, float* yIm)
{
    const int64_t wide = cols / 8 * 8;
    int64_t i = 0;
    for (; i + 2 <= rows; i += 2)
    {
        const float* r0Re = aRe + i * cols;
        const float* r0Im = aIm + i * cols;
        const float* r1Re = r0Re + cols;
        const float* r1Im = r0Im + cols;
        const __m256 zero = _mm256_setzero_ps();
        RowSums s0{zero, zero, zero, zero}, s1 = s0;
        for (int64_t j = 0; j < wide; j += 8)
        {
            const __m256 xr = _mm256_loadu_ps(xRe + j);
            const __m256 xi = _mm256_loadu_ps(xIm + j);
            accumulate(s0, r0Re, r0Im, xr, xi, j);
            accumulate(s1, r1Re, r1Im, xr, xi, j);
        }
        finishRow(s0, r0Re, r0Im, wide, cols, xRe, xIm, yRe + i, yIm + i);
        finishRow(s1, r1Re, r1Im, wide, cols, xRe, xIm, yRe + i + 1, yIm + i + 1);
    }
    for (; i < rows; ++i)
    {
        const float* rRe = aRe + i * cols;
        const float* rIm = aIm + i * cols;
        const __m256 zero = _mm256_setzero_ps();
        RowSums s{zero, zero, zero, zero};
        for (int64_t j = 0; j < wide; j += 8)
            accumulate(s, rRe, rIm, _mm256_loadu_ps(xRe + j), _mm256_loadu_ps(xIm + j), j);
        finishRow(s, rRe, rIm, wide, cols, xRe, xIm, yRe + i, yIm + i);
    }
}

#undef KORVAT_AVX2

KORVAT_AVX512_WARNINGS_OFF

#define KORVAT_AVX512 __attribute__((target("avx2,fma,avx512f,avx512dq")))

// splitGemvAvx2's sums for two rows in one 512-bit register each: lanes 0-7 hold the first row's
// eight partial sums, lanes 8-15 the second's. Every lane runs exactly the fused multiply-adds of
// its lane in splitGemvAvx2, so the results are the same bit for bit; a register does the work of
// two, and a group of eight rows keeps sixteen independent sums in flight.
struct PairSums
{
    __m512 rr, ii, ir, ri;
};

KORVAT_AVX512 inline __m512 twoRows(const float* first, const float* second)
{
    return _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(first)),
                              _mm256_loadu_ps(second), 1);
}

// Each row's eight lanes folded to four (lower half plus upper half, as foldToFour), the two
// rows side by side in one 256-bit register.
KORVAT_AVX512 inline __m256 foldPair(__m512 s)
{
    const __m512 folded = _mm512_add_ps(s, _mm512_shuffle_f32x4(s, s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm512_castps512_ps256(_mm512_shuffle_f32x4(folded, folded, _MM_SHUFFLE(2, 0, 2, 0)));
}

KORVAT_AVX512 inline __m256 twoRowsOfFour(const float* first, const float* second)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(first)), _mm_loadu_ps(second),
                                1);
}

// finishRow for rows r and r + 1 (the first at rRe, rIm; row stride cols).
KORVAT_AVX512 inline void finishPair(const PairSums& s, const float* rRe, const float* rIm,
                                     int64_t j, int64_t cols, const float* xRe, const float* xIm,
                                     float* yRe, float* yIm)
{
    __m256 trr = foldPair(s.rr), tii = foldPair(s.ii), tir = foldPair(s.ir),
           tri = foldPair(s.ri);
    for (; j + 4 <= cols; j += 4)
    {
        const __m256 ar = twoRowsOfFour(rRe + j, rRe + cols + j);
        const __m256 ai = twoRowsOfFour(rIm + j, rIm + cols + j);
        const __m256 xr = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(xRe + j));
        const __m256 xi = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(xIm + j));
        trr = _mm256_fmadd_ps(ar, xr, trr);
        tii = _mm256_fmadd_ps(ai, xi, tii);
        tir = _mm256_fmadd_ps(ai, xr, tir);
        tri = _mm256_fmadd_ps(ar, xi, tri);
    }
    // Per row (rr, ii, ir, ri), each (l0 + l1) + (l2 + l3): the horizontal adds work within each
    // 128-bit half.
    alignas(32) float u[2][4];
    _mm256_store_ps(u[0], _mm256_hadd_ps(_mm256_hadd_ps(trr, tii), _mm256_hadd_ps(tir, tri)));
    for (int k = 0; k < 2; ++k)
    {
        const float* re = rRe + k * cols;
        const float* im = rIm + k * cols;
        float* v = u[k];
        for (int64_t t = j; t < cols; ++t)
        {
            v[0] = __builtin_fmaf(re[t], xRe[t], v[0]);
            v[1] = __builtin_fmaf(im[t], xIm[t], v[1]);
            v[2] = __builtin_fmaf(im[t], xRe[t], v[2]);
            v[3] = __builtin_fmaf(re[t], xIm[t], v[3]);
        }
        yRe[k] = v[0] - v[1];
        yIm[k] = v[3] + v[2];
    }
}

// 2 * Pairs rows starting at aRe, aIm. The first `ahead` (0 to 8) of the eight rows that follow
// them are fetched into the cache on the way, one line in every 64 bytes: the streams of sixteen
// rows at once outrun what the processor's own prefetching foresees.
template <int Pairs>
KORVAT_AVX512 void splitGemvRowPairs(const float* aRe, const float* aIm, int64_t cols,
                                     const float* xRe, const float* xIm, float* yRe, float* yIm,
                                     int ahead)
{
    const int64_t wide = cols / 8 * 8;
    PairSums s[Pairs];
    for (PairSums& p : s)
        p = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    const int64_t nextGroup = 2 * Pairs * cols;
    for (int64_t j = 0; j < wide; j += 8)
    {
        const __m512 xr = _mm512_broadcast_f32x8(_mm256_loadu_ps(xRe + j));
        const __m512 xi = _mm512_broadcast_f32x8(_mm256_loadu_ps(xIm + j));
#pragma GCC unroll 4
        for (int p = 0; p < Pairs; ++p)
        {
            const float* re = aRe + 2 * p * cols + j;
            const float* im = aIm + 2 * p * cols + j;
            if (j % 16 == 0)
                for (int r = 2 * p; r < std::min(2 * p + 2, ahead); ++r)
                {
                    _mm_prefetch(reinterpret_cast<const char*>(aRe + nextGroup + r * cols + j),
                                 _MM_HINT_T0);
                    _mm_prefetch(reinterpret_cast<const char*>(aIm + nextGroup + r * cols + j),
                                 _MM_HINT_T0);
                }
            const __m512 ar = twoRows(re, re + cols);
            const __m512 ai = twoRows(im, im + cols);
            s[p].rr = _mm512_fmadd_ps(ar, xr, s[p].rr);
            s[p].ii = _mm512_fmadd_ps(ai, xi, s[p].ii);
            s[p].ir = _mm512_fmadd_ps(ai, xr, s[p].ir);
            s[p].ri = _mm512_fmadd_ps(ar, xi, s[p].ri);
        }
    }
    for (int p = 0; p < Pairs; ++p)
        finishPair(s[p], aRe + 2 * p * cols, aIm + 2 * p * cols, wide, cols, xRe, xIm,
                   yRe + 2 * p, yIm + 2 * p);
}

KORVAT_AVX512 void splitGemvAvx512(const float* aRe, const float* aIm, int64_t rows,
                                   int64_t cols, const float* xRe, const float* xIm, float* yRe,
                                   float* yIm)
{
    // Rows of this product in the eight after row i + done.
    const auto ahead = [rows](int64_t i, int done)
    { return static_cast<int>(std::clamp<int64_t>(rows - i - done, 0, 8)); };
    int64_t i = 0;
    for (; i + 8 <= rows; i += 8)
        splitGemvRowPairs<4>(aRe + i * cols, aIm + i * cols, cols, xRe, xIm, yRe + i, yIm + i,
                             ahead(i, 8));
    if (i + 4 <= rows)
    {
        splitGemvRowPairs<2>(aRe + i * cols, aIm + i * cols, cols, xRe, xIm, yRe + i, yIm + i,
                             ahead(i, 4));
        i += 4;
    }
    if (i + 2 <= rows)
    {
        splitGemvRowPairs<1>(aRe + i * cols, aIm + i * cols, cols, xRe, xIm, yRe + i, yIm + i,
                             ahead(i, 2));
        i += 2;
    }
    if (i < rows)
        splitGemvAvx2(aRe + i * cols, aIm + i * cols, rows - i, cols, xRe, xIm, yRe + i, yIm + i);
}

// The columns a 512-bit gemvPairRows takes: its two rows' vectors are interleaved on the stack.
constexpr int64_t pairRowsColumns = 64;

// gemvPairAvx2 for two pairs of vectors, rows p and p + 1 of x0 and x1 (row stride xStride):
// lanes 0-7 of a register hold row p's eight partial sums, lanes 8-15 row p + 1's, and every
// row of A is loaded once for all four products. Each lane runs the fused multiply-adds of its
// lane in gemvAvx2, the eight lanes folded to four and the four-column step in 256-bit registers
// (row p in the lower half), the sums across four lanes from two rounds of horizontal adds, so
// every result is gemvAvx2's (alpha 1, beta 0) bit for bit. Rows of A beyond the last group of
// four go through gemvAvx2.
KORVAT_AVX512 void gemvPairRowsAvx512(const float* a, int64_t rows, int64_t cols, const float* x0,
                                      const float* x1, int64_t xStride, float* y0, float* y1,
                                      int64_t yStride)
{
    const int64_t wide = cols / 8 * 8;
    const int64_t four = cols / 4 * 4;
    // The eight-column steps of both rows of each plane, row p in the lower half.
    alignas(64) float pairs[2][pairRowsColumns / 8][16];
    const float* x[2][2] = {{x0, x0 + xStride}, {x1, x1 + xStride}};
    for (int plane = 0; plane < 2; ++plane)
        for (int64_t j = 0; j < wide; j += 8)
        {
            std::copy(x[plane][0] + j, x[plane][0] + j + 8, pairs[plane][j / 8]);
            std::copy(x[plane][1] + j, x[plane][1] + j + 8, pairs[plane][j / 8] + 8);
        }
    __m256 quarter[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
    if (four > wide)
        for (int plane = 0; plane < 2; ++plane)
            quarter[plane] = twoRowsOfFour(x[plane][0] + wide, x[plane][1] + wide);

    int64_t i = 0;
    for (; i + 4 <= rows; i += 4)
    {
        const float* r[4] = {a + i * cols, a + (i + 1) * cols, a + (i + 2) * cols,
                             a + (i + 3) * cols};
        const __m512 zero = _mm512_setzero_ps();
        __m512 s[2][4] = {{zero, zero, zero, zero}, {zero, zero, zero, zero}};
        for (int64_t j = 0; j < wide; j += 8)
        {
            const __m512 xa = _mm512_load_ps(pairs[0][j / 8]);
            const __m512 xb = _mm512_load_ps(pairs[1][j / 8]);
            for (int k = 0; k < 4; ++k)
            {
                const __m512 row = _mm512_broadcast_f32x8(_mm256_loadu_ps(r[k] + j));
                s[0][k] = _mm512_fmadd_ps(row, xa, s[0][k]);
                s[1][k] = _mm512_fmadd_ps(row, xb, s[1][k]);
            }
        }
        __m256 t[2][4];
        for (int plane = 0; plane < 2; ++plane)
            for (int k = 0; k < 4; ++k)
                t[plane][k] = foldPair(s[plane][k]);
        if (four > wide)
            for (int k = 0; k < 4; ++k)
            {
                const __m256 row =
                    _mm256_broadcast_ps(reinterpret_cast<const __m128*>(r[k] + wide));
                t[0][k] = _mm256_fmadd_ps(row, quarter[0], t[0][k]);
                t[1][k] = _mm256_fmadd_ps(row, quarter[1], t[1][k]);
            }
        // Per plane rows i .. i + 3 of product p in the lower half, of product p + 1 in the upper.
        alignas(32) float u[2][8];
        for (int plane = 0; plane < 2; ++plane)
            _mm256_store_ps(u[plane], _mm256_hadd_ps(_mm256_hadd_ps(t[plane][0], t[plane][1]),
                                                     _mm256_hadd_ps(t[plane][2], t[plane][3])));
        for (int64_t j = four; j < cols; ++j)
            for (int plane = 0; plane < 2; ++plane)
                for (int half = 0; half < 2; ++half)
                    for (int k = 0; k < 4; ++k)
                        u[plane][4 * half + k] =
                            __builtin_fmaf(r[k][j], x[plane][half][j], u[plane][4 * half + k]);
        for (int k = 0; k < 4; ++k)
        {
            y0[i + k] = u[0][k];
            y1[i + k] = u[1][k];
            y0[yStride + i + k] = u[0][4 + k];
            y1[yStride + i + k] = u[1][4 + k];
        }
    }
    if (i < rows)
        for (int half = 0; half < 2; ++half)
        {
            gemvAvx2(a + i * cols, rows - i, cols, x[0][half], y0 + half * yStride + i, 1.0f, 0.0f);
            gemvAvx2(a + i * cols, rows - i, cols, x[1][half], y1 + half * yStride + i, 1.0f, 0.0f);
        }
}

// The mask of the first `count` lanes of a register (none for count <= 0, all from 16 on).
inline __mmask16 leadingLanes(int64_t count)
{
    return static_cast<__mmask16>(count <= 0 ? 0u : count >= 16 ? 0xffffu : (1u << count) - 1u);
}

// gemvAvx2 (alpha 1, beta 0) of both planes of one vector, with A read by columns (column c at
// columns + c * stride) and the rows of A across the lanes: lane k of the sums for column lane l
// runs row k's fused multiply-adds of partial sum l, in column order, so every operation of a
// row's sum (the eight partial sums, the fold to four, the four-column step, the sum across the
// four, the remaining columns one by one) is gemvAvx2's own, with no horizontal step at all.
// Rows in groups of 32 (two registers, the last group masked).
// Steps, when not negative, is the number of eight-column steps (cols / 8), so that the compiler
// lays the loops out in full for the core's column counts.
template <int Steps>
KORVAT_AVX512 void gemvColumnsAvx512(const float* columns, int64_t stride, int64_t rows,
                                     int64_t cols, const float* xRe, const float* xIm, float* yRe,
                                     float* yIm)
{
    const int64_t wide = Steps >= 0 ? 8 * Steps : cols / 8 * 8;
    const int64_t four = cols / 4 * 4;
    const float* x[2] = {xRe, xIm};
    for (int64_t i = 0; i < rows; i += 32)
    {
        const __mmask16 mask[2] = {leadingLanes(rows - i), leadingLanes(rows - i - 16)};
        const float* base = columns + i;
#define KORVAT_COLUMN(c, half) _mm512_maskz_loadu_ps(mask[half], base + (c) * stride + 16 * (half))
        const __m512 zero = _mm512_setzero_ps();
        // Per plane and half of the rows: (t0 + t1) and (t2 + t3) of the four folded sums.
        __m512 pairSum[2][2][2];
        for (int l = 0; l < 4; ++l)
        {
            // Partial sums l and l + 4 of every row.
            __m512 low[2][2] = {{zero, zero}, {zero, zero}};
            __m512 high[2][2] = {{zero, zero}, {zero, zero}};
            for (int64_t j = 0; j < wide; j += 8)
                for (int half = 0; half < 2; ++half)
                {
                    const __m512 c0 = KORVAT_COLUMN(j + l, half);
                    const __m512 c4 = KORVAT_COLUMN(j + l + 4, half);
                    for (int plane = 0; plane < 2; ++plane)
                    {
                        low[plane][half] = _mm512_fmadd_ps(c0, _mm512_set1_ps(x[plane][j + l]),
                                                           low[plane][half]);
                        high[plane][half] = _mm512_fmadd_ps(
                            c4, _mm512_set1_ps(x[plane][j + l + 4]), high[plane][half]);
                    }
                }
            for (int half = 0; half < 2; ++half)
            {
                const __m512 c = four > wide ? KORVAT_COLUMN(wide + l, half) : zero;
                for (int plane = 0; plane < 2; ++plane)
                {
                    __m512 t = _mm512_add_ps(low[plane][half], high[plane][half]);
                    if (four > wide)
                        t = _mm512_fmadd_ps(c, _mm512_set1_ps(x[plane][wide + l]), t);
                    if (l % 2 == 0)
                        pairSum[plane][half][l / 2] = t;
                    else
                        pairSum[plane][half][l / 2] =
                            _mm512_add_ps(pairSum[plane][half][l / 2], t);
                }
            }
        }
        for (int half = 0; half < 2; ++half)
            for (int plane = 0; plane < 2; ++plane)
            {
                __m512 u = _mm512_add_ps(pairSum[plane][half][0], pairSum[plane][half][1]);
                for (int64_t j = four; j < cols; ++j)
                    u = _mm512_fmadd_ps(KORVAT_COLUMN(j, half), _mm512_set1_ps(x[plane][j]), u);
                _mm512_mask_storeu_ps((plane == 0 ? yRe : yIm) + i + 16 * half, mask[half], u);
            }
#undef KORVAT_COLUMN
    }
}

#undef KORVAT_AVX512
KORVAT_AVX512_WARNINGS_ON

} // namespace

namespace portable {

void gemv(const ArrayView<2>& A, const ArrayView<1>& x, const ArrayView<1>& y, float alpha,
          float beta)
{
    const int64_t cols = A.cols();
    for (int64_t i = 0; i < A.rows(); ++i)
    {
        const float* r = A.data + i * cols;
        float eight[8] = {};
        int64_t j = 0;
        for (; j + 8 <= cols; j += 8)
            for (int lane = 0; lane < 8; ++lane)
                eight[lane] += r[j + lane] * x.data[j + lane];
        float four[4];
        for (int lane = 0; lane < 4; ++lane)
            four[lane] = eight[lane] + eight[lane + 4];
        for (; j + 4 <= cols; j += 4)
            for (int lane = 0; lane < 4; ++lane)
                four[lane] += r[j + lane] * x.data[j + lane];
        float sum = (four[0] + four[1]) + (four[2] + four[3]);
        for (; j < cols; ++j)
            sum += r[j] * x.data[j];
        y.data[i] = finish(sum, alpha, beta, y.data + i);
    }
}

} // namespace portable

void gemv(const ArrayView<2>& A, const ArrayView<1>& x, const ArrayView<1>& y, bool transposed,
          float alpha, float beta)
{
    if (transposed)
    {
        cblas_sgemv(CblasRowMajor, CblasTrans, static_cast<int>(A.rows()),
                    static_cast<int>(A.cols()), alpha, A.data, static_cast<int>(A.cols()), x.data,
                    1, beta, y.data, 1);
        return;
    }
    if (haveAvx2Fma())
        gemvAvx2(A.data, A.rows(), A.cols(), x.data, y.data, alpha, beta);
    else
        portable::gemv(A, x, y, alpha, beta);
}

void gemvPair(const ArrayView<2>& A, const ArrayView<1>& x0, const ArrayView<1>& y0,
              const ArrayView<1>& x1, const ArrayView<1>& y1)
{
    if (haveAvx2Fma())
    {
        gemvPairAvx2(A.data, A.rows(), A.cols(), x0.data, y0.data, x1.data, y1.data);
        return;
    }
    portable::gemv(A, x0, y0, 1.0f, 0.0f);
    portable::gemv(A, x1, y1, 1.0f, 0.0f);
}

void gemvPairRows(const ArrayView<2>& A, const SplitView<2>& x, const SplitView<2>& y)
{
    const int64_t count = x.extents[0];
    const int64_t rows = A.rows();
    const int64_t cols = A.cols();
    int64_t p = 0;
    if (haveAvx512() && cols <= pairRowsColumns)
        for (; p + 2 <= count; p += 2)
            gemvPairRowsAvx512(A.data, rows, cols, x.re + p * x.strides[0], x.im + p * x.strides[0],
                               x.strides[0], y.re + p * y.strides[0], y.im + p * y.strides[0],
                               y.strides[0]);
    for (; p < count; ++p)
        gemvPair(A, {{cols}, x.re + p * x.strides[0]}, {{rows}, y.re + p * y.strides[0]},
                 {{cols}, x.im + p * x.strides[0]}, {{rows}, y.im + p * y.strides[0]});
}

bool gemvPairRowsByColumns(const float* columns, int64_t stride, int64_t rows, int64_t cols,
                           const SplitView<2>& x, const SplitView<2>& y)
{
    if (!haveAvx512())
        return false;
    const auto kernel = [cols]() {
        switch (cols / 8)
        {
        case 0: return &gemvColumnsAvx512<0>;
        case 1: return &gemvColumnsAvx512<1>;
        case 2: return &gemvColumnsAvx512<2>;
        case 3: return &gemvColumnsAvx512<3>;
        case 4: return &gemvColumnsAvx512<4>;
        default: return &gemvColumnsAvx512<-1>;
        }
    }();
    for (int64_t p = 0; p < x.extents[0]; ++p)
        kernel(columns, stride, rows, cols, x.re + p * x.strides[0], x.im + p * x.strides[0],
               y.re + p * y.strides[0], y.im + p * y.strides[0]);
    return true;
}

void splitGemvOnAvx2(const SplitView<2>& A, const SplitView<1>& x, const SplitView<1>& y)
{
    splitGemvAvx2(A.re, A.im, A.extents[0], A.extents[1], x.re, x.im, y.re, y.im);
}

void splitGemvOnAvx512(const SplitView<2>& A, const SplitView<1>& x, const SplitView<1>& y)
{
    splitGemvAvx512(A.re, A.im, A.extents[0], A.extents[1], x.re, x.im, y.re, y.im);
}

void splitGemv(const SplitView<2>& A, const SplitView<1>& x, const SplitView<1>& y)
{
    if (haveAvx512())
    {
        splitGemvOnAvx512(A, x, y);
        return;
    }
    if (haveAvx2Fma())
    {
        splitGemvOnAvx2(A, x, y);
        return;
    }
    const int64_t rows = A.extents[0];
    const int64_t cols = A.extents[1];
    const ArrayView<2> are{{rows, cols}, A.re};
    const ArrayView<2> aim{{rows, cols}, A.im};
    const ArrayView<1> xre{{cols}, x.re};
    const ArrayView<1> xim{{cols}, x.im};
    const ArrayView<1> yre{{rows}, y.re};
    const ArrayView<1> yim{{rows}, y.im};
    portable::gemv(aim, xim, yre, 1.0f, -0.0f);
    portable::gemv(are, xre, yre, 1.0f, -1.0f);
    portable::gemv(aim, xre, yim, 1.0f, 0.0f);
    portable::gemv(are, xim, yim, 1.0f, 1.0f);
}

} // namespace korvat
