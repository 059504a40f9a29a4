#include "engine/encoder/Quor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <immintrin.h>

#include "engine/dsp/Avx512Warnings.h"
#include "engine/dsp/Blas.h"
#include "engine/dsp/CpuFeatures.h"
#include "engine/dsp/ErbBands.h"
#include "engine/dsp/Gemv.h"
#include "engine/dsp/ScaleAdd.h"
#include "engine/dsp/SpanKernels.h"
#include "engine/parallel/RingFields.h"

namespace korvat
{

namespace
{

// Noise amplitude above which a channel above first order counts as unusable at a bin
// (10^-4.3).
constexpr float unusableNoise = 5.0118702e-5f;

// cos 5 degrees: two waves of a sector nearer to each other than this are one wave.
constexpr float separateWavesCos = 0.9962f;

int squared(int order)
{
    return (order + 1) * (order + 1);
}

int checkedOrder(int order)
{
    if (order < 1 || order > 5)
        throw std::invalid_argument("Quor: ambisonic orders run from 1 to 5");
    return order;
}

std::vector<int> bandsOf(int bins, float binHz)
{
    if (bins < 1)
        throw std::invalid_argument("Quor: the core needs at least one bin");
    return erbBandMap(bins, binHz, 1.0);
}

// The lowest bin of every band, and the bin count as the end of the last band.
std::vector<int> bandStartsOf(const std::vector<int>& band, int bandCount)
{
    std::vector<int> starts(static_cast<size_t>(bandCount) + 1, 0);
    for (int j = static_cast<int>(band.size()) - 1; j >= 0; --j)
        starts[static_cast<size_t>(band[static_cast<size_t>(j)])] = j;
    starts[static_cast<size_t>(bandCount)] = static_cast<int>(band.size());
    return starts;
}

// Without a branch per value, so that the loop runs in vectors: a value is not finite when its
// exponent bits are all set.
bool allFinite(const float* values, int64_t count)
{
    uint32_t notFinite = 0;
    for (int64_t i = 0; i < count; ++i)
    {
        uint32_t bits;
        std::memcpy(&bits, values + i, sizeof bits);
        notFinite |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
    }
    return notFinite == 0;
}

} // namespace

CaptureEntry::CaptureEntry(int bins)
    : amplitudes(bins, maxPlaneWaves), directions(bins, maxPlaneWaves, 3),
      counts(static_cast<size_t>(bins), 0)
{
}

void CaptureEntry::store(int bin, const float* waveAmplitudes, const Direction* waveDirections,
                         int count)
{
    float* amplitudeRow = amplitudes.row(bin);
    float* directionRow = &directions.view(bin, 0, 0);
    for (int l = 0; l < maxPlaneWaves; ++l)
    {
        storeRingField(amplitudeRow[l], waveAmplitudes[l]);
        storeRingField(directionRow[3 * l], waveDirections[l].x);
        storeRingField(directionRow[3 * l + 1], waveDirections[l].y);
        storeRingField(directionRow[3 * l + 2], waveDirections[l].z);
    }
    storeRingField(counts[static_cast<size_t>(bin)], count);
}

namespace
{

// The row-by-row factorisation of choleskyFactor, for processors without AVX2.
bool choleskyFactorRows(const ArrayView<2>& a)
{
    const int64_t n = a.extents[0];
    float inverse[maxCholeskyOrder];
    for (int64_t i = 0; i < n; ++i)
    {
        float* rowI = a.data + i * n;
        for (int64_t k = 0; k < i; ++k)
        {
            const float* rowK = a.data + k * n;
            float sum = rowI[k];
            for (int64_t t = 0; t < k; ++t)
                sum -= rowI[t] * rowK[t];
            rowI[k] = sum * inverse[k];
        }
        float diagonal = rowI[i];
        for (int64_t t = 0; t < i; ++t)
            diagonal -= rowI[t] * rowI[t];
        // A pivot that is zero, negative or not a number means the matrix is not positive
        // definite (in floats); dividing by it would spread infinities through the solve.
        if (!(diagonal > 0.0f) || !std::isfinite(diagonal))
            return false;
        rowI[i] = std::sqrt(diagonal);
        inverse[i] = 1.0f / rowI[i];
        if (!std::isfinite(inverse[i]))
            return false;
    }
    return true;
}

// Columns k to k + Columns - 1 of the transposed factor from row i on, Blocks vectors of eight
// rows each, before the division by the pivot: each element minus the sum over t in [first, end)
// of its row's entry in column t times column t's entry in the column's own row (a product and a
// subtraction per term, in increasing order of t). Each term's vectors are loaded once for all
// columns, and one broadcast per term and column serves all blocks.
template <int Blocks, int Columns>
__attribute__((target("avx2"))) void eliminateColumnBlocks(float* columns, int64_t stride,
                                                           int64_t k, int64_t i, int64_t first,
                                                           int64_t end)
{
    __m256 sum[Columns][Blocks];
    for (int c = 0; c < Columns; ++c)
        for (int b = 0; b < Blocks; ++b)
            sum[c][b] = _mm256_load_ps(columns + (k + c) * stride + i + 8 * b);
    for (int64_t t = first; t < end; ++t)
    {
        const float* term = columns + t * stride;
        __m256 values[Blocks];
        for (int b = 0; b < Blocks; ++b)
            values[b] = _mm256_load_ps(term + i + 8 * b);
        for (int c = 0; c < Columns; ++c)
        {
            const __m256 weight = _mm256_set1_ps(term[k + c]);
            for (int b = 0; b < Blocks; ++b)
                sum[c][b] = _mm256_sub_ps(sum[c][b], _mm256_mul_ps(values[b], weight));
        }
    }
    for (int c = 0; c < Columns; ++c)
        for (int b = 0; b < Blocks; ++b)
            _mm256_store_ps(columns + (k + c) * stride + i + 8 * b, sum[c][b]);
}

// eliminateColumnBlocks over rows from..n - 1 of columns k to k + Columns - 1, in chunks of up
// to four vectors.
template <int Columns>
__attribute__((target("avx2"))) void eliminateColumns(float* columns, int64_t stride, int64_t n,
                                                      int64_t k, int64_t from, int64_t first,
                                                      int64_t end)
{
    for (int64_t i = from; i < n; i += 32)
    {
        switch ((std::min<int64_t>(n - i, 32) + 7) / 8)
        {
        case 1: eliminateColumnBlocks<1, Columns>(columns, stride, k, i, first, end); break;
        case 2: eliminateColumnBlocks<2, Columns>(columns, stride, k, i, first, end); break;
        case 3: eliminateColumnBlocks<3, Columns>(columns, stride, k, i, first, end); break;
        default: eliminateColumnBlocks<4, Columns>(columns, stride, k, i, first, end); break;
        }
    }
}

// The lower triangle of the n x n matrix a into columns 0 .. n - 1 (column k at k * stride),
// and zeros everywhere else in the first `count` columns.
void readColumns(const ArrayView<2>& a, float* columns, int64_t stride, int64_t count)
{
    const int64_t n = a.extents[0];
    std::fill(columns, columns + count * stride, 0.0f);
    for (int64_t k = 0; k < n; ++k)
        for (int64_t i = k; i < n; ++i)
            columns[k * stride + i] = a.data[i * n + k];
}

// The factor's columns, transposed (column k at k * stride), back into the row-major matrix a:
// rows 0 .. rows - 1 complete, and the entries before the diagonal of row `rows` (plus the
// diagonal itself when `withDiagonal`), which is how the row-by-row order leaves the matrix when
// the pivot of row `rows` fails.
void writeBackColumns(const float* columns, int64_t stride, const ArrayView<2>& a, int64_t rows,
                      bool withDiagonal)
{
    const int64_t n = a.extents[0];
    for (int64_t i = 0; i < std::min(rows + 1, n); ++i)
    {
        const int64_t last = i < rows || withDiagonal ? i : i - 1;
        for (int64_t k = 0; k <= last; ++k)
            a.data[i * n + k] = columns[k * stride + i];
    }
}

// The same factor column by column, eight rows of a column side by side. Every element goes
// through the very operations of choleskyFactorRows in the same order (the sum over t from 0 up,
// a product and a subtraction per term, then the reciprocal pivot), so the results agree bit for
// bit; only the order in which elements are finished differs. The columns live transposed in
// `columns` (column k at k * stride), where lanes above a column's diagonal only ever hold
// values nobody reads. The diagonal is summed in its column's vector, where its terms are the
// same products of the same numbers (column t's entry in row k, squared), rather than in a chain
// of its own. On a failing pivot the matrix is left as the row-by-row order leaves it.
__attribute__((target("avx2"))) bool choleskyFactorColumns(const ArrayView<2>& a)
{
    const int64_t n = a.extents[0];
    const int64_t stride = (n + 7) / 8 * 8;
    alignas(32) float columns[maxCholeskyOrder * maxCholeskyOrder];
    readColumns(a, columns, stride, n);

    float inverse[maxCholeskyOrder];
    auto writeBack = [&](int64_t rows, bool withDiagonal)
    { writeBackColumns(columns, stride, a, rows, withDiagonal); };
    for (int64_t k = 0; k < n; ++k)
    {
        float* column = columns + k * stride;
        const int64_t from = k / 8 * 8;
        // Columns in pairs: the next column's terms before k run with this column's, which gives
        // the latency of each column's sums and of its pivot's square root and division work to
        // overlap with; its term k follows once this column is finished.
        if (k % 2 == 1)
            eliminateColumns<1>(columns, stride, n, k, from, k - 1, k);
        else if (k + 1 < n)
            eliminateColumns<2>(columns, stride, n, k, from, 0, k);
        else
            eliminateColumns<1>(columns, stride, n, k, from, 0, k);
        const float diagonal = column[k];
        if (!(diagonal > 0.0f) || !std::isfinite(diagonal))
        {
            writeBack(k, false);
            return false;
        }
        const float pivot = std::sqrt(diagonal);
        inverse[k] = 1.0f / pivot;
        if (!std::isfinite(inverse[k]))
        {
            column[k] = pivot;
            writeBack(k, true);
            return false;
        }
        // The pivot goes into its lane before the block is stored: the next column's terms load
        // that block at once, and a load that spans a vector store and a scalar store after it
        // waits until both have left the store buffer.
        const __m256 scale = _mm256_set1_ps(inverse[k]);
        const __m256 pivotLane = _mm256_castsi256_ps(
            _mm256_cmpeq_epi32(_mm256_set1_epi32(static_cast<int>(k - from)),
                               _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
        _mm256_store_ps(column + from,
                        _mm256_blendv_ps(_mm256_mul_ps(_mm256_load_ps(column + from), scale),
                                         _mm256_set1_ps(pivot), pivotLane));
        for (int64_t i = from + 8; i < n; i += 8)
            _mm256_store_ps(column + i, _mm256_mul_ps(_mm256_load_ps(column + i), scale));
    }
    writeBack(n, false);
    return true;
}

} // namespace

bool choleskyFactor(const ArrayView<2>& a)
{
    if (a.extents[0] > maxCholeskyOrder)
        return false;
    return haveAvx2Fma() ? choleskyFactorColumns(a) : choleskyFactorRows(a);
}

namespace
{

#define KORVAT_AVX2 __attribute__((target("avx2,fma")))

// row := (row - sum over t of l[t] row_t) * scale for the given rows t, eight columns at a time
// while eight remain, per term in increasing order of t a product (rounded) added to the row, and
// the scaling last: the arithmetic of one cblas_saxpby per term (alpha -l[t], beta 1, which
// OpenBLAS computes as alpha x + y without fusing) followed by cblas_sscal, so both paths of
// choleskySolve give the same bits; but every column of the row is loaded and stored once. Compiled
// without FMA, so that the compiler cannot fuse the products and sums either.
__attribute__((target("avx2"))) void eliminateRow(float* row, int k, const float* const* terms,
                                                  const float* weights, int count, float scale)
{
    int c = 0;
    // A row of 36 (fifth order): four vectors and four columns in registers across all terms.
    if (k == 36)
    {
        __m256 a0 = _mm256_loadu_ps(row), a1 = _mm256_loadu_ps(row + 8);
        __m256 a2 = _mm256_loadu_ps(row + 16), a3 = _mm256_loadu_ps(row + 24);
        __m128 a4 = _mm_loadu_ps(row + 32);
        for (int t = 0; t < count; ++t)
        {
            const __m256 w = _mm256_set1_ps(-weights[t]);
            const float* term = terms[t];
            a0 = _mm256_add_ps(_mm256_mul_ps(w, _mm256_loadu_ps(term)), a0);
            a1 = _mm256_add_ps(_mm256_mul_ps(w, _mm256_loadu_ps(term + 8)), a1);
            a2 = _mm256_add_ps(_mm256_mul_ps(w, _mm256_loadu_ps(term + 16)), a2);
            a3 = _mm256_add_ps(_mm256_mul_ps(w, _mm256_loadu_ps(term + 24)), a3);
            a4 = _mm_add_ps(_mm_mul_ps(_mm256_castps256_ps128(w), _mm_loadu_ps(term + 32)), a4);
        }
        const __m256 s = _mm256_set1_ps(scale);
        _mm256_storeu_ps(row, _mm256_mul_ps(a0, s));
        _mm256_storeu_ps(row + 8, _mm256_mul_ps(a1, s));
        _mm256_storeu_ps(row + 16, _mm256_mul_ps(a2, s));
        _mm256_storeu_ps(row + 24, _mm256_mul_ps(a3, s));
        _mm_storeu_ps(row + 32, _mm_mul_ps(a4, _mm256_castps256_ps128(s)));
        return;
    }
    // Four vectors of a row in registers across all terms: one broadcast per term and block.
    for (; c + 32 <= k; c += 32)
    {
        __m256 a0 = _mm256_loadu_ps(row + c), a1 = _mm256_loadu_ps(row + c + 8);
        __m256 a2 = _mm256_loadu_ps(row + c + 16), a3 = _mm256_loadu_ps(row + c + 24);
        for (int t = 0; t < count; ++t)
        {
            const __m256 w = _mm256_set1_ps(-weights[t]);
            const float* term = terms[t] + c;
            a0 = _mm256_add_ps(_mm256_mul_ps(w, _mm256_loadu_ps(term)), a0);
            a1 = _mm256_add_ps(_mm256_mul_ps(w, _mm256_loadu_ps(term + 8)), a1);
            a2 = _mm256_add_ps(_mm256_mul_ps(w, _mm256_loadu_ps(term + 16)), a2);
            a3 = _mm256_add_ps(_mm256_mul_ps(w, _mm256_loadu_ps(term + 24)), a3);
        }
        const __m256 s = _mm256_set1_ps(scale);
        _mm256_storeu_ps(row + c, _mm256_mul_ps(a0, s));
        _mm256_storeu_ps(row + c + 8, _mm256_mul_ps(a1, s));
        _mm256_storeu_ps(row + c + 16, _mm256_mul_ps(a2, s));
        _mm256_storeu_ps(row + c + 24, _mm256_mul_ps(a3, s));
    }
    for (; c + 8 <= k; c += 8)
    {
        __m256 acc = _mm256_loadu_ps(row + c);
        for (int t = 0; t < count; ++t)
            acc = _mm256_add_ps(
                _mm256_mul_ps(_mm256_set1_ps(-weights[t]), _mm256_loadu_ps(terms[t] + c)), acc);
        _mm256_storeu_ps(row + c, _mm256_mul_ps(acc, _mm256_set1_ps(scale)));
    }
    for (; c + 4 <= k; c += 4)
    {
        __m128 acc = _mm_loadu_ps(row + c);
        for (int t = 0; t < count; ++t)
            acc = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(-weights[t]), _mm_loadu_ps(terms[t] + c)), acc);
        _mm_storeu_ps(row + c, _mm_mul_ps(acc, _mm_set1_ps(scale)));
    }
    for (; c < k; ++c)
    {
        float acc = row[c];
        for (int t = 0; t < count; ++t)
            acc = -weights[t] * terms[t][c] + acc;
        row[c] = acc * scale;
    }
}

// The last, partial block of eight columns: lanes below `count` are read and written.
KORVAT_AVX2 inline __m256i laneMask(int count)
{
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// moments[r][k] = sum over the waves l of rows[l][r] rows[l][k], for r < m and k < columns (row
// stride columns for both), summed in wave order with one fused multiply-add per wave. One or two
// rows of the result stay in registers, Blocks vectors of eight columns each from column `from`
// to the end (the last vector partly), while the waves stream past.
template <int Blocks, int Rows>
KORVAT_AVX2 void momentRows(const float* rows, int waves, int columns, int r, int from,
                            float* moments)
{
    const __m256i tail = laneMask(columns - from - 8 * (Blocks - 1));
    __m256 acc[Rows][Blocks];
    for (int i = 0; i < Rows; ++i)
        for (int b = 0; b < Blocks; ++b)
            acc[i][b] = _mm256_setzero_ps();
    for (int l = 0; l < waves; ++l)
    {
        const float* row = rows + int64_t{l} * columns;
        __m256 x[Blocks];
        for (int b = 0; b + 1 < Blocks; ++b)
            x[b] = _mm256_loadu_ps(row + from + 8 * b);
        x[Blocks - 1] = _mm256_maskload_ps(row + from + 8 * (Blocks - 1), tail);
        for (int i = 0; i < Rows; ++i)
        {
            const __m256 a = _mm256_set1_ps(row[r + i]);
            for (int b = 0; b < Blocks; ++b)
                acc[i][b] = _mm256_fmadd_ps(a, x[b], acc[i][b]);
        }
    }
    for (int i = 0; i < Rows; ++i)
    {
        float* out = moments + int64_t{r + i} * columns + from;
        for (int b = 0; b + 1 < Blocks; ++b)
            _mm256_storeu_ps(out + 8 * b, acc[i][b]);
        _mm256_maskstore_ps(out + 8 * (Blocks - 1), tail, acc[i][Blocks - 1]);
    }
}

template <int Rows>
KORVAT_AVX2 void momentRowsFrom(const float* rows, int waves, int columns, int r, int from,
                                float* moments)
{
    switch ((columns - from + 7) / 8)
    {
    case 1: return momentRows<1, Rows>(rows, waves, columns, r, from, moments);
    case 2: return momentRows<2, Rows>(rows, waves, columns, r, from, moments);
    case 3: return momentRows<3, Rows>(rows, waves, columns, r, from, moments);
    case 4: return momentRows<4, Rows>(rows, waves, columns, r, from, moments);
    default: return momentRows<5, Rows>(rows, waves, columns, r, from, moments);
    }
}

// Rows in pairs. Columns in whole blocks of eight left of a pair's first row are not summed: those
// entries mirror ones above the diagonal, whose products and sums are the same operations on the
// same numbers, and are copied from there (rows above the pair are complete by then).
KORVAT_AVX2 void momentsAvx2(const float* rows, int waves, int columns, int m, float* moments)
{
    for (int r = 0; r < m; r += 2)
    {
        const int from = std::min(r / 8 * 8, (columns - 1) / 8 * 8);
        if (r + 1 < m)
            momentRowsFrom<2>(rows, waves, columns, r, from, moments);
        else
            momentRowsFrom<1>(rows, waves, columns, r, from, moments);
        for (int i = r; i < std::min(r + 2, m); ++i)
            for (int k = 0; k < from; ++k)
                moments[int64_t{i} * columns + k] = moments[int64_t{k} * columns + i];
    }
}

#undef KORVAT_AVX2

#define KORVAT_AVX512 __attribute__((target("avx2,fma,avx512f,avx512dq")))

// The mask of the first `count` of a register's 16 lanes (all of them from 16 on).
inline __mmask16 firstLanes(int64_t count)
{
    return static_cast<__mmask16>(count >= 16 ? 0xffffu : (1u << count) - 1u);
}

// momentRows with sixteen columns per register and Rows rows of the result in registers: the same
// fused multiply-add per wave and entry in wave order, so every entry is the same bit for bit;
// a wave's columns are loaded once for all Rows rows. The sums are named registers rather than an
// array, which the compiler would keep in memory and store on every wave.
template <int Blocks, int Rows>
KORVAT_AVX512 void momentRows512(const float* rows, int waves, int columns, int r, int from,
                                 float* moments)
{
    static_assert(Blocks >= 1 && Blocks <= 3 && Rows >= 1 && Rows <= 8);
    const __mmask16 tail =
        firstLanes(columns - from - 16 * (Blocks - 1));
    const __m512 zero = _mm512_setzero_ps();
    __m512 s00 = zero, s01 = zero, s02 = zero, s10 = zero, s11 = zero, s12 = zero;
    __m512 s20 = zero, s21 = zero, s22 = zero, s30 = zero, s31 = zero, s32 = zero;
    __m512 s40 = zero, s41 = zero, s42 = zero, s50 = zero, s51 = zero, s52 = zero;
    __m512 s60 = zero, s61 = zero, s62 = zero, s70 = zero, s71 = zero, s72 = zero;
    const float* row = rows + from;
    const float* factors = rows + r;
    for (int l = 0; l < waves; ++l, row += columns, factors += columns)
    {
        __m512 x0, x1 = zero, x2 = zero;
        if constexpr (Blocks == 1)
            x0 = _mm512_maskz_loadu_ps(tail, row);
        else
            x0 = _mm512_loadu_ps(row);
        if constexpr (Blocks == 2)
            x1 = _mm512_maskz_loadu_ps(tail, row + 16);
        else if constexpr (Blocks == 3)
            x1 = _mm512_loadu_ps(row + 16);
        if constexpr (Blocks == 3)
            x2 = _mm512_maskz_loadu_ps(tail, row + 32);
#define KORVAT_MOMENT_ROW(i)                                                                       \
    if constexpr (Rows > i)                                                                        \
    {                                                                                              \
        const __m512 a = _mm512_set1_ps(factors[i]);                                               \
        s##i##0 = _mm512_fmadd_ps(a, x0, s##i##0);                                                 \
        if constexpr (Blocks > 1)                                                                  \
            s##i##1 = _mm512_fmadd_ps(a, x1, s##i##1);                                             \
        if constexpr (Blocks > 2)                                                                  \
            s##i##2 = _mm512_fmadd_ps(a, x2, s##i##2);                                             \
    }
        KORVAT_MOMENT_ROW(0)
        KORVAT_MOMENT_ROW(1)
        KORVAT_MOMENT_ROW(2)
        KORVAT_MOMENT_ROW(3)
        KORVAT_MOMENT_ROW(4)
        KORVAT_MOMENT_ROW(5)
        KORVAT_MOMENT_ROW(6)
        KORVAT_MOMENT_ROW(7)
#undef KORVAT_MOMENT_ROW
    }
    const __m512 sums[8][3] = {{s00, s01, s02}, {s10, s11, s12}, {s20, s21, s22},
                               {s30, s31, s32}, {s40, s41, s42}, {s50, s51, s52},
                               {s60, s61, s62}, {s70, s71, s72}};
    for (int i = 0; i < Rows; ++i)
    {
        float* out = moments + int64_t{r + i} * columns + from;
        for (int b = 0; b + 1 < Blocks; ++b)
            _mm512_storeu_ps(out + 16 * b, sums[i][b]);
        _mm512_mask_storeu_ps(out + 16 * (Blocks - 1), tail, sums[i][Blocks - 1]);
    }
}

template <int Rows>
KORVAT_AVX512 void momentRowsFrom512(const float* rows, int waves, int columns, int r, int from,
                                     float* moments)
{
    switch ((columns - from + 15) / 16)
    {
    case 1: return momentRows512<1, Rows>(rows, waves, columns, r, from, moments);
    case 2: return momentRows512<2, Rows>(rows, waves, columns, r, from, moments);
    default: return momentRows512<3, Rows>(rows, waves, columns, r, from, moments);
    }
}

// momentsAvx2 with four to eight rows at a time (see below), the last ones together.
// A group is summed from the column where the fewest registers reach the last column from its
// first row (every one of them whole where the row has that many columns from 0): at 36 columns
// rows 4 to 7 take two registers instead of three and rows 20 to 23 one instead of two. Which
// lane sums an entry changes none of its bits.
KORVAT_AVX512 void momentsAvx512(const float* rows, int waves, int columns, int m, float* moments)
{
    for (int r = 0; r < m;)
    {
        const int from = std::max(0, columns - (columns - r + 15) / 16 * 16);
        // Eight rows where one register spans them, six where two do, four where three do: 8,
        // 12 and 12 sums in flight, enough to hide the latency of the fused multiply-adds.
        const int span = columns - from;
        const int count = std::min(span <= 16 ? 8 : span <= 32 ? 6 : 4, m - r);
        switch (count)
        {
        case 8: momentRowsFrom512<8>(rows, waves, columns, r, from, moments); break;
        case 7: momentRowsFrom512<7>(rows, waves, columns, r, from, moments); break;
        case 6: momentRowsFrom512<6>(rows, waves, columns, r, from, moments); break;
        case 5: momentRowsFrom512<5>(rows, waves, columns, r, from, moments); break;
        case 4: momentRowsFrom512<4>(rows, waves, columns, r, from, moments); break;
        case 3: momentRowsFrom512<3>(rows, waves, columns, r, from, moments); break;
        case 2: momentRowsFrom512<2>(rows, waves, columns, r, from, moments); break;
        default: momentRowsFrom512<1>(rows, waves, columns, r, from, moments); break;
        }
        for (int i = r; i < r + count; ++i)
            for (int k = 0; k < from; ++k)
                moments[int64_t{i} * columns + k] = moments[int64_t{k} * columns + i];
        r += count;
    }
}

#undef KORVAT_AVX512

// moments (m x columns) := the sum over the waves of rows[l][0 .. m) times rows[l], that is
// rows^T rows restricted to its first m rows; rows holds `waves` rows of `columns` floats.
void waveMoments(const float* rows, int waves, int columns, int m, float* moments)
{
    if (haveAvx512() && columns >= 1 && columns <= 48)
        return momentsAvx512(rows, waves, columns, m, moments);
    if (haveAvx2Fma() && columns >= 1 && columns <= 40)
        return momentsAvx2(rows, waves, columns, m, moments);
    for (int r = 0; r < m; ++r)
        for (int k = 0; k < columns; ++k)
        {
            float sum = 0.0f;
            for (int l = 0; l < waves; ++l)
                sum = std::fma(rows[int64_t{l} * columns + r], rows[int64_t{l} * columns + k], sum);
            moments[int64_t{r} * columns + k] = sum;
        }
}

#define KORVAT_AVX512 __attribute__((target("avx2,fma,avx512f,avx512dq")))

// A row of the solve's right-hand side in up to three registers of sixteen columns, the last one
// partial (lanes from the mask). V: the registers in use.
struct Row512
{
    __m512 v0, v1, v2;
};

template <int V>
KORVAT_AVX512 inline Row512 loadRow512(const float* row, __mmask16 tail)
{
    const __m512 zero = _mm512_setzero_ps();
    if constexpr (V == 1)
        return {_mm512_maskz_loadu_ps(tail, row), zero, zero};
    else if constexpr (V == 2)
        return {_mm512_loadu_ps(row), _mm512_maskz_loadu_ps(tail, row + 16), zero};
    else
        return {_mm512_loadu_ps(row), _mm512_loadu_ps(row + 16),
                _mm512_maskz_loadu_ps(tail, row + 32)};
}

template <int V>
KORVAT_AVX512 inline void storeRow512(float* row, __mmask16 tail, const Row512& r)
{
    if constexpr (V == 1)
        _mm512_mask_storeu_ps(row, tail, r.v0);
    else if constexpr (V == 2)
    {
        _mm512_storeu_ps(row, r.v0);
        _mm512_mask_storeu_ps(row + 16, tail, r.v1);
    }
    else
    {
        _mm512_storeu_ps(row, r.v0);
        _mm512_storeu_ps(row + 16, r.v1);
        _mm512_mask_storeu_ps(row + 32, tail, r.v2);
    }
}

// a b, rounded: the empty statement takes the product as it stands, so that the compiler cannot
// fuse it with the sum it goes into (GCC contracts vector intrinsics where FMA is available,
// and the 512-bit instruction set includes it).
KORVAT_AVX512 inline __m512 roundedProduct(__m512 a, __m512 b)
{
    __m512 product = _mm512_mul_ps(a, b);
    asm("" : "+v"(product));
    return product;
}

// acc := (-weight) term + acc: a product, rounded, then the sum, as one cblas_saxpby term.
template <int V>
KORVAT_AVX512 inline void subtractTerm512(Row512& acc, float weight, const Row512& term)
{
    const __m512 w = _mm512_set1_ps(-weight);
    acc.v0 = _mm512_add_ps(roundedProduct(w, term.v0), acc.v0);
    if constexpr (V > 1)
        acc.v1 = _mm512_add_ps(roundedProduct(w, term.v1), acc.v1);
    if constexpr (V > 2)
        acc.v2 = _mm512_add_ps(roundedProduct(w, term.v2), acc.v2);
}

template <int V>
KORVAT_AVX512 inline void scaleRow512(Row512& acc, float scale)
{
    const __m512 s = _mm512_set1_ps(scale);
    acc.v0 = _mm512_mul_ps(acc.v0, s);
    if constexpr (V > 1)
        acc.v1 = _mm512_mul_ps(acc.v1, s);
    if constexpr (V > 2)
        acc.v2 = _mm512_mul_ps(acc.v2, s);
}

// Rows j0 .. j0 + R - 1 of L z = B: the terms of the finished rows t < j0, shared by all R rows
// (each term row loaded once for all), then the rows one after the other, each finished row's
// term added to the rows after it. Every element still takes its terms in increasing order of t,
// a product and a sum each, then the scaling: the arithmetic of eliminateRow.
template <int V, int R>
KORVAT_AVX512 void forwardRows512(float* b, int k, const float* l, int n, int j0, __mmask16 tail)
{
    auto row = [&](int r) { return b + int64_t{r} * k; };
    auto factor = [&](int r, int c) { return l[int64_t{r} * n + c]; };
    Row512 a0 = loadRow512<V>(row(j0), tail), a1 = a0, a2 = a0, a3 = a0;
    if constexpr (R > 1)
        a1 = loadRow512<V>(row(j0 + 1), tail);
    if constexpr (R > 2)
        a2 = loadRow512<V>(row(j0 + 2), tail);
    if constexpr (R > 3)
        a3 = loadRow512<V>(row(j0 + 3), tail);
    for (int t = 0; t < j0; ++t)
    {
        const Row512 z = loadRow512<V>(row(t), tail);
        subtractTerm512<V>(a0, factor(j0, t), z);
        if constexpr (R > 1)
            subtractTerm512<V>(a1, factor(j0 + 1, t), z);
        if constexpr (R > 2)
            subtractTerm512<V>(a2, factor(j0 + 2, t), z);
        if constexpr (R > 3)
            subtractTerm512<V>(a3, factor(j0 + 3, t), z);
    }
    scaleRow512<V>(a0, 1.0f / factor(j0, j0));
    storeRow512<V>(row(j0), tail, a0);
    if constexpr (R > 1)
    {
        subtractTerm512<V>(a1, factor(j0 + 1, j0), a0);
        scaleRow512<V>(a1, 1.0f / factor(j0 + 1, j0 + 1));
        storeRow512<V>(row(j0 + 1), tail, a1);
    }
    if constexpr (R > 2)
    {
        subtractTerm512<V>(a2, factor(j0 + 2, j0), a0);
        subtractTerm512<V>(a2, factor(j0 + 2, j0 + 1), a1);
        scaleRow512<V>(a2, 1.0f / factor(j0 + 2, j0 + 2));
        storeRow512<V>(row(j0 + 2), tail, a2);
    }
    if constexpr (R > 3)
    {
        subtractTerm512<V>(a3, factor(j0 + 3, j0), a0);
        subtractTerm512<V>(a3, factor(j0 + 3, j0 + 1), a1);
        subtractTerm512<V>(a3, factor(j0 + 3, j0 + 2), a2);
        scaleRow512<V>(a3, 1.0f / factor(j0 + 3, j0 + 3));
        storeRow512<V>(row(j0 + 3), tail, a3);
    }
}

// L^T X = z, row d from n - 1 down: the terms of rows t > d in increasing order of t, then the
// scaling. Each row's first term is the row finished just before it, which is taken from the
// registers that hold it rather than loaded back: that load would wait for the (masked) store
// of the row, on the path every row waits for.
//
// Rows `top` down to 0, where rows above `top` are finished and `last` holds row top + 1 (when
// there is one).
template <int V>
KORVAT_AVX512 void backwardRows512(float* b, int k, const float* l, int n, __mmask16 tail,
                                   int top, Row512 last)
{
    for (int d = top; d >= 0; --d)
    {
        Row512 a = loadRow512<V>(b + int64_t{d} * k, tail);
        if (d + 1 < n)
            subtractTerm512<V>(a, l[int64_t{d + 1} * n + d], last);
        for (int t = d + 2; t < n; ++t)
            subtractTerm512<V>(a, l[int64_t{t} * n + d], loadRow512<V>(b + int64_t{t} * k, tail));
        scaleRow512<V>(a, 1.0f / l[int64_t{d} * n + d]);
        storeRow512<V>(b + int64_t{d} * k, tail, a);
        last = a;
    }
}

// L z = B from row j on (rows before j finished), four rows at a time.
template <int V>
KORVAT_AVX512 void forwardFrom512(float* b, int k, const float* l, int n, int j, __mmask16 tail)
{
    for (; j + 4 <= n; j += 4)
        forwardRows512<V, 4>(b, k, l, n, j, tail);
    switch (n - j)
    {
    case 3: forwardRows512<V, 3>(b, k, l, n, j, tail); break;
    case 2: forwardRows512<V, 2>(b, k, l, n, j, tail); break;
    case 1: forwardRows512<V, 1>(b, k, l, n, j, tail); break;
    default: break;
    }
}

template <int V>
KORVAT_AVX512 void choleskySolve512(const float* l, int n, float* b, int k)
{
    const __mmask16 tail = firstLanes(k - 16 * (V - 1));
    forwardFrom512<V>(b, k, l, n, 0, tail);
    backwardRows512<V>(b, k, l, n, tail, n - 1, Row512{});
}

// The solve's weighting on AVX-512, for rows of up to 48 columns: rows 0 .. m - 1 of the
// moments (row stride `columns`) times their weight, then the Gram matrix g (m x m) with
// g[r][t] = weights[t] times row r's scaled entry t. Each entry is the one product of the plain
// loops; a row's scaled values go into g from the registers they were computed in.
KORVAT_AVX512 void weighMoments512(float* moments, int m, int columns, const float* weights,
                                   float* g)
{
    const int registers = (columns + 15) / 16;
    const __mmask16 tail = firstLanes(columns - 16 * (registers - 1));
    for (int r = 0; r < m; ++r)
    {
        float* row = moments + int64_t{r} * columns;
        float* gramRow = g + int64_t{r} * m;
        const __m512 w = _mm512_set1_ps(weights[r]);
        for (int v = 0; v < registers; ++v)
        {
            const __mmask16 lanes = v + 1 < registers ? __mmask16(0xffff) : tail;
            const __m512 scaled = _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, row + 16 * v), w);
            _mm512_mask_storeu_ps(row + 16 * v, lanes, scaled);
            const int t = 16 * v;
            if (t < m)
            {
                const __mmask16 inGram = firstLanes(m - t);
                _mm512_mask_storeu_ps(
                    gramRow + t, inGram,
                    _mm512_mul_ps(_mm512_maskz_loadu_ps(inGram, weights + t), scaled));
            }
        }
    }
}

// values[0 .. count) times `factor`, in place; returns whether every result is finite.
KORVAT_AVX512 bool scaleFinite512(float* values, int64_t count, float factor)
{
    const __m512 f = _mm512_set1_ps(factor);
    __mmask16 notFinite = 0;
    for (int64_t i = 0; i < count; i += 16)
    {
        const __mmask16 lanes = firstLanes(count - i);
        const __m512 scaled = _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, values + i), f);
        _mm512_mask_storeu_ps(values + i, lanes, scaled);
        // Quiet or signalling NaN, or infinity of either sign.
        notFinite |= _mm512_mask_fpclass_ps_mask(lanes, scaled, 0x99);
    }
    return notFinite == 0;
}

// --- Two systems at once ---------------------------------------------------------------------
//
// The factor and the solve of one system are chains of dependent sums (each factor column waits
// for the previous pivot's square root and division; each back-substitution row starts from the
// row finished just before it), so one system keeps the vector units mostly idle. The kernels
// below run two independent systems with their terms interleaved one by one, so that each
// chain's latency is filled with the other's work. Every element still takes exactly the
// operations of the one-system kernels, in the same order.

// Columns of a factor in 512-bit registers: at most 48 rows, so that a column from any row on
// fits three registers.
constexpr int pairFactorRows = 48;

// One system of factorPair512: its columns, transposed (column c at c * stride, one column more
// than the matrix has, whose values nobody reads), and its order.
struct FactorColumns512
{
    float* columns;
    int n;
};

// Where a factor stopped: column -1 when it finished, else the column whose pivot failed and
// whether its square root went into the diagonal (the reciprocal was not finite), which is how
// writeBackColumns leaves the matrix.
struct FactorStop
{
    int column = -1;
    bool withDiagonal = false;
};

KORVAT_AVX512 inline float lane512(__m512 v, int lane)
{
    return _mm512_cvtss_f32(_mm512_maskz_permutexvar_ps(1, _mm512_set1_epi32(lane), v));
}

template <int V>
KORVAT_AVX512 inline Row512 loadColumn512(const float* column)
{
    const __m512 zero = _mm512_setzero_ps();
    return {_mm512_load_ps(column), V > 1 ? _mm512_load_ps(column + 16) : zero,
            V > 2 ? _mm512_load_ps(column + 32) : zero};
}

template <int V>
KORVAT_AVX512 inline void storeColumn512(float* column, const Row512& r)
{
    _mm512_store_ps(column, r.v0);
    if constexpr (V > 1)
        _mm512_store_ps(column + 16, r.v1);
    if constexpr (V > 2)
        _mm512_store_ps(column + 32, r.v2);
}

// Column k of a factor, summed in registers from row `from` on: the pivot from its diagonal (lane
// k - from of the first register), the column scaled by its reciprocal with the pivot in the
// diagonal's lane, stored. On a failing pivot, the column is left as choleskyFactorColumns leaves
// it and the stop says where.
template <int V>
KORVAT_AVX512 inline bool finishColumn512(Row512& sums, float* columns, int64_t stride, int k,
                                          int from, FactorStop& stop)
{
    const float diagonal = lane512(sums.v0, k - from);
    if (!(diagonal > 0.0f) || !std::isfinite(diagonal))
    {
        stop = {k, false};
        return false;
    }
    const float pivot = std::sqrt(diagonal);
    const float inverse = 1.0f / pivot;
    float* column = columns + int64_t{k} * stride;
    if (!std::isfinite(inverse))
    {
        column[k] = pivot;
        stop = {k, true};
        return false;
    }
    scaleRow512<V>(sums, inverse);
    sums.v0 = _mm512_mask_mov_ps(sums.v0, static_cast<__mmask16>(1u << (k - from)),
                                 _mm512_set1_ps(pivot));
    storeColumn512<V>(column + from, sums);
    return true;
}

// Columns k and k + 1 (k even) of S systems, from row k / 16 * 16 on in V registers: the terms
// of columns 0 .. k - 1 for both columns (one system's term, then the other's), then column k's
// pivot, column k's term on column k + 1 and column k + 1's pivot, system by system; column
// k + 1 only where the system has it. Each element takes the terms of choleskyFactorColumns, a
// rounded product subtracted per term in increasing order, then the reciprocal pivot.
template <int V, int S>
KORVAT_AVX512 void factorColumnPair512(FactorColumns512* const* systems, int64_t stride, int k,
                                       FactorStop* stops)
{
    const int from = k / 16 * 16;
    float* columnsA = systems[0]->columns;
    float* columnsB = systems[S - 1]->columns;
    Row512 a0 = loadColumn512<V>(columnsA + k * stride + from);
    Row512 a1 = loadColumn512<V>(columnsA + (k + 1) * stride + from);
    Row512 b0 = a0, b1 = a1;
    if constexpr (S > 1)
    {
        b0 = loadColumn512<V>(columnsB + k * stride + from);
        b1 = loadColumn512<V>(columnsB + (k + 1) * stride + from);
    }
    for (int t = 0; t < k; ++t)
    {
        const float* termA = columnsA + t * stride;
        const Row512 xa = loadColumn512<V>(termA + from);
        subtractTerm512<V>(a0, termA[k], xa);
        subtractTerm512<V>(a1, termA[k + 1], xa);
        if constexpr (S > 1)
        {
            const float* termB = columnsB + t * stride;
            const Row512 xb = loadColumn512<V>(termB + from);
            subtractTerm512<V>(b0, termB[k], xb);
            subtractTerm512<V>(b1, termB[k + 1], xb);
        }
    }
    const bool pairA = finishColumn512<V>(a0, columnsA, stride, k, from, stops[0]) &&
                       k + 1 < systems[0]->n;
    bool pairB = false;
    if constexpr (S > 1)
        pairB = finishColumn512<V>(b0, columnsB, stride, k, from, stops[1]) &&
                k + 1 < systems[1]->n;
    if (pairA)
        subtractTerm512<V>(a1, lane512(a0.v0, k + 1 - from), a0);
    if (pairB)
        subtractTerm512<V>(b1, lane512(b0.v0, k + 1 - from), b0);
    if (pairA)
        finishColumn512<V>(a1, columnsA, stride, k + 1, from, stops[0]);
    if (pairB)
        finishColumn512<V>(b1, columnsB, stride, k + 1, from, stops[S - 1]);
}

template <int S>
KORVAT_AVX512 void factorColumnPairFrom512(FactorColumns512* const* systems, int64_t stride,
                                           int rows, int k, FactorStop* stops)
{
    switch ((rows - k / 16 * 16 + 15) / 16)
    {
    case 1: return factorColumnPair512<1, S>(systems, stride, k, stops);
    case 2: return factorColumnPair512<2, S>(systems, stride, k, stops);
    default: return factorColumnPair512<3, S>(systems, stride, k, stops);
    }
}

KORVAT_AVX512_WARNINGS_OFF

// The even and the odd pairs of lanes of a and b interleaved (the 64-bit unpacks).
KORVAT_AVX512 inline __m512 lowPairs(__m512 a, __m512 b)
{
    return _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(a), _mm512_castps_pd(b)));
}

KORVAT_AVX512 inline __m512 highPairs(__m512 a, __m512 b)
{
    return _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(a), _mm512_castps_pd(b)));
}

// r[q] := column q of the 16 x 16 block whose rows were r[0 .. 15].
KORVAT_AVX512 inline void transpose16(__m512 r[16])
{
    __m512 t[16];
    for (int i = 0; i < 16; i += 2)
    {
        t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
    }
    for (int i = 0; i < 16; i += 4)
    {
        r[i] = lowPairs(t[i], t[i + 2]);
        r[i + 1] = highPairs(t[i], t[i + 2]);
        r[i + 2] = lowPairs(t[i + 1], t[i + 3]);
        r[i + 3] = highPairs(t[i + 1], t[i + 3]);
    }
    for (int h = 0; h < 16; h += 8)
        for (int i = 0; i < 4; ++i)
        {
            t[h + i] = _mm512_shuffle_f32x4(r[h + i], r[h + i + 4], 0x88);
            t[h + i + 4] = _mm512_shuffle_f32x4(r[h + i], r[h + i + 4], 0xdd);
        }
    for (int i = 0; i < 8; ++i)
    {
        r[i] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0x88);
        r[i + 8] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0xdd);
    }
}

// The lanes of row q of a 16 x 16 block that lie in the lower triangle of an n x n matrix: the
// columns below n, and on a diagonal block none right of the diagonal.
inline __mmask16 lowerLanes(int n, int k0, bool diagonal, int q)
{
    const __mmask16 inside = firstLanes(n - k0);
    return diagonal ? static_cast<__mmask16>(inside & ((2u << q) - 1u)) : inside;
}

// readColumns for the pair factor, 16 x 16 blocks at a time: the lower triangle of the n x n
// matrix a into columns 0 .. n - 1 (column k at k * stride, stride a multiple of 16), zeros above
// the diagonal in the blocks that hold it and below the last row, and zeros in the columns from
// n to `count`. The blocks wholly above the diagonal, which nobody reads, are left as they are.
KORVAT_AVX512 void readColumns512(const ArrayView<2>& a, float* columns, int64_t stride,
                                  int64_t count)
{
    const int n = static_cast<int>(a.extents[0]);
    const int64_t covered = (n + 15) / 16 * 16;
    for (int64_t k = 0; k < n; ++k)
        std::fill(columns + k * stride + covered, columns + (k + 1) * stride, 0.0f);
    std::fill(columns + n * stride, columns + count * stride, 0.0f);
    for (int k0 = 0; k0 < n; k0 += 16)
        for (int i0 = k0; i0 < n; i0 += 16)
        {
            __m512 r[16];
            for (int q = 0; q < 16; ++q)
                r[q] = i0 + q < n ? _mm512_maskz_loadu_ps(lowerLanes(n, k0, i0 == k0, q),
                                                          a.data + int64_t{i0 + q} * n + k0)
                                  : _mm512_setzero_ps();
            transpose16(r);
            for (int c = 0; c < std::min(16, n - k0); ++c)
                _mm512_store_ps(columns + (k0 + c) * stride + i0, r[c]);
        }
}

// writeBackColumns of a finished factor (all n rows), 16 x 16 blocks at a time.
KORVAT_AVX512 void writeBackColumns512(const float* columns, int64_t stride, const ArrayView<2>& a)
{
    const int n = static_cast<int>(a.extents[0]);
    for (int k0 = 0; k0 < n; k0 += 16)
        for (int i0 = k0; i0 < n; i0 += 16)
        {
            __m512 r[16];
            for (int c = 0; c < 16; ++c)
                r[c] = k0 + c < n ? _mm512_load_ps(columns + (k0 + c) * stride + i0)
                                  : _mm512_setzero_ps();
            transpose16(r);
            for (int q = 0; q < std::min(16, n - i0); ++q)
                _mm512_mask_storeu_ps(a.data + int64_t{i0 + q} * n + k0,
                                      lowerLanes(n, k0, i0 == k0, q), r[q]);
        }
}

KORVAT_AVX512_WARNINGS_ON

// choleskyFactor of two matrices of at most pairFactorRows rows each, their columns in pairs
// side by side; a system whose pivot fails stops there and the other goes on alone.
KORVAT_AVX512 std::array<bool, 2> choleskyFactorPair512(const ArrayView<2>& a,
                                                        const ArrayView<2>& b)
{
    const int n[2] = {static_cast<int>(a.extents[0]), static_cast<int>(b.extents[0])};
    const int64_t stride = (std::max(n[0], n[1]) + 15) / 16 * 16;
    alignas(64) float columns[2][(pairFactorRows + 1) * pairFactorRows];
    readColumns512(a, columns[0], stride, n[0] + 1);
    readColumns512(b, columns[1], stride, n[1] + 1);
    FactorColumns512 systems[2] = {{columns[0], n[0]}, {columns[1], n[1]}};
    FactorStop stops[2];
    for (int k = 0; k < std::max(n[0], n[1]); k += 2)
    {
        FactorColumns512* active[2];
        FactorStop* activeStops[2];
        int count = 0;
        int rows = 0;
        for (int s = 0; s < 2; ++s)
            if (k < n[s] && stops[s].column < 0)
            {
                active[count] = &systems[s];
                activeStops[count++] = &stops[s];
                rows = std::max(rows, n[s]);
            }
        if (count == 0)
            break;
        FactorStop stepStops[2];
        if (count == 2)
            factorColumnPairFrom512<2>(active, stride, rows, k, stepStops);
        else
            factorColumnPairFrom512<1>(active, stride, rows, k, stepStops);
        for (int s = 0; s < count; ++s)
            *activeStops[s] = stepStops[s];
    }
    const ArrayView<2>* matrices[2] = {&a, &b};
    std::array<bool, 2> ok{};
    for (int s = 0; s < 2; ++s)
    {
        ok[static_cast<size_t>(s)] = stops[s].column < 0;
        if (ok[static_cast<size_t>(s)])
            writeBackColumns512(columns[s], stride, *matrices[s]);
        else
            writeBackColumns(columns[s], stride, *matrices[s], stops[s].column,
                             stops[s].withDiagonal);
    }
    return ok;
}

// choleskySolve512 of two systems whose right-hand sides have the same k columns: the forward
// substitutions four rows of one system, then four of the other; the back substitutions side by
// side, a row of each at the same distance from its system's last row (so both take the same
// number of terms) with their terms interleaved one by one, then the longer system's remaining
// rows alone.
template <int V>
KORVAT_AVX512 void choleskySolvePair512(const float* lA, int nA, float* bA, const float* lB,
                                        int nB, float* bB, int k)
{
    const __mmask16 tail = firstLanes(k - 16 * (V - 1));
    const int common = std::min(nA, nB);
    int j = 0;
    for (; j + 4 <= common; j += 4)
    {
        forwardRows512<V, 4>(bA, k, lA, nA, j, tail);
        forwardRows512<V, 4>(bB, k, lB, nB, j, tail);
    }
    forwardFrom512<V>(bA, k, lA, nA, j, tail);
    forwardFrom512<V>(bB, k, lB, nB, j, tail);

    auto factorA = [&](int r, int c) { return lA[int64_t{r} * nA + c]; };
    auto factorB = [&](int r, int c) { return lB[int64_t{r} * nB + c]; };
    Row512 lastA{}, lastB{};
    for (int i = 0; i < common; ++i)
    {
        const int dA = nA - 1 - i;
        const int dB = nB - 1 - i;
        Row512 a = loadRow512<V>(bA + int64_t{dA} * k, tail);
        Row512 b = loadRow512<V>(bB + int64_t{dB} * k, tail);
        if (i > 0)
        {
            subtractTerm512<V>(a, factorA(dA + 1, dA), lastA);
            subtractTerm512<V>(b, factorB(dB + 1, dB), lastB);
        }
        for (int q = 2; q <= i; ++q)
        {
            subtractTerm512<V>(a, factorA(dA + q, dA),
                               loadRow512<V>(bA + int64_t{dA + q} * k, tail));
            subtractTerm512<V>(b, factorB(dB + q, dB),
                               loadRow512<V>(bB + int64_t{dB + q} * k, tail));
        }
        scaleRow512<V>(a, 1.0f / factorA(dA, dA));
        scaleRow512<V>(b, 1.0f / factorB(dB, dB));
        storeRow512<V>(bA + int64_t{dA} * k, tail, a);
        storeRow512<V>(bB + int64_t{dB} * k, tail, b);
        lastA = a;
        lastB = b;
    }
    if (nA > common)
        backwardRows512<V>(bA, k, lA, nA, tail, nA - 1 - common, lastA);
    if (nB > common)
        backwardRows512<V>(bB, k, lB, nB, tail, nB - 1 - common, lastB);
}

#undef KORVAT_AVX512

} // namespace

void choleskySolve(const ArrayView<2>& factor, const ArrayView<2>& b)
{
    const int64_t n = factor.extents[0];
    const int k = static_cast<int>(b.extents[1]);
    auto l = [&](int64_t r, int64_t c) { return factor.data[r * n + c]; };
    auto row = [&](int64_t r) { return b.data + r * k; };

    if (haveAvx512() && k >= 1 && k <= 48)
    {
        const int rows = static_cast<int>(n);
        switch ((k + 15) / 16)
        {
        case 1: return choleskySolve512<1>(factor.data, rows, b.data, k);
        case 2: return choleskySolve512<2>(factor.data, rows, b.data, k);
        default: return choleskySolve512<3>(factor.data, rows, b.data, k);
        }
    }
    if (haveAvx2Fma() && n <= maxCholeskyOrder)
    {
        // The terms of one row's update, on the stack.
        const float* terms[maxCholeskyOrder] = {};
        float weights[maxCholeskyOrder] = {};
        for (int64_t j = 0; j < n; ++j)
        {
            for (int64_t t = 0; t < j; ++t)
            {
                terms[t] = row(t);
                weights[t] = l(j, t);
            }
            eliminateRow(row(j), k, terms, weights, static_cast<int>(j), 1.0f / l(j, j));
        }
        for (int64_t d = n - 1; d >= 0; --d)
        {
            int count = 0;
            for (int64_t t = d + 1; t < n; ++t, ++count)
            {
                terms[count] = row(t);
                weights[count] = l(t, d);
            }
            eliminateRow(row(d), k, terms, weights, count, 1.0f / l(d, d));
        }
        return;
    }

    // L z = B, then L^T X = z.
    for (int64_t j = 0; j < n; ++j)
    {
        for (int64_t t = 0; t < j; ++t)
            cblas_saxpby(k, -l(j, t), row(t), 1, 1.0f, row(j), 1);
        cblas_sscal(k, 1.0f / l(j, j), row(j), 1);
    }
    for (int64_t d = n - 1; d >= 0; --d)
    {
        for (int64_t t = d + 1; t < n; ++t)
            cblas_saxpby(k, -l(t, d), row(t), 1, 1.0f, row(d), 1);
        cblas_sscal(k, 1.0f / l(d, d), row(d), 1);
    }
}

std::array<bool, 2> choleskyFactorPair(const ArrayView<2>& a, const ArrayView<2>& b)
{
    if (haveAvx512() && a.extents[0] <= pairFactorRows && b.extents[0] <= pairFactorRows)
        return choleskyFactorPair512(a, b);
    return {choleskyFactor(a), choleskyFactor(b)};
}

void choleskySolvePair(const ArrayView<2>& factorA, const ArrayView<2>& bA,
                       const ArrayView<2>& factorB, const ArrayView<2>& bB)
{
    const int k = static_cast<int>(bA.extents[1]);
    if (haveAvx512() && bB.extents[1] == k && k >= 1 && k <= 48)
    {
        const float* lA = factorA.data;
        const float* lB = factorB.data;
        const int nA = static_cast<int>(factorA.extents[0]);
        const int nB = static_cast<int>(factorB.extents[0]);
        switch ((k + 15) / 16)
        {
        case 1: return choleskySolvePair512<1>(lA, nA, bA.data, lB, nB, bB.data, k);
        case 2: return choleskySolvePair512<2>(lA, nA, bA.data, lB, nB, bB.data, k);
        default: return choleskySolvePair512<3>(lA, nA, bA.data, lB, nB, bB.data, k);
        }
    }
    choleskySolve(factorA, bA);
    choleskySolve(factorB, bB);
}

void complexGemv(const SplitView<2>& a, const SplitView<1>& x, const SplitView<1>& y,
                 bool transposed, float alpha, float beta)
{
    const ArrayView<2> are{{a.extents[0], a.extents[1]}, a.re};
    const ArrayView<2> aim{{a.extents[0], a.extents[1]}, a.im};
    const ArrayView<1> xre{{x.extents[0]}, x.re};
    const ArrayView<1> xim{{x.extents[0]}, x.im};
    const ArrayView<1> yre{{y.extents[0]}, y.re};
    const ArrayView<1> yim{{y.extents[0]}, y.im};
    gemv(aim, xim, yre, transposed, alpha, -beta);
    gemv(are, xre, yre, transposed, alpha, -1.0f);
    gemv(aim, xre, yim, transposed, alpha, beta);
    gemv(are, xim, yim, transposed, alpha, 1.0f);
}

Quor::Quor(int orderInput, int orderOutput, int bins, float fs, float binHz, float smoothingSeconds,
           float, int shEntries, float, float ridge, ParPool* workers)
    : orderIn(checkedOrder(orderInput)), orderOut(checkedOrder(orderOutput)),
      band(bandsOf(bins, binHz)), bandCount(band.back() + 1),
      bandStart(bandStartsOf(band, bandCount)),
      bandMatrix(bandCount, squared(orderIn), squared(orderOut)),
      decoder(bandCount, squared(orderOut), squared(orderIn)),
      waveRows(bins, maxPlaneWaves, squared(orderOut)),
      gram(bandCount, squared(orderIn), squared(orderIn)),
      noiseWeights(bandCount, squared(orderIn)), bandOrder(static_cast<size_t>(bandCount), 0),
      bandChannels(static_cast<size_t>(bandCount), 0), whitened(bins, squared(orderIn)),
      regularisation(ridge), bandLevel(static_cast<size_t>(bandCount), 0.0f),
      shTable(orderOut, shEntries, shSn3d),
      smoother(bandCount, squared(orderIn) * squared(orderOut), fs, smoothingSeconds), pool(workers)
{
}

std::vector<int> usableBandOrders(const ArrayView<2>& noise, int channels,
                                  const std::vector<int>& band, int bandCount, int maxOrder)
{
    auto unusable = [](float value) { return value == 0.0f || std::isnan(value); };
    // The usable order of a band ends below the lowest failing channel of the highest bin that
    // has one: bins in increasing order, each bin's channels from the top down.
    std::vector<int> lowestFailing(static_cast<size_t>(std::max(bandCount, 0)), channels);
    for (size_t j = 0; j < band.size(); ++j)
        for (int ch = channels - 1; ch >= 4; --ch)
        {
            const float value = noise(ch, static_cast<int64_t>(j));
            if (unusable(value) || value > unusableNoise)
                lowestFailing[static_cast<size_t>(band[j])] = ch;
        }
    std::vector<int> orders(lowestFailing.size(), 0);
    for (size_t b = 1; b < orders.size(); ++b)
        orders[b] = std::min(static_cast<int>(std::sqrt(static_cast<double>(lowestFailing[b]))) - 1,
                             maxOrder);
    return orders;
}

void Quor::setNoise(const ArrayView<2>& noise)
{
    const int channels = inputChannels();
    const int bins = static_cast<int>(band.size());
    if (noise.extents[0] < channels || noise.extents[1] < bins)
        throw std::invalid_argument("Quor::setNoise: noise must cover every input channel and bin");
    auto amplitude = [&](int ch, int j) { return noise(ch, j); };
    auto unusable = [](float value) { return value == 0.0f || std::isnan(value); };

    // Summed noise power per band and channel; one unusable bin voids the channel in the band.
    Matrix power(bandCount, channels);
    for (int j = 0; j < bins; ++j)
        for (int ch = 0; ch < channels; ++ch)
            power.row(band[static_cast<size_t>(j)])[ch] += amplitude(ch, j) * amplitude(ch, j);
    for (int j = 0; j < bins; ++j)
        for (int ch = 0; ch < channels; ++ch)
            if (unusable(amplitude(ch, j)))
                power.row(band[static_cast<size_t>(j)])[ch] = 0.0f;

    Matrix weights(bandCount, channels);
    for (int b = 0; b < bandCount; ++b)
        for (int ch = 0; ch < channels; ++ch)
        {
            const float p = power.row(b)[ch];
            const float w = p != 0.0f ? 1.0f / std::sqrt(p) : 0.0f;
            weights.row(b)[ch] = std::isfinite(w) ? w : 0.0f;
        }

    // The usable channels must also exist in the output, which the fit maps them onto.
    std::vector<int> orders =
        usableBandOrders(noise, channels, band, bandCount, std::min(orderIn, orderOut));
    std::vector<int> usable(static_cast<size_t>(bandCount), 0);
    for (int b = 0; b < bandCount; ++b)
        usable[static_cast<size_t>(b)] = squared(orders[static_cast<size_t>(b)]);

    std::lock_guard<std::mutex> lock(mutex);
    noiseWeights = std::move(weights);
    bandOrder = std::move(orders);
    bandChannels = std::move(usable);
}

void Quor::copyMatrices(QuorMatrices& into)
{
    const int64_t inputs = inputChannels();
    const int64_t outputs = outputChannels();
    const ArrayView<3>& source = bandMatrix.view;
    if (into.bandMatrix.view.extents != source.extents)
        into.bandMatrix.resize(bandCount, inputs, outputs);
    if (into.noiseWeights.rows != bandCount || into.noiseWeights.cols != inputs)
        into.noiseWeights = Matrix(bandCount, inputs);
    into.bandOrder.resize(static_cast<size_t>(bandCount));

    std::lock_guard<std::mutex> lock(mutex);
    std::copy(source.data, source.data + source.count(), into.bandMatrix.view.data);
    std::copy(noiseWeights.storage.begin(), noiseWeights.storage.end(),
              into.noiseWeights.storage.begin());
    std::copy(bandOrder.begin(), bandOrder.end(), into.bandOrder.begin());
}

void Quor::copyWeightedBand(int b, Matrix& into)
{
    const int64_t inputs = inputChannels();
    const int64_t outputs = outputChannels();
    if (into.rows != inputs || into.cols != outputs)
        into = Matrix(inputs, outputs);
    b = std::clamp(b, 0, bandCount - 1);

    std::lock_guard<std::mutex> lock(mutex);
    const float* weights = noiseWeights.row(b);
    for (int64_t i = 0; i < inputs; ++i)
    {
        const float* row = &bandMatrix.view(b, i, 0);
        float* out = into.row(i);
        for (int64_t j = 0; j < outputs; ++j)
            out[j] = row[j] * weights[i];
    }
}

void Quor::beginBlock()
{
    mutex.lock();
}

void Quor::analyseBand(const SplitView<2>& x, int b, CaptureEntry* capture)
{
    const int outputs = outputChannels();
    const int m = bandChannels[static_cast<size_t>(b)];
    const int first = bandStart[static_cast<size_t>(b)];
    const int end = bandStart[static_cast<size_t>(b) + 1];
    const int64_t rowStride = x.strides[0];

    float power = 0.0f;
    for (int j = first; j < end; ++j)
    {
        const float re = x.re[j * rowStride];
        const float im = x.im[j * rowStride];
        power += re * re + im * im;
    }
    bandLevel[static_cast<size_t>(b)] = std::sqrt(power);

    float* moments = &bandMatrix.view(b, 0, 0);
    // The band's waves, packed from its first bin's slot on.
    float* rows = &waveRows.view(first, 0, 0);
    int waves = 0;

    // The waves of two bins, estimated together; slots at and above a bin's count hold whatever
    // an earlier bin left there until they are cleared for the capture. Declared once per band:
    // cleared per bin they cost a string store each.
    float amplitudes[2][maxPlaneWaves] = {};
    Direction directions[2][maxPlaneWaves] = {};
    for (int j = first; j < end; j += 2)
    {
        const int pair = std::min(2, end - j);
        int counts[2] = {0, 0};
        if (m > 0)
        {
            const SplitView<1> v[2] = {{x.re + j * rowStride, x.im + j * rowStride, {m}, {1}},
                                       {x.re + (j + pair - 1) * rowStride,
                                        x.im + (j + pair - 1) * rowStride, {m}, {1}}};
            if (pair == 2)
                planeWaveDirectionsPair(v, separateWavesCos, amplitudes, directions, counts);
            else
                counts[0] =
                    planeWaveDirections(v[0], separateWavesCos, amplitudes[0], directions[0]);
        }
        for (int i = 0; i < pair; ++i)
        {
            int count = counts[i];
            float* binAmplitudes = amplitudes[i];
            Direction* binDirections = directions[i];
            // A bin with NaN or infinity in its input yields no usable wave; it must not reach
            // the moments (or a consumer of the capture).
            for (int l = 0; l < count; ++l)
            {
                const Direction& d = binDirections[l];
                if (!std::isfinite(binAmplitudes[l]) || !std::isfinite(d.x) ||
                    !std::isfinite(d.y) || !std::isfinite(d.z))
                {
                    count = 0;
                    std::fill(binAmplitudes, binAmplitudes + maxPlaneWaves, 0.0f);
                    std::fill(binDirections, binDirections + maxPlaneWaves, Direction{});
                    break;
                }
            }

            if (capture != nullptr)
            {
                // Slots the estimation leaves unwritten must read 0 in the capture.
                std::fill(binAmplitudes + count, binAmplitudes + maxPlaneWaves, 0.0f);
                std::fill(binDirections + count, binDirections + maxPlaneWaves, Direction{});
                capture->store(j + i, binAmplitudes, binDirections, count);
            }
            counts[i] = count;
        }
        // The harmonic rows of both bins' waves, the second bin's after the first's.
        float* const out[2] = {rows + int64_t{waves} * outputs,
                               rows + int64_t{waves + counts[0]} * outputs};
        if (pair == 2)
        {
            const Direction* const d[2] = {directions[0], directions[1]};
            const float* const scales[2] = {amplitudes[0], amplitudes[1]};
            shTable.lookupScaledPair(d, scales, counts, outputs, out);
        }
        else
            shTable.lookupScaledMany(directions[0], amplitudes[0], counts[0], outputs, out[0]);
        waves += counts[0] + (pair == 2 ? counts[1] : 0);
    }

    // A[0 .. m) = sum over the band's waves of (a y~)(a y)^T, in one pass over all of them.
    // The engine's own kernel rather than BLAS: OpenBLAS takes a process-wide lock around the
    // buffers of every product, which the bands on the pool's threads and the audio thread would
    // contend for. It writes every entry of rows 0 .. m; the rows below stay 0.
    const int64_t written = waves > 0 && m > 0 ? int64_t{m} * outputs : 0;
    std::fill(moments + written, moments + int64_t{inputChannels()} * outputs, 0.0f);
    if (written > 0)
        waveMoments(rows, waves, outputs, m, moments);
}

Quor::BandSolve Quor::beginSolve(int b)
{
    const int outputs = outputChannels();
    BandSolve solve;
    solve.band = b;
    solve.m = bandChannels[static_cast<size_t>(b)];
    solve.matrix = &bandMatrix.view(b, 0, 0);
    solve.usable = std::isfinite(bandLevel[static_cast<size_t>(b)]);
    const int m = solve.m;
    if (m == 0 || !solve.usable)
        return solve;
    const float* w = noiseWeights.row(b);
    float* matrix = solve.matrix;

    // The solution is invariant to a common factor of the weights; a power of two that brings the
    // largest weight near 1 keeps w^2 A from overflowing and changes no rounding.
    float largest = 0.0f;
    for (int r = 0; r < m; ++r)
        largest = std::max(largest, w[r]);
    if (largest > 0.0f)
        std::frexp(largest, &solve.exponent);
    // Scaling by a power of two is exact, so a multiplication by one in the normal range rounds
    // as ldexp does (also into the subnormal range) at a fraction of its cost.
    solve.exactFactors = solve.exponent > -126 && solve.exponent < 126;
    solve.down = solve.exactFactors ? std::ldexp(1.0f, -solve.exponent) : 0.0f;
    float weights[maxCholeskyOrder];
    for (int r = 0; r < m; ++r)
        weights[r] = solve.exactFactors ? w[r] * solve.down : std::ldexp(w[r], -solve.exponent);

    float* g = &gram.view(b, 0, 0);
    solve.vectors = haveAvx512() && outputs <= 48;
    if (solve.vectors)
        weighMoments512(matrix, m, outputs, weights, g);
    else
    {
        for (int r = 0; r < m; ++r)
            for (int k = 0; k < outputs; ++k)
                matrix[r * outputs + k] *= weights[r];
        for (int r = 0; r < m; ++r)
            for (int t = 0; t < m; ++t)
                g[r * m + t] = weights[t] * matrix[r * outputs + t];
    }
    float mean = 0.0f;
    for (int r = 0; r < m; ++r)
        mean += g[r * m + r];
    mean /= static_cast<float>(m);
    if (mean == 0.0f || std::isnan(mean))
        mean = 1.0f;
    for (int r = 0; r < m; ++r)
        g[r * m + r] += mean * regularisation;
    solve.factor = ArrayView<2>{{m, m}, g};
    solve.solution = ArrayView<2>{{m, outputs}, matrix};
    solve.factored = true;
    return solve;
}

void Quor::endSolve(const BandSolve& solve)
{
    const int b = solve.band;
    const int64_t sliceSize = static_cast<int64_t>(inputChannels()) * outputChannels();
    float* matrix = solve.matrix;
    float* previous = smoother.state.row(b);
    const float level = bandLevel[static_cast<size_t>(b)];
    bool usable = solve.usable;
    if (solve.factored && usable)
    {
        const int64_t count = solve.solution.count();
        if (solve.vectors && solve.exactFactors)
            usable = scaleFinite512(matrix, count, solve.down);
        else
        {
            for (int64_t i = 0; i < count; ++i)
                matrix[i] = solve.exactFactors ? matrix[i] * solve.down
                                               : std::ldexp(matrix[i], -solve.exponent);
            usable = allFinite(matrix, count);
        }
    }

    // Level-weighted recursion: X = ((1 - c) L X + c L' X') / ((1 - c) L + c L').
    const float c = smoother.coefficient;
    float alpha = (1.0f - c) * level;
    float beta = c * smoother.levels.view(b);
    const float sum = alpha + beta;
    usable = usable && std::isfinite(sum);
    if (!usable)
    {
        // One bad frame: synthesise with the previous smoothed matrix and keep the state.
        std::copy(previous, previous + sliceSize, matrix);
        return;
    }
    if (sum != 0.0f)
    {
        alpha /= sum;
        beta /= sum;
    }
    // The smoothed matrix is also the next frame's state.
    scaleAddIntoBoth(ArrayView<1>{{sliceSize}, matrix}, alpha, ArrayView<1>{{sliceSize}, previous},
                     beta);
    smoother.levels.view(b) = level;
}

void Quor::factorAndSolve(BandSolve& solve)
{
    if (!solve.factored)
        return;
    solve.usable = choleskyFactor(solve.factor);
    if (solve.usable)
        choleskySolve(solve.factor, solve.solution);
}

void Quor::solveBand(int b)
{
    BandSolve solve = beginSolve(b);
    factorAndSolve(solve);
    endSolve(solve);
}

void Quor::solveBands(int first, int second)
{
    if (second < 0)
        return solveBand(first);
    BandSolve one = beginSolve(first);
    BandSolve other = beginSolve(second);
    if (!one.factored || !other.factored)
    {
        // At most one band to factor: nothing to pair it with.
        factorAndSolve(one);
        factorAndSolve(other);
    }
    else
    {
        const std::array<bool, 2> factored = choleskyFactorPair(one.factor, other.factor);
        one.usable = factored[0];
        other.usable = factored[1];
        if (one.usable && other.usable)
            choleskySolvePair(one.factor, one.solution, other.factor, other.solution);
        else if (one.usable)
            choleskySolve(one.factor, one.solution);
        else if (other.usable)
            choleskySolve(other.factor, other.solution);
    }
    endSolve(one);
    endSolve(other);
}

void Quor::processBands(const SplitView<2>& x, const SplitView<2>& y, BandItem item,
                        CaptureEntry* capture)
{
    analyseBand(x, item.first, capture);
    if (item.second >= 0)
        analyseBand(x, item.second, capture);
    solveBands(item.first, item.second);
    synthesiseBand(x, y, item.first);
    if (item.second >= 0)
        synthesiseBand(x, y, item.second);
}

void Quor::synthesiseBand(const SplitView<2>& x, const SplitView<2>& y, int b)
{
    const int outputs = outputChannels();
    const int m = bandChannels[static_cast<size_t>(b)];
    const int first = bandStart[static_cast<size_t>(b)];
    const int end = bandStart[static_cast<size_t>(b) + 1];
    float* decoding = &decoder.view(b, 0, 0);
    float* w = noiseWeights.row(b);

    // Output channels 0 to 3 are copied from the input below, so the decoder holds the rows of
    // channels 4 and up only.
    const int decoded = outputs - 4;
    const SplitView<2>& white = whitened.view;
    if (m > 0 && decoded > 0)
    {
        // The usable channels whitened, the only ones the decoder reads.
        const ArrayView<1> usableWeights{{m}, w};
        for (int j = first; j < end; ++j)
        {
            multiply(usableWeights, ArrayView<1>{{m}, x.re + j * x.strides[0]},
                     ArrayView<1>{{m}, white.re + j * white.strides[0]});
            multiply(usableWeights, ArrayView<1>{{m}, x.im + j * x.strides[0]},
                     ArrayView<1>{{m}, white.im + j * white.strides[0]});
        }

        // y row j from channel 4 on = decoder ((N_out - 4) x m) times the row's first m
        // whitened channels, per plane.
        // The decoder's columns are the smoothed matrix's rows from channel 4 on: read there
        // where the kernel takes columns, else transposed into the decoder first.
        const int64_t bins = end - first;
        const SplitView<2> in{white.re + first * white.strides[0],
                              white.im + first * white.strides[0],
                              {bins, m},
                              {white.strides[0], 1}};
        const SplitView<2> out{y.re + first * y.strides[0] + 4,
                               y.im + first * y.strides[0] + 4,
                               {bins, decoded},
                               {y.strides[0], 1}};
        if (!gemvPairRowsByColumns(&bandMatrix.view(b, 0, 4), outputs, decoded, m, in, out))
        {
            cblas_somatcopy(CblasRowMajor, CblasTrans, m, decoded, 1.0f,
                            &bandMatrix.view(b, 0, 4), outputs, decoding, m);
            gemvPairRows(ArrayView<2>{{decoded, m}, decoding}, in, out);
        }
    }
    for (int j = first; j < end; ++j)
    {
        const float* inRe = x.re + j * x.strides[0];
        const float* inIm = x.im + j * x.strides[0];
        float* outRe = y.re + j * y.strides[0];
        float* outIm = y.im + j * y.strides[0];
        if (m == 0)
        {
            std::fill(outRe, outRe + outputs, 0.0f);
            std::fill(outIm, outIm + outputs, 0.0f);
        }
        std::copy(inRe, inRe + 4, outRe);
        std::copy(inIm, inIm + 4, outIm);
    }
}

} // namespace korvat
