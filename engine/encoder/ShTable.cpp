#include "engine/encoder/ShTable.h"

#include <algorithm>
#include <cmath>

#include <immintrin.h>

#include "engine/dsp/Avx512Warnings.h"
#include "engine/dsp/CpuFeatures.h"

namespace korvat
{

void acnToOrderDegree(int acn, int& n, int& m)
{
    // Order n holds 2n + 1 channels, so taking off 1, 3, 5, ... counts the complete orders.
    n = 0;
    int remainder = std::max(acn, 0);
    while (remainder - (2 * n + 1) >= 0)
    {
        remainder -= 2 * n + 1;
        ++n;
    }
    m = remainder - n;
}

double legendre(int n, int m, double x)
{
    if (n < m)
        return 0.0;
    double pmm = 1.0;
    if (m > 0)
    {
        const double s = std::sqrt((1.0 - x) * (1.0 + x));
        for (int k = 1; k <= m; ++k)
            pmm *= (2.0 * k - 1.0) * s;
    }
    if (n == m)
        return pmm;
    double pm1 = (2.0 * m + 1.0) * x * pmm;
    if (n == m + 1)
        return pm1;
    double pl = 0.0;
    for (int l = m + 2; l <= n; ++l)
    {
        pl = ((2.0 * l - 1.0) * x * pm1 - (l + m - 1.0) * pmm) / (l - m);
        pmm = pm1;
        pm1 = pl;
    }
    return pl;
}

double sn3dFactor(int n, int m)
{
    if (m == 0)
        return 1.0;
    double p = 1.0;
    for (int k = n - m + 1; k <= n + m; ++k)
        p *= k;
    return std::sqrt(2.0 / p);
}

double n3dFactor(int n, int m)
{
    return sn3dFactor(n, m) * std::sqrt(2.0 * n + 1.0);
}

std::complex<double> complexHarmonic(int n, int m, const Direction& d)
{
    std::complex<double> phase = 1.0;
    if (std::abs(d.z) != 1.0f)
    {
        const std::complex<double> horizontal(d.x, d.y);
        std::complex<double> w = 1.0;
        for (int k = 0; k < m; ++k)
            w *= horizontal;
        const double magnitude = std::hypot(w.real(), w.imag());
        // A vector with no horizontal part has no azimuth; it is treated like a pole.
        if (magnitude > 0.0)
            phase = w / magnitude;
    }
    return legendre(n, m, d.z) * phase;
}

double realSphericalHarmonic(const Direction& d, int acn)
{
    int n = 0;
    int m = 0;
    acnToOrderDegree(acn, n, m);
    const std::complex<double> h = complexHarmonic(n, std::abs(m), d) * sn3dFactor(n, std::abs(m));
    return m >= 0 ? h.real() : h.imag();
}

double realSphericalHarmonicN3d(const Direction& d, int acn)
{
    int n = 0;
    int m = 0;
    acnToOrderDegree(acn, n, m);
    return realSphericalHarmonic(d, acn) * std::sqrt(2.0 * n + 1.0);
}

namespace
{

// Azimuth rows per elevation entry; 3.14 rather than pi keeps the row count of existing tables.
constexpr double azimuthRowsPerEntry = 3.14;
constexpr float piFloat = 3.1415927f;

// Linear position on a grid of `rows` rows, clamped so that floor and ceil stay inside it; a NaN
// position goes to the first row.
float clampPosition(float position, int64_t rows)
{
    const float last = static_cast<float>(rows - 1);
    if (!(position >= 0.0f))
        return 0.0f;
    return std::min(position, last);
}

} // namespace

ShTable::ShTable(int order, int entries, int normalisation)
{
    order = std::max(order, 0);
    entries = std::max(entries, 2);
    const int channels = (order + 1) * (order + 1);
    const int azimuthRows = static_cast<int>(std::floor(entries * azimuthRowsPerEntry + 0.5));
    elevation = Matrix(entries, channels);
    azimuth = Matrix(azimuthRows, channels);

    const double zStep = 2.0 * (1.0 / (entries - 1));
    for (int i = 0; i < entries; ++i)
    {
        const double z = i * zStep - 1.0;
        float* row = elevation.row(i);
        for (int c = 0; c < channels; ++c)
        {
            int n = 0;
            int m = 0;
            acnToOrderDegree(c, n, m);
            const int am = std::abs(m);
            double factor = 1.0;
            if (normalisation == shSn3d)
                factor = sn3dFactor(n, am);
            else if (normalisation == shN3d)
                factor = n3dFactor(n, am);
            row[c] = static_cast<float>(factor * legendre(n, am, z));
        }
    }

    // Single precision with the angle-addition recurrence: sin(j phi) and cos(j phi) for every
    // degree from one sine and one cosine per row.
    const float phiStep = piFloat / static_cast<float>(azimuthRows - 1);
    for (int k = 0; k < azimuthRows; ++k)
    {
        const float phi = phiStep * static_cast<float>(2 * k) - piFloat;
        float s = std::sin(phi);
        float c = std::cos(phi);
        const float norm2 = s * s + c * c;
        if (norm2 > 1e-9f)
        {
            const float norm = std::sqrt(norm2);
            s /= norm;
            c /= norm;
        }
        float* row = azimuth.row(k);
        for (int n = 0; n <= order; ++n)
            row[n * n + n] = 1.0f;
        float sinJ = s;
        float cosJ = c;
        for (int j = 1; j <= order; ++j)
        {
            for (int n = j; n <= order; ++n)
            {
                row[n * n + n - j] = sinJ;
                row[n * n + n + j] = cosJ;
            }
            const float nextSin = s * cosJ + c * sinJ;
            const float nextCos = c * cosJ - s * sinJ;
            sinJ = nextSin;
            cosJ = nextCos;
        }
    }
}

int ShTable::order() const
{
    return static_cast<int>(std::lround(std::sqrt(static_cast<double>(elevation.cols)))) - 1;
}

namespace
{

using GridPosition = ShTable::Position;

// floor and ceil of a clamped position, which is finite and not negative: the conversion to an
// integer truncates, which is the floor there.
int64_t floorOf(float position)
{
    return static_cast<int64_t>(position);
}

int64_t ceilOf(float position)
{
    const int64_t lo = static_cast<int64_t>(position);
    return static_cast<float>(lo) < position ? lo + 1 : lo;
}

// 1 / (2 pi): atan2's range -pi..pi maps onto rows 0..R-1.
constexpr float inverseTwoPi = 0.15915494f;

GridPosition azimuthFromAngle(GridPosition p, float angle, int64_t azimuthRows)
{
    const float a =
        clampPosition((angle * inverseTwoPi + 0.5f) * static_cast<float>(azimuthRows - 1),
                      azimuthRows);
    p.azimuthLo = floorOf(a);
    p.azimuthHi = ceilOf(a);
    p.azimuthWeight = a - static_cast<float>(p.azimuthLo);
    return p;
}

GridPosition elevationOf(GridPosition p, float z, int64_t elevationRows)
{
    const float e =
        clampPosition((z + 1.0f) * 0.5f * static_cast<float>(elevationRows - 1), elevationRows);
    p.elevationLo = floorOf(e);
    p.elevationHi = ceilOf(e);
    p.elevationWeight = e - static_cast<float>(p.elevationLo);
    return p;
}

GridPosition gridPosition(const Direction& d, int64_t azimuthRows, int64_t elevationRows)
{
    GridPosition p{};
    p = azimuthFromAngle(p, std::atan2(d.y, d.x), azimuthRows);
    return elevationOf(p, d.z, elevationRows);
}

// Nearer to a row than this, an azimuth position is taken from the library's angle. The
// polynomial's angle is within 1e-6 of the library's, which moves a position by less than 2e-5 on
// grids of up to 3000 rows (rounding of the scaling included), so elsewhere both angles give the
// same rows.
constexpr float rowMargin = 1e-3f;

// atan2(y, x) for eight lanes by a minimax polynomial of the arc tangent on [0, tan(pi/8)],
// after reducing the ratio of the smaller to the larger magnitude with the identity
// atan(t) = pi/4 + atan((t - 1) / (t + 1)), then placing the octant by the signs and the larger
// component. Lanes with x = y = 0 (or not finite) give values nobody uses.
__attribute__((target("avx2"))) __m256 atan2Avx2(__m256 y, __m256 x)
{
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    const __m256 ax = _mm256_andnot_ps(signBit, x);
    const __m256 ay = _mm256_andnot_ps(signBit, y);
    const __m256 yLarger = _mm256_cmp_ps(ay, ax, _CMP_GT_OQ);
    const __m256 one = _mm256_set1_ps(1.0f);
    __m256 t = _mm256_div_ps(_mm256_min_ps(ax, ay), _mm256_max_ps(ax, ay));
    // 0.41421357 = tan(pi/8); above it the ratio is reduced and pi/4 added back.
    const __m256 reduce = _mm256_cmp_ps(t, _mm256_set1_ps(0.41421357f), _CMP_GT_OQ);
    t = _mm256_blendv_ps(t, _mm256_div_ps(_mm256_sub_ps(t, one), _mm256_add_ps(t, one)), reduce);
    const __m256 offset = _mm256_and_ps(reduce, _mm256_set1_ps(0.78539819f));
    const __m256 z = _mm256_mul_ps(t, t);
    __m256 p = _mm256_set1_ps(8.05374449538e-2f);
    p = _mm256_add_ps(_mm256_mul_ps(p, z), _mm256_set1_ps(-1.38776856032e-1f));
    p = _mm256_add_ps(_mm256_mul_ps(p, z), _mm256_set1_ps(1.99777106478e-1f));
    p = _mm256_add_ps(_mm256_mul_ps(p, z), _mm256_set1_ps(-3.33329491539e-1f));
    p = _mm256_mul_ps(_mm256_mul_ps(p, z), t);
    __m256 r = _mm256_add_ps(_mm256_add_ps(p, t), offset);
    // The larger component is y: pi/2 - r.
    r = _mm256_blendv_ps(r, _mm256_sub_ps(_mm256_set1_ps(1.57079637f), r), yLarger);
    // x negative: pi - r.
    const __m256 xNegative = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ);
    r = _mm256_blendv_ps(r, _mm256_sub_ps(_mm256_set1_ps(3.14159274f), r), xNegative);
    // The sign of y.
    return _mm256_or_ps(r, _mm256_and_ps(signBit, y));
}

// The grid positions of up to Lanes directions, one per lane of a register.
template <int Lanes> struct GridLanesOf
{
    alignas(4 * Lanes) int32_t azimuthLo[Lanes];
    alignas(4 * Lanes) int32_t azimuthHi[Lanes];
    alignas(4 * Lanes) float azimuthWeight[Lanes];
    alignas(4 * Lanes) int32_t elevationLo[Lanes];
    alignas(4 * Lanes) int32_t elevationHi[Lanes];
    alignas(4 * Lanes) float elevationWeight[Lanes];
};

using GridLanes = GridLanesOf<8>;
using GridLanes16 = GridLanesOf<16>;

static_assert(sizeof(Direction) == 3 * sizeof(float), "directions are packed x, y, z");

// x, y and z of `count` (1 to 8) directions, one direction per lane, from three masked loads:
// nothing beyond the last direction is read, and the lanes above `count` hold 0.
__attribute__((target("avx2"))) void loadDirections(const Direction* d, int count, __m256& x,
                                                    __m256& y, __m256& z)
{
    const float* p = &d->x;
    const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i floats = _mm256_set1_epi32(3 * count);
    const __m256 a = _mm256_maskload_ps(p, _mm256_cmpgt_epi32(floats, index));
    const __m256 b = _mm256_maskload_ps(
        p + 8, _mm256_cmpgt_epi32(floats, _mm256_add_epi32(index, _mm256_set1_epi32(8))));
    const __m256 c = _mm256_maskload_ps(
        p + 16, _mm256_cmpgt_epi32(floats, _mm256_add_epi32(index, _mm256_set1_epi32(16))));
    // a, b, c hold x0 y0 z0 x1 y1 z1 x2 y2 | z2 x3 y3 z3 x4 y4 z4 x5 | y5 z5 x6 y6 z6 x7 y7 z7;
    // regrouped by 128-bit halves: m03 = (x0 y0 z0 x1 | x4 y4 z4 x5), m14 = (y1 z1 x2 y2 | y5 z5
    // x6 y6), m25 = (z2 x3 y3 z3 | z6 x7 y7 z7).
    const __m256 m03 = _mm256_permute2f128_ps(a, b, 0x30);
    const __m256 m14 = _mm256_permute2f128_ps(a, c, 0x21);
    const __m256 m25 = _mm256_permute2f128_ps(b, c, 0x30);
    const __m256 xy = _mm256_shuffle_ps(m14, m25, _MM_SHUFFLE(2, 1, 3, 2));
    const __m256 yz = _mm256_shuffle_ps(m03, m14, _MM_SHUFFLE(1, 0, 2, 1));
    x = _mm256_shuffle_ps(m03, xy, _MM_SHUFFLE(2, 0, 3, 0));
    y = _mm256_shuffle_ps(yz, xy, _MM_SHUFFLE(3, 1, 2, 0));
    z = _mm256_shuffle_ps(yz, m25, _MM_SHUFFLE(3, 0, 3, 1));
}

// Grid positions of `count` (1 to 8) directions side by side. The elevation goes through the
// operations of elevationOf lane by lane (the clamp, the floor as truncation of a position that is
// not negative, the ceiling and the weight), so it is the same bit for bit. The azimuth comes from
// the polynomial arc tangent; a lane whose position is not safely between two rows gets the
// library path.
__attribute__((target("avx2"))) void gridLanes(const Direction* d, int count, int64_t azimuthRows,
                                               int64_t elevationRows, GridLanes& out)
{
    __m256 x, y, z;
    loadDirections(d, count, x, y, z);
    const __m256 angle = atan2Avx2(y, x);
    // The scaling with the library path's operations, none of them fused.
    const __m256 scaled = _mm256_mul_ps(angle, _mm256_set1_ps(inverseTwoPi));
    const __m256 shifted = _mm256_add_ps(scaled, _mm256_set1_ps(0.5f));
    const __m256 position =
        _mm256_mul_ps(shifted, _mm256_set1_ps(static_cast<float>(azimuthRows - 1)));
    const __m256 lo = _mm256_round_ps(position, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m256 weight = _mm256_sub_ps(position, lo);
    const __m256 margin = _mm256_set1_ps(rowMargin);
    // Safe: neither component NaN (the vector minimum and maximum would drop it), strictly inside
    // the grid and at least the margin away from both rows (false for a NaN position).
    const __m256 safe = _mm256_and_ps(_mm256_cmp_ps(x, y, _CMP_ORD_Q), _mm256_and_ps(
        _mm256_and_ps(_mm256_cmp_ps(weight, margin, _CMP_GE_OQ),
                      _mm256_cmp_ps(weight, _mm256_set1_ps(1.0f - rowMargin), _CMP_LE_OQ)),
        _mm256_and_ps(_mm256_cmp_ps(lo, _mm256_setzero_ps(), _CMP_GE_OQ),
                      _mm256_cmp_ps(lo, _mm256_set1_ps(static_cast<float>(azimuthRows - 2)),
                                    _CMP_LE_OQ))));
    const __m256i azimuthLo = _mm256_cvttps_epi32(lo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(out.azimuthLo), azimuthLo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(out.azimuthHi),
                       _mm256_add_epi32(azimuthLo, _mm256_set1_epi32(1)));
    _mm256_store_ps(out.azimuthWeight, weight);

    // elevationOf: ((z + 1) 0.5) (entries - 1); not at least 0 (or NaN) reads 0, above the last
    // row the last row.
    const __m256 last = _mm256_set1_ps(static_cast<float>(elevationRows - 1));
    __m256 e = _mm256_mul_ps(
        _mm256_mul_ps(_mm256_add_ps(z, _mm256_set1_ps(1.0f)), _mm256_set1_ps(0.5f)), last);
    e = _mm256_and_ps(e, _mm256_cmp_ps(e, _mm256_setzero_ps(), _CMP_GE_OQ));
    e = _mm256_blendv_ps(e, last, _mm256_cmp_ps(last, e, _CMP_LT_OQ));
    const __m256i eLo = _mm256_cvttps_epi32(e);
    const __m256 eLoFloat = _mm256_cvtepi32_ps(eLo);
    // The ceiling: one row up where the floor lies below the position (the mask is -1 there).
    const __m256i eHi =
        _mm256_sub_epi32(eLo, _mm256_castps_si256(_mm256_cmp_ps(eLoFloat, e, _CMP_LT_OQ)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out.elevationLo), eLo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(out.elevationHi), eHi);
    _mm256_store_ps(out.elevationWeight, _mm256_sub_ps(e, eLoFloat));

    const int safeLanes = _mm256_movemask_ps(safe);
    if ((safeLanes & ((1 << count) - 1)) != (1 << count) - 1)
        for (int i = 0; i < count; ++i)
            if (((safeLanes >> i) & 1) == 0)
            {
                const GridPosition p =
                    azimuthFromAngle(GridPosition{}, std::atan2(d[i].y, d[i].x), azimuthRows);
                out.azimuthLo[i] = static_cast<int32_t>(p.azimuthLo);
                out.azimuthHi[i] = static_cast<int32_t>(p.azimuthHi);
                out.azimuthWeight[i] = p.azimuthWeight;
            }
}

KORVAT_AVX512_WARNINGS_OFF

#define KORVAT_AVX512 __attribute__((target("avx2,fma,avx512f,avx512dq")))

// a b as it stands: the empty statement keeps the compiler from fusing the product with a sum or
// difference it goes into (this target has FMA, the 256-bit one above has not).
KORVAT_AVX512 inline __m512 product512(__m512 a, __m512 b)
{
    __m512 product = _mm512_mul_ps(a, b);
    asm("" : "+v"(product));
    return product;
}

// atan2Avx2 on sixteen lanes: the same operations lane by lane, so the same bits.
KORVAT_AVX512 __m512 atan2Avx512(__m512 y, __m512 x)
{
    const __m512 signBit = _mm512_set1_ps(-0.0f);
    const __m512 ax = _mm512_andnot_ps(signBit, x);
    const __m512 ay = _mm512_andnot_ps(signBit, y);
    const __mmask16 yLarger = _mm512_cmp_ps_mask(ay, ax, _CMP_GT_OQ);
    const __m512 one = _mm512_set1_ps(1.0f);
    __m512 t = _mm512_div_ps(_mm512_min_ps(ax, ay), _mm512_max_ps(ax, ay));
    const __mmask16 reduce = _mm512_cmp_ps_mask(t, _mm512_set1_ps(0.41421357f), _CMP_GT_OQ);
    t = _mm512_mask_mov_ps(t, reduce, _mm512_div_ps(_mm512_sub_ps(t, one), _mm512_add_ps(t, one)));
    const __m512 offset = _mm512_maskz_mov_ps(reduce, _mm512_set1_ps(0.78539819f));
    const __m512 z = product512(t, t);
    __m512 p = _mm512_set1_ps(8.05374449538e-2f);
    p = _mm512_add_ps(product512(p, z), _mm512_set1_ps(-1.38776856032e-1f));
    p = _mm512_add_ps(product512(p, z), _mm512_set1_ps(1.99777106478e-1f));
    p = _mm512_add_ps(product512(p, z), _mm512_set1_ps(-3.33329491539e-1f));
    p = product512(product512(p, z), t);
    __m512 r = _mm512_add_ps(_mm512_add_ps(p, t), offset);
    r = _mm512_mask_mov_ps(r, yLarger, _mm512_sub_ps(_mm512_set1_ps(1.57079637f), r));
    const __mmask16 xNegative = _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_LT_OQ);
    r = _mm512_mask_mov_ps(r, xNegative, _mm512_sub_ps(_mm512_set1_ps(3.14159274f), r));
    return _mm512_or_ps(r, _mm512_and_ps(signBit, y));
}

// gridLanes of two lists at once, `count[h]` (0 to 8) directions of list h in lanes 8h to
// 8h + 7: the operations of gridLanes lane by lane (every product kept apart from what follows
// it). Returns the used lanes whose azimuth is not safely between two rows; the caller takes
// their azimuth from the library's angle as gridLanes does (outside this function, whose target
// would let the compiler fuse that path's scaling), and then every lane's position is the one
// gridLanes gives its direction, bit for bit.
KORVAT_AVX512 unsigned gridLanesPair(const Direction* const d[2], const int count[2],
                                     int64_t azimuthRows, int64_t elevationRows, GridLanes16& out)
{
    __m256 xh[2], yh[2], zh[2];
    for (int h = 0; h < 2; ++h)
    {
        if (count[h] > 0)
            loadDirections(d[h], count[h], xh[h], yh[h], zh[h]);
        else
            xh[h] = yh[h] = zh[h] = _mm256_setzero_ps();
    }
    const __m512 x = _mm512_insertf32x8(_mm512_castps256_ps512(xh[0]), xh[1], 1);
    const __m512 y = _mm512_insertf32x8(_mm512_castps256_ps512(yh[0]), yh[1], 1);
    const __m512 z = _mm512_insertf32x8(_mm512_castps256_ps512(zh[0]), zh[1], 1);
    const __m512 angle = atan2Avx512(y, x);
    const __m512 scaled = product512(angle, _mm512_set1_ps(inverseTwoPi));
    const __m512 shifted = _mm512_add_ps(scaled, _mm512_set1_ps(0.5f));
    const __m512 position =
        product512(shifted, _mm512_set1_ps(static_cast<float>(azimuthRows - 1)));
    const __m512 lo = _mm512_roundscale_ps(position, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512 weight = _mm512_sub_ps(position, lo);
    const __mmask16 safe =
        _mm512_cmp_ps_mask(x, y, _CMP_ORD_Q) &
        _mm512_cmp_ps_mask(weight, _mm512_set1_ps(rowMargin), _CMP_GE_OQ) &
        _mm512_cmp_ps_mask(weight, _mm512_set1_ps(1.0f - rowMargin), _CMP_LE_OQ) &
        _mm512_cmp_ps_mask(lo, _mm512_setzero_ps(), _CMP_GE_OQ) &
        _mm512_cmp_ps_mask(lo, _mm512_set1_ps(static_cast<float>(azimuthRows - 2)), _CMP_LE_OQ);
    const __m512i azimuthLo = _mm512_cvttps_epi32(lo);
    _mm512_store_si512(out.azimuthLo, azimuthLo);
    _mm512_store_si512(out.azimuthHi, _mm512_add_epi32(azimuthLo, _mm512_set1_epi32(1)));
    _mm512_store_ps(out.azimuthWeight, weight);

    const __m512 last = _mm512_set1_ps(static_cast<float>(elevationRows - 1));
    __m512 e =
        product512(product512(_mm512_add_ps(z, _mm512_set1_ps(1.0f)), _mm512_set1_ps(0.5f)), last);
    e = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(e, _mm512_setzero_ps(), _CMP_GE_OQ), e);
    e = _mm512_mask_mov_ps(e, _mm512_cmp_ps_mask(last, e, _CMP_LT_OQ), last);
    const __m512i eLo = _mm512_cvttps_epi32(e);
    const __m512 eLoFloat = _mm512_cvtepi32_ps(eLo);
    const __m512i eHi = _mm512_mask_add_epi32(eLo, _mm512_cmp_ps_mask(eLoFloat, e, _CMP_LT_OQ), eLo,
                                              _mm512_set1_epi32(1));
    _mm512_store_si512(out.elevationLo, eLo);
    _mm512_store_si512(out.elevationHi, eHi);
    _mm512_store_ps(out.elevationWeight, _mm512_sub_ps(e, eLoFloat));

    const unsigned used = ((1u << count[0]) - 1u) | (((1u << count[1]) - 1u) << 8);
    return used & ~static_cast<unsigned>(safe);
}

#undef KORVAT_AVX512
KORVAT_AVX512_WARNINGS_ON

// out[c] = ((1 - t) elLo[c] + t elHi[c]) * ((1 - f) azLo[c] + f azHi[c]) * scale, eight
// channels at a time: the same products and sums as the scalar loops, none of them fused.
__attribute__((target("avx2"))) void blendRowsAvx2(const float* azLo, const float* azHi, float f,
                                                   const float* elLo, const float* elHi, float t,
                                                   float scale, float* out, int64_t channels)
{
    const __m256 f0 = _mm256_set1_ps(1.0f - f), f1 = _mm256_set1_ps(f);
    const __m256 t0 = _mm256_set1_ps(1.0f - t), t1 = _mm256_set1_ps(t);
    const __m256 s = _mm256_set1_ps(scale);
    int64_t c = 0;
    for (; c + 8 <= channels; c += 8)
    {
        const __m256 az = _mm256_add_ps(_mm256_mul_ps(f0, _mm256_loadu_ps(azLo + c)),
                                        _mm256_mul_ps(f1, _mm256_loadu_ps(azHi + c)));
        const __m256 el = _mm256_add_ps(_mm256_mul_ps(t0, _mm256_loadu_ps(elLo + c)),
                                        _mm256_mul_ps(t1, _mm256_loadu_ps(elHi + c)));
        _mm256_storeu_ps(out + c, _mm256_mul_ps(_mm256_mul_ps(el, az), s));
    }
    for (; c + 4 <= channels; c += 4)
    {
        const __m128 az = _mm_add_ps(_mm_mul_ps(_mm256_castps256_ps128(f0), _mm_loadu_ps(azLo + c)),
                                     _mm_mul_ps(_mm256_castps256_ps128(f1), _mm_loadu_ps(azHi + c)));
        const __m128 el = _mm_add_ps(_mm_mul_ps(_mm256_castps256_ps128(t0), _mm_loadu_ps(elLo + c)),
                                     _mm_mul_ps(_mm256_castps256_ps128(t1), _mm_loadu_ps(elHi + c)));
        _mm_storeu_ps(out + c, _mm_mul_ps(_mm_mul_ps(el, az), _mm256_castps256_ps128(s)));
    }
    for (; c < channels; ++c)
    {
        const float az = (1.0f - f) * azLo[c] + f * azHi[c];
        out[c] = (((1.0f - t) * elLo[c] + t * elHi[c]) * az) * scale;
    }
}

} // namespace

void ShTable::positions(const Direction* d, int count, Position* out) const
{
    if (!haveAvx2Fma())
    {
        for (int i = 0; i < count; ++i)
            out[i] = gridPosition(d[i], azimuth.rows, elevation.rows);
        return;
    }
    GridLanes lanes;
    for (int first = 0; first < count; first += 8)
    {
        const int n = std::min(8, count - first);
        gridLanes(d + first, n, azimuth.rows, elevation.rows, lanes);
        for (int i = 0; i < n; ++i)
            out[first + i] = {lanes.azimuthLo[i],   lanes.azimuthHi[i],   lanes.azimuthWeight[i],
                              lanes.elevationLo[i], lanes.elevationHi[i], lanes.elevationWeight[i]};
    }
}

void ShTable::lookup(const Direction& d, const ArrayView<1>& out) const
{
    const int64_t channels = std::min<int64_t>(out.extents[0], elevation.cols);
    GridPosition p;
    positions(&d, 1, &p);

    const float f = p.azimuthWeight;
    const float* azLo = azimuth.row(p.azimuthLo);
    const float* azHi = azimuth.row(p.azimuthHi);
    for (int64_t c = 0; c < channels; ++c)
        out.data[c] = (1.0f - f) * azLo[c] + f * azHi[c];

    const float t = p.elevationWeight;
    const float* elLo = elevation.row(p.elevationLo);
    const float* elHi = elevation.row(p.elevationHi);
    for (int64_t c = 0; c < channels; ++c)
        out.data[c] = ((1.0f - t) * elLo[c] + t * elHi[c]) * out.data[c];
}

namespace
{

void blendRows(const ShTable& table, const ShTable::Position& p, float scale, float* out,
               int64_t channels, bool vectors)
{
    const float f = p.azimuthWeight;
    const float t = p.elevationWeight;
    const float* azLo = table.azimuth.row(p.azimuthLo);
    const float* azHi = table.azimuth.row(p.azimuthHi);
    const float* elLo = table.elevation.row(p.elevationLo);
    const float* elHi = table.elevation.row(p.elevationHi);
    if (vectors)
    {
        blendRowsAvx2(azLo, azHi, f, elLo, elHi, t, scale, out, channels);
        return;
    }
    for (int64_t c = 0; c < channels; ++c)
    {
        const float az = (1.0f - f) * azLo[c] + f * azHi[c];
        out[c] = (((1.0f - t) * elLo[c] + t * elHi[c]) * az) * scale;
    }
}

} // namespace

void ShTable::lookupScaled(const Direction& d, float scale, const ArrayView<1>& out) const
{
    GridPosition p;
    positions(&d, 1, &p);
    blendRows(*this, p, scale, out.data, std::min<int64_t>(out.extents[0], elevation.cols),
              haveAvx2Fma());
}

namespace
{

// lookupScaledMany on processors with AVX2: the positions of eight directions at a time, each
// direction's rows blended straight from the lanes.
__attribute__((target("avx2"))) void lookupScaledManyAvx2(const ShTable& table, const Direction* d,
                                                          const float* scales, int count,
                                                          int64_t channels, int64_t stride,
                                                          float* out)
{
    GridLanes lanes;
    for (int first = 0; first < count; first += 8)
    {
        const int n = std::min(8, count - first);
        gridLanes(d + first, n, table.azimuth.rows, table.elevation.rows, lanes);
        for (int i = 0; i < n; ++i)
            blendRowsAvx2(table.azimuth.row(lanes.azimuthLo[i]),
                          table.azimuth.row(lanes.azimuthHi[i]), lanes.azimuthWeight[i],
                          table.elevation.row(lanes.elevationLo[i]),
                          table.elevation.row(lanes.elevationHi[i]), lanes.elevationWeight[i],
                          scales[first + i], out + (first + i) * stride, channels);
    }
}

// The azimuth of the used lanes in `unsafe` from the library's angle, as gridLanes takes it. Not
// inlined into the 512-bit code, whose target would let the compiler fuse the scaling.
__attribute__((noinline)) void libraryAzimuths(const Direction* const d[2], unsigned unsafe,
                                               int64_t azimuthRows, GridLanes16& lanes)
{
    for (int lane = 0; lane < 16; ++lane)
        if (((unsafe >> lane) & 1u) != 0)
        {
            const Direction& direction = d[lane / 8][lane % 8];
            const GridPosition p =
                azimuthFromAngle(GridPosition{}, std::atan2(direction.y, direction.x), azimuthRows);
            lanes.azimuthLo[lane] = static_cast<int32_t>(p.azimuthLo);
            lanes.azimuthHi[lane] = static_cast<int32_t>(p.azimuthHi);
            lanes.azimuthWeight[lane] = p.azimuthWeight;
        }
}

#define KORVAT_AVX512 __attribute__((target("avx2,fma,avx512f,avx512dq")))

// blendRowsAvx2 sixteen channels at a time (the last register partly): the same products and
// sums per channel, each product kept apart from the sum it goes into.
KORVAT_AVX512 inline void blendRows512(const float* azLo, const float* azHi, float f,
                                       const float* elLo, const float* elHi, float t, float scale,
                                       float* out, int64_t channels)
{
    const __m512 f0 = _mm512_set1_ps(1.0f - f), f1 = _mm512_set1_ps(f);
    const __m512 t0 = _mm512_set1_ps(1.0f - t), t1 = _mm512_set1_ps(t);
    const __m512 s = _mm512_set1_ps(scale);
    if (channels == 36)
    {
        // Fifth order: two whole registers and four channels, without a loop.
        const __mmask16 lanes[3] = {0xffff, 0xffff, 0x000f};
#pragma GCC unroll 3
        for (int k = 0; k < 3; ++k)
        {
            const int c = 16 * k;
            const __m512 az =
                _mm512_add_ps(product512(f0, _mm512_maskz_loadu_ps(lanes[k], azLo + c)),
                              product512(f1, _mm512_maskz_loadu_ps(lanes[k], azHi + c)));
            const __m512 el =
                _mm512_add_ps(product512(t0, _mm512_maskz_loadu_ps(lanes[k], elLo + c)),
                              product512(t1, _mm512_maskz_loadu_ps(lanes[k], elHi + c)));
            _mm512_mask_storeu_ps(out + c, lanes[k], _mm512_mul_ps(_mm512_mul_ps(el, az), s));
        }
        return;
    }
    for (int64_t c = 0; c < channels; c += 16)
    {
        const __mmask16 lanes = channels - c >= 16
                                    ? __mmask16(0xffff)
                                    : static_cast<__mmask16>((1u << (channels - c)) - 1u);
        const __m512 az = _mm512_add_ps(product512(f0, _mm512_maskz_loadu_ps(lanes, azLo + c)),
                                        product512(f1, _mm512_maskz_loadu_ps(lanes, azHi + c)));
        const __m512 el = _mm512_add_ps(product512(t0, _mm512_maskz_loadu_ps(lanes, elLo + c)),
                                        product512(t1, _mm512_maskz_loadu_ps(lanes, elHi + c)));
        _mm512_mask_storeu_ps(out + c, lanes, _mm512_mul_ps(_mm512_mul_ps(el, az), s));
    }
}

// lookupScaledMany of two lists on processors with AVX-512: the positions of eight directions of
// each list at a time in one 512-bit pass, each direction's rows blended sixteen channels at a
// time.
KORVAT_AVX512 void lookupScaledPair512(const ShTable& table, const Direction* const d[2],
                                       const float* const scales[2], const int counts[2],
                                       int64_t channels, int64_t stride, float* const out[2])
{
    GridLanes16 lanes;
    for (int first = 0; first < std::max(counts[0], counts[1]); first += 8)
    {
        const int n[2] = {std::clamp(counts[0] - first, 0, 8), std::clamp(counts[1] - first, 0, 8)};
        const Direction* const from[2] = {d[0] + (n[0] > 0 ? first : 0),
                                          d[1] + (n[1] > 0 ? first : 0)};
        const unsigned unsafe =
            gridLanesPair(from, n, table.azimuth.rows, table.elevation.rows, lanes);
        if (unsafe != 0)
            libraryAzimuths(from, unsafe, table.azimuth.rows, lanes);
        for (int h = 0; h < 2; ++h)
            for (int i = 0; i < n[h]; ++i)
            {
                const int lane = 8 * h + i;
                blendRows512(table.azimuth.row(lanes.azimuthLo[lane]),
                             table.azimuth.row(lanes.azimuthHi[lane]), lanes.azimuthWeight[lane],
                             table.elevation.row(lanes.elevationLo[lane]),
                             table.elevation.row(lanes.elevationHi[lane]),
                             lanes.elevationWeight[lane], scales[h][first + i],
                             out[h] + (first + i) * stride, channels);
            }
    }
}

#undef KORVAT_AVX512

} // namespace

void ShTable::lookupScaledPair(const Direction* const d[2], const float* const scales[2],
                               const int counts[2], int64_t channels, float* const out[2]) const
{
    if (haveAvx512())
        return lookupScaledPair512(*this, d, scales, counts,
                                   std::min<int64_t>(channels, elevation.cols), channels, out);
    for (int h = 0; h < 2; ++h)
        lookupScaledMany(d[h], scales[h], counts[h], channels, out[h]);
}

void ShTable::lookupScaledMany(const Direction* d, const float* scales, int count,
                               int64_t channels, float* out) const
{
    const int64_t stride = channels;
    channels = std::min<int64_t>(channels, elevation.cols);
    if (haveAvx2Fma())
        return lookupScaledManyAvx2(*this, d, scales, count, channels, stride, out);
    GridPosition p[8];
    for (int first = 0; first < count; first += 8)
    {
        const int lanes = std::min(8, count - first);
        positions(d + first, lanes, p);
        for (int i = 0; i < lanes; ++i)
            blendRows(*this, p[i], scales[first + i], out + (first + i) * stride, channels,
                      false);
    }
}

} // namespace korvat
