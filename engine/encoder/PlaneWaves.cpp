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

// planeWaveGroup for eight groups side by side, one per lane: every lane goes through the very
// operations of splitTwoWaves and of the intensity fallback in the same order, unfused, with
// every early exit turned into a lane mask, so each lane's results equal the scalar ones bit for
// bit. Per lane: the wave count (0, 1 or 2), the two amplitude slots as planeWaveGroup leaves
// them, and the directions of the waves it returns (x, y, z of wave 0, then of wave 1).
struct GroupLanes
{
    alignas(32) float amplitude[2][groupLanes];
    alignas(32) float direction[2][3][groupLanes];
    alignas(32) int32_t count[groupLanes];
};

#define KORVAT_AVX2 __attribute__((target("avx2")))

KORVAT_AVX2 inline __m256 lanesAtLeast(__m256 value, float bound)
{
    return _mm256_and_ps(_mm256_cmp_ps(value, _mm256_set1_ps(bound), _CMP_GE_OQ),
                         _mm256_cmp_ps(value, _mm256_set1_ps(std::numeric_limits<float>::max()),
                                       _CMP_LE_OQ));
}

KORVAT_AVX2 inline __m256 lanesLorentz(const __m256 a[4], const __m256 b[4])
{
    const __m256 sum = _mm256_add_ps(
        _mm256_add_ps(_mm256_mul_ps(a[Y], b[Y]), _mm256_mul_ps(a[Z], b[Z])),
        _mm256_mul_ps(a[X], b[X]));
    return _mm256_sub_ps(sum, _mm256_mul_ps(a[W], b[W]));
}

KORVAT_AVX2 inline __m256 lanesAbs(__m256 v)
{
    return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
}

KORVAT_AVX2 void planeWaveGroupsAvx2(const __m256 R[4], const __m256 I[4], float cosThreshold,
                                     GroupLanes& out)
{
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 signBit = _mm256_set1_ps(-0.0f);

    // The two-wave split; `ok` collects the lanes that pass every check.
    const __m256 l = lanesLorentz(R, I);
    __m256 ok = lanesAtLeast(lanesAbs(l), 1e-22f);
    const __m256 qR = lanesLorentz(R, R);
    const __m256 qI = lanesLorentz(I, I);
    const __m256 disc = _mm256_sub_ps(_mm256_mul_ps(l, l), _mm256_mul_ps(qI, qR));
    ok = _mm256_and_ps(ok, lanesAtLeast(disc, 1e-22f));
    const __m256 qDiff = _mm256_sub_ps(qR, qI);
    const __m256 den = _mm256_add_ps(_mm256_mul_ps(qDiff, qDiff),
                                     _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(4.0f), l), l));
    ok = _mm256_and_ps(ok, lanesAtLeast(lanesAbs(den), 1e-15f));
    const __m256 r =
        _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(_mm256_mul_ps(two, l), l), _mm256_mul_ps(qI, qR)),
                      _mm256_mul_ps(qR, qR));
    const __m256 root = _mm256_sqrt_ps(disc);
    const __m256 twiceLRoot = _mm256_mul_ps(_mm256_mul_ps(two, l), root);
    const __m256 t[2] = {_mm256_div_ps(_mm256_add_ps(r, twiceLRoot), den),
                         _mm256_div_ps(_mm256_sub_ps(r, twiceLRoot), den)};
    __m256 alpha[2];
    __m256 beta[2];
    const __m256 qIMinusQR = _mm256_sub_ps(qI, qR);
    for (int k = 0; k < 2; ++k)
    {
        const __m256 s = _mm256_div_ps(
            _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(t[k], qIMinusQR), qR), _mm256_set1_ps(0.5f)),
            l);
        const __m256 positive = _mm256_cmp_ps(t[k], _mm256_set1_ps(1e-22f), _CMP_GE_OQ);
        const __m256 a = _mm256_sqrt_ps(t[k]);
        alpha[k] = _mm256_and_ps(positive, a);
        beta[k] = _mm256_blendv_ps(_mm256_set1_ps(1.0f), _mm256_div_ps(s, a), positive);
    }
    const __m256 determinant =
        _mm256_sub_ps(_mm256_mul_ps(beta[1], alpha[0]), _mm256_mul_ps(alpha[1], beta[0]));
    ok = _mm256_and_ps(ok,
                       lanesAtLeast(_mm256_mul_ps(determinant, determinant), twoWaveSeparation));

    const __m256 pairs[2][2] = {{beta[1], _mm256_xor_ps(alpha[1], signBit)},
                                {_mm256_xor_ps(beta[0], signBit), alpha[0]}};
    __m256 length[2];
    __m256 found[2][3];
    for (int i = 0; i < 2; ++i)
    {
        const __m256 pairLength = _mm256_sqrt_ps(_mm256_add_ps(
            _mm256_mul_ps(pairs[i][0], pairs[i][0]), _mm256_mul_ps(pairs[i][1], pairs[i][1])));
        __m256 D = _mm256_div_ps(pairs[i][0], pairLength);
        __m256 E = _mm256_div_ps(pairs[i][1], pairLength);
        const __m256 flip = _mm256_and_ps(
            _mm256_cmp_ps(_mm256_add_ps(_mm256_mul_ps(D, R[W]), _mm256_mul_ps(E, I[W])),
                          _mm256_setzero_ps(), _CMP_LT_OQ),
            signBit);
        D = _mm256_xor_ps(D, flip);
        E = _mm256_xor_ps(E, flip);
        const __m256 x = _mm256_add_ps(_mm256_mul_ps(D, R[X]), _mm256_mul_ps(E, I[X]));
        const __m256 y = _mm256_add_ps(_mm256_mul_ps(D, R[Y]), _mm256_mul_ps(E, I[Y]));
        const __m256 z = _mm256_add_ps(_mm256_mul_ps(D, R[Z]), _mm256_mul_ps(E, I[Z]));
        length[i] = _mm256_sqrt_ps(_mm256_add_ps(
            _mm256_add_ps(_mm256_mul_ps(x, x), _mm256_mul_ps(y, y)), _mm256_mul_ps(z, z)));
        ok = _mm256_and_ps(ok, lanesAtLeast(length[i], 1e-15f));
        found[i][0] = _mm256_div_ps(x, length[i]);
        found[i][1] = _mm256_div_ps(y, length[i]);
        found[i][2] = _mm256_div_ps(z, length[i]);
    }
    const __m256 cosine = _mm256_add_ps(
        _mm256_add_ps(_mm256_mul_ps(found[0][0], found[1][0]),
                      _mm256_mul_ps(found[0][1], found[1][1])),
        _mm256_mul_ps(found[0][2], found[1][2]));
    const __m256 twoWaves =
        _mm256_and_ps(ok, _mm256_cmp_ps(cosine, _mm256_set1_ps(cosThreshold), _CMP_LE_OQ));

    // The intensity wave of the other lanes.
    const __m256 intensity[3] = {
        _mm256_add_ps(_mm256_mul_ps(R[W], R[X]), _mm256_mul_ps(I[W], I[X])),
        _mm256_add_ps(_mm256_mul_ps(R[W], R[Y]), _mm256_mul_ps(I[W], I[Y])),
        _mm256_add_ps(_mm256_mul_ps(R[W], R[Z]), _mm256_mul_ps(I[W], I[Z]))};
    const __m256 size = _mm256_sqrt_ps(_mm256_add_ps(
        _mm256_add_ps(_mm256_mul_ps(intensity[0], intensity[0]),
                      _mm256_mul_ps(intensity[1], intensity[1])),
        _mm256_mul_ps(intensity[2], intensity[2])));
    const __m256 oneWave = _mm256_andnot_ps(twoWaves, lanesAtLeast(size, 1e-15f));

    _mm256_store_ps(out.amplitude[0],
                    _mm256_blendv_ps(_mm256_and_ps(oneWave, _mm256_sqrt_ps(size)), length[0],
                                     twoWaves));
    _mm256_store_ps(out.amplitude[1], _mm256_and_ps(twoWaves, length[1]));
    for (int k = 0; k < 3; ++k)
    {
        _mm256_store_ps(out.direction[0][k],
                        _mm256_blendv_ps(_mm256_div_ps(intensity[k], size), found[0][k],
                                         twoWaves));
        _mm256_store_ps(out.direction[1][k], found[1][k]);
    }
    const __m256i counts = _mm256_sub_epi32(
        _mm256_setzero_si256(),
        _mm256_add_epi32(_mm256_castps_si256(twoWaves),
                         _mm256_castps_si256(_mm256_or_ps(twoWaves, oneWave))));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out.count), counts);
}

#undef KORVAT_AVX2

// planeWaveDirections from the projection on: the groups' lanes packed in group order, each
// group writing its two amplitude slots at the running count as planeWaveGroup does.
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
    GroupLanes lanes;
    planeWaveGroupsAvx2(re, im, cosThreshold, lanes);
    int count = 0;
    for (int g = 0; g < groups; ++g)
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
