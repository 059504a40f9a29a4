#include "engine/encoder/PlaneWaves.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <immintrin.h>

#include "engine/dsp/CpuFeatures.h"
#include "engine/dsp/Matrix.h"
#include "engine/encoder/SectorMatrices.h"

namespace korvat {

namespace {

// Indices of a first-order group.
constexpr int W = 0;
constexpr int Y = 1;
constexpr int Z = 2;
constexpr int X = 3;

// Accepts a length or a threshold test only for finite values at or above the
// bound, so that NaN and infinity fail every check instead of passing it.
bool atLeast(float value, float bound)
{
    return value >= bound && value <= std::numeric_limits<float>::max();
}

// Whether an amplitude written before the last check is kept when that check fails;
// the two solvers differ only in this and in their separation constant.
enum class FailedAmplitude
{
    written,
    untouched
};

// The closed-form two-wave split shared by both solvers, in single precision.
// R and I are the real and imaginary parts of the group (W, Y, Z, X). Any two
// combinations D R + E I with D^2 + E^2 = 1 that are null vectors of the form are
// plane waves; the quadratic below finds the two such pairs, and each pair removes
// one wave and leaves the other, scaled by the sine of their phase difference.
bool splitTwoWaves(const float R[4], const float I[4], float separation, FailedAmplitude failed,
                   float amplitudes[2], float directions[2][3])
{
    const float l = lorentzProduct(R, I);
    if (!atLeast(std::fabs(l), 1e-22f))
        return false;
    const float qR = lorentzProduct(R, R);
    const float qI = lorentzProduct(I, I);
    const float disc = l * l - qI * qR;
    if (!atLeast(disc, 1e-22f))
        return false;
    const float den = (qR - qI) * (qR - qI) + 4.0f * l * l;
    if (!atLeast(std::fabs(den), 1e-15f))
        return false;
    const float r = 2.0f * l * l - qI * qR + qR * qR;
    const float root = std::sqrt(disc);
    const float t[2] = {(r + 2.0f * l * root) / den, (r - 2.0f * l * root) / den};

    float alpha[2];
    float beta[2];
    for (int k = 0; k < 2; ++k)
    {
        const float s = (t[k] * (qI - qR) + qR) * 0.5f / l;
        if (t[k] >= 1e-22f)
        {
            alpha[k] = std::sqrt(t[k]);
            beta[k] = s / alpha[k];
        }
        else
        {
            alpha[k] = 0.0f;
            beta[k] = 1.0f;
        }
    }
    const float determinant = beta[1] * alpha[0] - alpha[1] * beta[0];
    if (!atLeast(determinant * determinant, separation))
        return false;

    // Pair k cancels the wave that pair 1 - k describes; the sign makes the wave's
    // W component (its signed amplitude along the pair) non-negative.
    float pairs[2][2] = {{beta[1], -alpha[1]}, {-beta[0], alpha[0]}};
    for (int i = 0; i < 2; ++i)
    {
        float& D = pairs[i][0];
        float& E = pairs[i][1];
        // The pairs are unit vectors in exact arithmetic; when t lies near 0, beta = s /
        // alpha magnifies the rounding of s, which leaves the direction intact but scales
        // the amplitude. Normalising restores the invariant.
        const float pairLength = std::sqrt(D * D + E * E);
        D /= pairLength;
        E /= pairLength;
        if (D * R[W] + E * I[W] < 0.0f)
        {
            D = -D;
            E = -E;
        }
        const float x = D * R[X] + E * I[X];
        const float y = D * R[Y] + E * I[Y];
        const float z = D * R[Z] + E * I[Z];
        const float length = std::sqrt(x * x + y * y + z * z);
        if (failed == FailedAmplitude::written)
            amplitudes[i] = length;
        if (!atLeast(length, 1e-15f))
            return false;
        amplitudes[i] = length;
        directions[i][0] = x / length;
        directions[i][1] = y / length;
        directions[i][2] = z / length;
    }
    return true;
}

float dot(const float a[3], const float b[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// One wave along the active intensity Re(conj(W) * dipoles), given as (x, y, z);
// a single plane wave of amplitude a has intensity |a|^2 along its direction.
// Returns 1 with the wave in slot 0, or 0 when the intensity is below 1e-15 (or
// not finite); the amplitude of slot 1 is 0 either way.
int intensityWave(const float intensity[3], float amplitudes[2], float direction[3])
{
    const float s = std::sqrt(dot(intensity, intensity));
    amplitudes[1] = 0.0f;
    if (!atLeast(s, 1e-15f))
    {
        amplitudes[0] = 0.0f;
        return 0;
    }
    for (int k = 0; k < 3; ++k)
        direction[k] = intensity[k] / s;
    amplitudes[0] = std::sqrt(s);
    return 1;
}

Direction toDirection(const float d[3])
{
    return {d[0], d[1], d[2]};
}

// The input order of a vector of the given length, or -1 for a length that is not
// the channel count of orders 0 to 5.
int orderOfLength(int64_t length)
{
    for (int order = 0; order <= 5; ++order)
        if (length == (order + 1) * (order + 1))
            return order;
    return -1;
}

// The sector matrices transposed (column c at c * componentRows), rows reordered by component:
// row 4g + k (component k of group g) at k * 8 + g, the rows of absent groups zero. Projected with
// them, a vector yields the W, Y, Z and X components of all groups as four vectors of eight lanes,
// one lane per group.
constexpr int groupLanes = 8;
constexpr int64_t componentRows = 4 * groupLanes;

struct SectorColumns
{
    std::vector<float> values;
};

// The sector matrices of orders 1 to 5 (index = order) and their reordered columns.
struct SectorTables
{
    std::array<const Matrix*, 6> matrices{};
    std::array<SectorColumns, 6> columns{};
};

SectorTables buildSectorTables()
{
    SectorTables tables;
    for (int order = 1; order <= 5; ++order)
    {
        tables.matrices[order] = &sectorMatrix(order);
        const ArrayView<2> m = tables.matrices[order]->view();
        SectorColumns& t = tables.columns[order];
        t.values.assign(static_cast<size_t>(componentRows * m.cols()), 0.0f);
        for (int64_t r = 0; r < std::min<int64_t>(m.rows(), componentRows); ++r)
            for (int64_t c = 0; c < m.cols(); ++c)
                t.values[static_cast<size_t>(c * componentRows + (r % 4) * groupLanes + r / 4)] =
                    m(r, c);
    }
    return tables;
}

// Built on first use from sectorMatrix's own function-local matrices, so it never depends on the
// order in which the library's objects are initialised. Building allocates, which
// planeWaveDirections must not: the module's load builds the tables (below).
const SectorTables& sectorTables()
{
    static const SectorTables tables = buildSectorTables();
    return tables;
}

[[maybe_unused]] const SectorTables& sectorTablesAtLoad = sectorTables();

// y = M v over one plane of the input, summed in float in column order (a product, then a sum,
// never fused), for every row.
void project(const ArrayView<2>& m, const float* v, float* y)
{
    for (int64_t r = 0; r < m.rows(); ++r)
    {
        float sum = 0.0f;
        for (int64_t c = 0; c < m.cols(); ++c)
            sum += m(r, c) * v[c];
        y[r] = sum;
    }
}

// The same sums, eight rows at a time from the reordered transposed matrix: every lane performs
// its row's products and additions in the same order and rounding as project. Both planes and
// all four components run side by side (eight independent sums). The components W, Y, Z, X of
// the eight group lanes come out as four vectors per plane.
__attribute__((target("avx2"))) void projectComponents(const SectorColumns& t, int64_t cols,
                                                       const float* re, const float* im,
                                                       __m256 yRe[4], __m256 yIm[4])
{
    // The sums in named registers: zeroed as arrays in memory, they cost the compiler a string
    // store per call (the calls are per bin).
    __m256 re0 = _mm256_setzero_ps(), re1 = re0, re2 = re0, re3 = re0;
    __m256 im0 = re0, im1 = re0, im2 = re0, im3 = re0;
    const float* column = t.values.data();
    for (int64_t c = 0; c < cols; ++c, column += componentRows)
    {
        const __m256 vRe = _mm256_set1_ps(re[c]);
        const __m256 vIm = _mm256_set1_ps(im[c]);
        const __m256 m0 = _mm256_loadu_ps(column);
        const __m256 m1 = _mm256_loadu_ps(column + groupLanes);
        const __m256 m2 = _mm256_loadu_ps(column + 2 * groupLanes);
        const __m256 m3 = _mm256_loadu_ps(column + 3 * groupLanes);
        re0 = _mm256_add_ps(re0, _mm256_mul_ps(m0, vRe));
        im0 = _mm256_add_ps(im0, _mm256_mul_ps(m0, vIm));
        re1 = _mm256_add_ps(re1, _mm256_mul_ps(m1, vRe));
        im1 = _mm256_add_ps(im1, _mm256_mul_ps(m1, vIm));
        re2 = _mm256_add_ps(re2, _mm256_mul_ps(m2, vRe));
        im2 = _mm256_add_ps(im2, _mm256_mul_ps(m2, vIm));
        re3 = _mm256_add_ps(re3, _mm256_mul_ps(m3, vRe));
        im3 = _mm256_add_ps(im3, _mm256_mul_ps(m3, vIm));
    }
    yRe[0] = re0;
    yRe[1] = re1;
    yRe[2] = re2;
    yRe[3] = re3;
    yIm[0] = im0;
    yIm[1] = im1;
    yIm[2] = im2;
    yIm[3] = im3;
}

// planeWaveGroup for a group per lane, eight lanes (one bin's groups) or sixteen (two bins'):
// every lane goes through the very operations of splitTwoWaves and of the intensity fallback in
// the same order, unfused, with every early exit turned into a lane mask, so each lane's results
// equal the scalar ones bit for bit. Per lane: the wave count (0, 1 or 2), the two amplitude
// slots as planeWaveGroup leaves them, and the directions of the waves it returns (x, y, z of
// wave 0, then of wave 1).
template <int Lanes> struct GroupLanesOf
{
    alignas(64) float amplitude[2][Lanes];
    alignas(64) float direction[2][3][Lanes];
    alignas(64) int32_t count[Lanes];
};

#define KORVAT_AVX2 __attribute__((target("avx2")))
#define KORVAT_AVX512 __attribute__((target("avx2,fma,avx512f,avx512dq")))

// The lane operations of the group solver on eight lanes (AVX2, which has no FMA to fuse with)
// and on sixteen (AVX-512). A lane mask is a vector of all-ones or all-zero lanes.
// The solver's compound steps, defined in each lane type with its target: a finite value at or
// above the bound (as atLeast), the Lorentzian form (as lorentzProduct), the absolute value.
#define KORVAT_LANE_HELPERS(TARGET)                                                                \
    TARGET static Reg finiteAtLeast(Reg value, float bound)                                        \
    {                                                                                              \
        return and_(atLeast(value, set1(bound)),                                                   \
                    atMost(value, set1(std::numeric_limits<float>::max())));                       \
    }                                                                                              \
    TARGET static Reg lorentz(const Reg a[4], const Reg b[4])                                      \
    {                                                                                              \
        const Reg sum = add(add(mul(a[Y], b[Y]), mul(a[Z], b[Z])), mul(a[X], b[X]));               \
        return sub(sum, mul(a[W], b[W]));                                                          \
    }                                                                                              \
    TARGET static Reg abs(Reg v) { return andNot(set1(-0.0f), v); }

struct Lanes8
{
    using Reg = __m256;
    static constexpr int count = 8;
    KORVAT_AVX2 static Reg set1(float v) { return _mm256_set1_ps(v); }
    KORVAT_AVX2 static Reg add(Reg a, Reg b) { return _mm256_add_ps(a, b); }
    KORVAT_AVX2 static Reg sub(Reg a, Reg b) { return _mm256_sub_ps(a, b); }
    KORVAT_AVX2 static Reg mul(Reg a, Reg b) { return _mm256_mul_ps(a, b); }
    KORVAT_AVX2 static Reg div(Reg a, Reg b) { return _mm256_div_ps(a, b); }
    KORVAT_AVX2 static Reg sqrt(Reg a) { return _mm256_sqrt_ps(a); }
    KORVAT_AVX2 static Reg and_(Reg a, Reg b) { return _mm256_and_ps(a, b); }
    KORVAT_AVX2 static Reg andNot(Reg a, Reg b) { return _mm256_andnot_ps(a, b); }
    KORVAT_AVX2 static Reg or_(Reg a, Reg b) { return _mm256_or_ps(a, b); }
    KORVAT_AVX2 static Reg xor_(Reg a, Reg b) { return _mm256_xor_ps(a, b); }
    KORVAT_AVX2 static Reg atLeast(Reg a, Reg b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    KORVAT_AVX2 static Reg atMost(Reg a, Reg b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
    KORVAT_AVX2 static Reg below(Reg a, Reg b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    // b where the mask is set, else a.
    KORVAT_AVX2 static Reg select(Reg a, Reg b, Reg mask) { return _mm256_blendv_ps(a, b, mask); }
    KORVAT_AVX2 static void store(float* to, Reg v) { _mm256_store_ps(to, v); }
    // 2 where twoWaves is set, else 1 where oneWave is, else 0.
    KORVAT_AVX2 static void storeCounts(int32_t* to, Reg twoWaves, Reg oneWave)
    {
        const __m256i counts = _mm256_sub_epi32(
            _mm256_setzero_si256(),
            _mm256_add_epi32(_mm256_castps_si256(twoWaves),
                             _mm256_castps_si256(_mm256_or_ps(twoWaves, oneWave))));
        _mm256_store_si256(reinterpret_cast<__m256i*>(to), counts);
    }
    KORVAT_LANE_HELPERS(KORVAT_AVX2)
};

struct Lanes16
{
    using Reg = __m512;
    static constexpr int count = 16;
    KORVAT_AVX512 static Reg set1(float v) { return _mm512_set1_ps(v); }
    KORVAT_AVX512 static Reg add(Reg a, Reg b) { return _mm512_add_ps(a, b); }
    KORVAT_AVX512 static Reg sub(Reg a, Reg b) { return _mm512_sub_ps(a, b); }
    // The product as it stands: the empty statement keeps the compiler from fusing it with the
    // sum it goes into (this target has FMA).
    KORVAT_AVX512 static Reg mul(Reg a, Reg b)
    {
        Reg product = _mm512_mul_ps(a, b);
        asm("" : "+v"(product));
        return product;
    }
    KORVAT_AVX512 static Reg div(Reg a, Reg b) { return _mm512_div_ps(a, b); }
    // (The masked form: GCC 12's plain one reads an undefined register it then warns about.)
    KORVAT_AVX512 static Reg sqrt(Reg a) { return _mm512_maskz_sqrt_ps(0xffff, a); }
    KORVAT_AVX512 static Reg and_(Reg a, Reg b) { return _mm512_and_ps(a, b); }
    KORVAT_AVX512 static Reg andNot(Reg a, Reg b) { return _mm512_andnot_ps(a, b); }
    KORVAT_AVX512 static Reg or_(Reg a, Reg b) { return _mm512_or_ps(a, b); }
    KORVAT_AVX512 static Reg xor_(Reg a, Reg b) { return _mm512_xor_ps(a, b); }
    KORVAT_AVX512 static Reg lanes(__mmask16 mask)
    {
        return _mm512_castsi512_ps(_mm512_movm_epi32(mask));
    }
    KORVAT_AVX512 static Reg atLeast(Reg a, Reg b)
    {
        return lanes(_mm512_cmp_ps_mask(a, b, _CMP_GE_OQ));
    }
    KORVAT_AVX512 static Reg atMost(Reg a, Reg b)
    {
        return lanes(_mm512_cmp_ps_mask(a, b, _CMP_LE_OQ));
    }
    KORVAT_AVX512 static Reg below(Reg a, Reg b)
    {
        return lanes(_mm512_cmp_ps_mask(a, b, _CMP_LT_OQ));
    }
    KORVAT_AVX512 static Reg select(Reg a, Reg b, Reg mask)
    {
        return _mm512_mask_blend_ps(_mm512_movepi32_mask(_mm512_castps_si512(mask)), a, b);
    }
    KORVAT_AVX512 static void store(float* to, Reg v) { _mm512_store_ps(to, v); }
    KORVAT_AVX512 static void storeCounts(int32_t* to, Reg twoWaves, Reg oneWave)
    {
        const __m512i counts = _mm512_sub_epi32(
            _mm512_setzero_si512(),
            _mm512_add_epi32(_mm512_castps_si512(twoWaves),
                             _mm512_castps_si512(_mm512_or_ps(twoWaves, oneWave))));
        _mm512_store_si512(to, counts);
    }
    KORVAT_LANE_HELPERS(KORVAT_AVX512)
};

#undef KORVAT_LANE_HELPERS


// The group solver for one lane type L: each width gets its own function with its own target
// (a template without a target cannot call the vector operations by value under every compiler).
#define KORVAT_GROUP_SOLVER(name, TARGET, L)                                                       \
    TARGET void name(const L::Reg R[4], const L::Reg I[4], float cosThreshold,                     \
                     GroupLanesOf<L::count>& out)                                                  \
    {                                                                                              \
        const L::Reg two = L::set1(2.0f);                                                          \
        const L::Reg signBit = L::set1(-0.0f);                                                     \
                                                                                                   \
        /* The two-wave split; `ok` collects the lanes that pass every check. */                   \
        const L::Reg l = L::lorentz(R, I);                                                         \
        L::Reg ok = L::finiteAtLeast(L::abs(l), 1e-22f);                                           \
        const L::Reg qR = L::lorentz(R, R);                                                        \
        const L::Reg qI = L::lorentz(I, I);                                                        \
        const L::Reg disc = L::sub(L::mul(l, l), L::mul(qI, qR));                                  \
        ok = L::and_(ok, L::finiteAtLeast(disc, 1e-22f));                                          \
        const L::Reg qDiff = L::sub(qR, qI);                                                       \
        const L::Reg den = L::add(L::mul(qDiff, qDiff), L::mul(L::mul(L::set1(4.0f), l), l));      \
        ok = L::and_(ok, L::finiteAtLeast(L::abs(den), 1e-15f));                                   \
        const L::Reg r =                                                                           \
            L::add(L::sub(L::mul(L::mul(two, l), l), L::mul(qI, qR)), L::mul(qR, qR));             \
        const L::Reg root = L::sqrt(disc);                                                         \
        const L::Reg twiceLRoot = L::mul(L::mul(two, l), root);                                    \
        const L::Reg t[2] = {L::div(L::add(r, twiceLRoot), den),                                   \
                             L::div(L::sub(r, twiceLRoot), den)};                                  \
        L::Reg alpha[2];                                                                           \
        L::Reg beta[2];                                                                            \
        const L::Reg qIMinusQR = L::sub(qI, qR);                                                   \
        for (int k = 0; k < 2; ++k)                                                                \
        {                                                                                          \
            const L::Reg s =                                                                       \
                L::div(L::mul(L::add(L::mul(t[k], qIMinusQR), qR), L::set1(0.5f)), l);             \
            const L::Reg positive = L::atLeast(t[k], L::set1(1e-22f));                             \
            const L::Reg a = L::sqrt(t[k]);                                                        \
            alpha[k] = L::and_(positive, a);                                                       \
            beta[k] = L::select(L::set1(1.0f), L::div(s, a), positive);                            \
        }                                                                                          \
        const L::Reg determinant = L::sub(L::mul(beta[1], alpha[0]), L::mul(alpha[1], beta[0]));   \
        ok = L::and_(ok, L::finiteAtLeast(L::mul(determinant, determinant), twoWaveSeparation));   \
                                                                                                   \
        const L::Reg pairs[2][2] = {{beta[1], L::xor_(alpha[1], signBit)},                         \
                                     {L::xor_(beta[0], signBit), alpha[0]}};                       \
        L::Reg length[2];                                                                          \
        L::Reg found[2][3];                                                                        \
        for (int i = 0; i < 2; ++i)                                                                \
        {                                                                                          \
            const L::Reg pairLength = L::sqrt(                                                     \
                L::add(L::mul(pairs[i][0], pairs[i][0]), L::mul(pairs[i][1], pairs[i][1])));       \
            L::Reg D = L::div(pairs[i][0], pairLength);                                            \
            L::Reg E = L::div(pairs[i][1], pairLength);                                            \
            const L::Reg flip = L::and_(                                                           \
                L::below(L::add(L::mul(D, R[W]), L::mul(E, I[W])), L::set1(0.0f)), signBit);       \
            D = L::xor_(D, flip);                                                                  \
            E = L::xor_(E, flip);                                                                  \
            const L::Reg x = L::add(L::mul(D, R[X]), L::mul(E, I[X]));                             \
            const L::Reg y = L::add(L::mul(D, R[Y]), L::mul(E, I[Y]));                             \
            const L::Reg z = L::add(L::mul(D, R[Z]), L::mul(E, I[Z]));                             \
            length[i] = L::sqrt(L::add(L::add(L::mul(x, x), L::mul(y, y)), L::mul(z, z)));         \
            ok = L::and_(ok, L::finiteAtLeast(length[i], 1e-15f));                                 \
            found[i][0] = L::div(x, length[i]);                                                    \
            found[i][1] = L::div(y, length[i]);                                                    \
            found[i][2] = L::div(z, length[i]);                                                    \
        }                                                                                          \
        const L::Reg cosine =                                                                      \
            L::add(L::add(L::mul(found[0][0], found[1][0]), L::mul(found[0][1], found[1][1])),     \
                   L::mul(found[0][2], found[1][2]));                                              \
        const L::Reg twoWaves = L::and_(ok, L::atMost(cosine, L::set1(cosThreshold)));             \
                                                                                                   \
        /* The intensity wave of the other lanes. */                                               \
        const L::Reg intensity[3] = {L::add(L::mul(R[W], R[X]), L::mul(I[W], I[X])),               \
                                      L::add(L::mul(R[W], R[Y]), L::mul(I[W], I[Y])),              \
                                      L::add(L::mul(R[W], R[Z]), L::mul(I[W], I[Z]))};             \
        const L::Reg size = L::sqrt(L::add(                                                        \
            L::add(L::mul(intensity[0], intensity[0]), L::mul(intensity[1], intensity[1])),        \
            L::mul(intensity[2], intensity[2])));                                                  \
        const L::Reg oneWave = L::andNot(twoWaves, L::finiteAtLeast(size, 1e-15f));                \
                                                                                                   \
        L::store(out.amplitude[0],                                                                 \
                 L::select(L::and_(oneWave, L::sqrt(size)), length[0], twoWaves));                 \
        L::store(out.amplitude[1], L::and_(twoWaves, length[1]));                                  \
        for (int k = 0; k < 3; ++k)                                                                \
        {                                                                                          \
            L::store(out.direction[0][k],                                                          \
                     L::select(L::div(intensity[k], size), found[0][k], twoWaves));                \
            L::store(out.direction[1][k], found[1][k]);                                            \
        }                                                                                          \
        L::storeCounts(out.count, twoWaves, oneWave);                                              \
    }

KORVAT_GROUP_SOLVER(planeWaveGroupsAvx2, KORVAT_AVX2, Lanes8)
KORVAT_GROUP_SOLVER(planeWaveGroups512, KORVAT_AVX512, Lanes16)

#undef KORVAT_GROUP_SOLVER

#undef KORVAT_AVX2

// The waves of `groups` groups in lanes first .. first + groups - 1, packed in group order, each
// group writing its two amplitude slots at the running count as planeWaveGroup does.
template <int Lanes>
int packGroupLanes(const GroupLanesOf<Lanes>& lanes, int first, int groups,
                   float amplitudes[maxPlaneWaves], Direction directions[maxPlaneWaves])
{
    int count = 0;
    for (int g = first; g < first + groups; ++g)
    {
        amplitudes[count] = lanes.amplitude[0][g];
        amplitudes[count + 1] = lanes.amplitude[1][g];
        for (int i = 0; i < lanes.count[g]; ++i)
            directions[count + i] = {lanes.direction[i][0][g], lanes.direction[i][1][g],
                                     lanes.direction[i][2][g]};
        count += lanes.count[g];
    }
    return count;
}

// planeWaveDirections from the projection on.
__attribute__((target("avx2"))) int planeWaveDirectionsAvx2(const SectorColumns& columns,
                                                             int64_t cols, int groups,
                                                             const SplitView<1>& x,
                                                             float cosThreshold,
                                                             float amplitudes[maxPlaneWaves],
                                                             Direction directions[maxPlaneWaves])
{
    __m256 re[4];
    __m256 im[4];
    projectComponents(columns, cols, x.re, x.im, re, im);
    GroupLanesOf<8> lanes;
    planeWaveGroupsAvx2(re, im, cosThreshold, lanes);
    return packGroupLanes(lanes, 0, groups, amplitudes, directions);
}

// projectComponents of two vectors side by side, the first's groups in lanes 0 to 7 and the
// second's in lanes 8 to 15 of the component vectors: each lane the same products and sums in
// the same order (Lanes16 keeps every product apart from the sum it goes into).
KORVAT_AVX512 void projectPair512(const SectorColumns& t, int64_t cols, const SplitView<1> x[2],
                                  __m512 R[4], __m512 I[4])
{
    using L = Lanes16;
    const __mmask16 second = 0xff00;
    __m512 re0 = _mm512_setzero_ps(), re1 = re0, re2 = re0, re3 = re0;
    __m512 im0 = re0, im1 = re0, im2 = re0, im3 = re0;
    const float* column = t.values.data();
    for (int64_t c = 0; c < cols; ++c, column += componentRows)
    {
        const __m512 vRe = _mm512_mask_broadcastss_ps(_mm512_set1_ps(x[0].re[c]), second,
                                                      _mm_set_ss(x[1].re[c]));
        const __m512 vIm = _mm512_mask_broadcastss_ps(_mm512_set1_ps(x[0].im[c]), second,
                                                      _mm_set_ss(x[1].im[c]));
        // The column's eight groups in both halves (masked broadcasts: GCC 12's plain one reads
        // an undefined register it warns about).
        const __mmask16 all = 0xffff;
        const __m512 m0 = _mm512_maskz_broadcast_f32x8(all, _mm256_loadu_ps(column));
        const __m512 m1 = _mm512_maskz_broadcast_f32x8(all, _mm256_loadu_ps(column + groupLanes));
        const __m512 m2 =
            _mm512_maskz_broadcast_f32x8(all, _mm256_loadu_ps(column + 2 * groupLanes));
        const __m512 m3 =
            _mm512_maskz_broadcast_f32x8(all, _mm256_loadu_ps(column + 3 * groupLanes));
        re0 = L::add(re0, L::mul(m0, vRe));
        im0 = L::add(im0, L::mul(m0, vIm));
        re1 = L::add(re1, L::mul(m1, vRe));
        im1 = L::add(im1, L::mul(m1, vIm));
        re2 = L::add(re2, L::mul(m2, vRe));
        im2 = L::add(im2, L::mul(m2, vIm));
        re3 = L::add(re3, L::mul(m3, vRe));
        im3 = L::add(im3, L::mul(m3, vIm));
    }
    R[0] = re0;
    R[1] = re1;
    R[2] = re2;
    R[3] = re3;
    I[0] = im0;
    I[1] = im1;
    I[2] = im2;
    I[3] = im3;
}

// The same for two vectors of one order: both projected side by side, then the groups of both
// in the sixteen lanes of one solve (the first vector's in lanes 0 to 7).
KORVAT_AVX512 void planeWaveDirectionsPair512(const SectorColumns& columns, int64_t cols,
                                              int groups, const SplitView<1> x[2],
                                              float cosThreshold,
                                              float amplitudes[2][maxPlaneWaves],
                                              Direction directions[2][maxPlaneWaves],
                                              int counts[2])
{
    __m512 R[4];
    __m512 I[4];
    projectPair512(columns, cols, x, R, I);
    GroupLanesOf<16> lanes;
    planeWaveGroups512(R, I, cosThreshold, lanes);
    for (int i = 0; i < 2; ++i)
        counts[i] = packGroupLanes(lanes, i * groupLanes, groups, amplitudes[i], directions[i]);
}

#undef KORVAT_AVX512

} // namespace

int planeWaveDirections(const SplitView<1>& x, float cosThreshold, float amplitudes[maxPlaneWaves],
                        Direction directions[maxPlaneWaves])
{
    const int order = orderOfLength(x.extents[0]);
    if (order < 1)
        return 0;
    const SectorTables& tables = sectorTables();
    const ArrayView<2> matrix = tables.matrices[order]->view();
    // A sector matrix that does not fit this input (or has more than maxPlaneWaves / 2
    // sectors) is never applied.
    if (matrix.cols() != x.extents[0] || matrix.rows() % 4 != 0 || matrix.rows() == 0 ||
        matrix.rows() > 2 * maxPlaneWaves)
        return 0;

    // The projected groups live on the stack: at most 8 sectors of 4 values per plane.
    float projectedRe[2 * maxPlaneWaves];
    float projectedIm[2 * maxPlaneWaves];
    const int groups = static_cast<int>(matrix.rows() / 4);
    if (haveAvx2Fma() && groups <= groupLanes)
        return planeWaveDirectionsAvx2(tables.columns[order], matrix.cols(), groups, x,
                                       cosThreshold, amplitudes, directions);
    project(matrix, x.re, projectedRe);
    project(matrix, x.im, projectedIm);

    int count = 0;
    for (int g = 0; g < groups; ++g)
        count += planeWaveGroup(projectedRe + 4 * g, projectedIm + 4 * g, cosThreshold,
                                amplitudes + count, directions + count);
    return count;
}

void planeWaveDirectionsPair(const SplitView<1> x[2], float cosThreshold,
                             float amplitudes[2][maxPlaneWaves],
                             Direction directions[2][maxPlaneWaves], int counts[2])
{
    const int order = orderOfLength(x[0].extents[0]);
    if (haveAvx512() && order >= 1 && x[1].extents[0] == x[0].extents[0])
    {
        const SectorTables& tables = sectorTables();
        const ArrayView<2> matrix = tables.matrices[order]->view();
        const int groups = static_cast<int>(matrix.rows() / 4);
        // The conditions under which planeWaveDirections takes its vector path.
        if (matrix.cols() == x[0].extents[0] && matrix.rows() % 4 == 0 && matrix.rows() > 0 &&
            groups <= groupLanes)
            return planeWaveDirectionsPair512(tables.columns[order], matrix.cols(), groups, x,
                                              cosThreshold, amplitudes, directions, counts);
    }
    for (int i = 0; i < 2; ++i)
        counts[i] = planeWaveDirections(x[i], cosThreshold, amplitudes[i], directions[i]);
}

bool solveTwoPlaneWaves(const float re[4], const float im[4], float amplitudes[2],
                        Direction directions[2])
{
    float found[2][3];
    if (!splitTwoWaves(re, im, twoWaveSeparation, FailedAmplitude::written, amplitudes, found))
        return false;
    directions[0] = toDirection(found[0]);
    directions[1] = toDirection(found[1]);
    return true;
}

int planeWaveGroup(const float re[4], const float im[4], float cosThreshold, float amplitudes[2],
                   Direction directions[2])
{
    float found[2][3];
    if (splitTwoWaves(re, im, twoWaveSeparation, FailedAmplitude::written, amplitudes, found) &&
        dot(found[0], found[1]) <= cosThreshold)
    {
        directions[0] = toDirection(found[0]);
        directions[1] = toDirection(found[1]);
        return 2;
    }
    const float intensity[3] = {re[W] * re[X] + im[W] * im[X], re[W] * re[Y] + im[W] * im[Y],
                                re[W] * re[Z] + im[W] * im[Z]};
    float direction[3];
    const int count = intensityWave(intensity, amplitudes, direction);
    if (count == 1)
        directions[0] = toDirection(direction);
    return count;
}

bool solveTwoPlaneWavesInterleaved(const float group[8], float amplitudes[2],
                                   float directions[2][3])
{
    const float R[4] = {group[0], group[2], group[4], group[6]};
    const float I[4] = {group[1], group[3], group[5], group[7]};
    return splitTwoWaves(R, I, twoWaveSeparationInterleaved, FailedAmplitude::untouched, amplitudes,
                         directions);
}

int planeWaveGroupInterleaved(const float group[8], float cosThreshold, float amplitudes[2],
                              float directions[6])
{
    float found[2][3];
    if (solveTwoPlaneWavesInterleaved(group, amplitudes, found) &&
        dot(found[0], found[1]) <= cosThreshold)
    {
        for (int k = 0; k < 3; ++k)
        {
            directions[k] = found[0][k];
            directions[3 + k] = found[1][k];
        }
        return 2;
    }
    const float* w = group;
    const float* y = group + 2;
    const float* z = group + 4;
    const float* x = group + 6;
    const float intensity[3] = {w[0] * x[0] + w[1] * x[1], w[0] * y[0] + w[1] * y[1],
                                w[0] * z[0] + w[1] * z[1]};
    return intensityWave(intensity, amplitudes, directions);
}

} // namespace korvat
