#include "engine/encoder/PlaneWaves.h"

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

// The Lorentzian form <a, b> = a_Y b_Y + a_Z b_Z + a_X b_X - a_W b_W; the
// first-order vector of a single plane wave is a null vector of it.
float lorentz(const float a[4], const float b[4])
{
    return a[Y] * b[Y] + a[Z] * b[Z] + a[X] * b[X] - a[W] * b[W];
}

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
    const float l = lorentz(R, I);
    if (!atLeast(std::fabs(l), 1e-22f))
        return false;
    const float qR = lorentz(R, R);
    const float qI = lorentz(I, I);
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

// The sector matrices of orders 1 to 5 (index = order), fetched at module load:
// the first fetch builds them, which allocates, and planeWaveDirections must not.
// Pointers, not views, because identity4x4 lives in another translation unit and
// may not be constructed yet; its address is fixed all the same.
const std::array<const Matrix*, 6> sectorMatrices = []
{
    std::array<const Matrix*, 6> matrices{};
    for (int order = 1; order <= 5; ++order)
        matrices[order] = &sectorMatrix(order);
    return matrices;
}();

// The input order of a vector of the given length, or -1 for a length that is not
// the channel count of orders 0 to 5.
int orderOfLength(int64_t length)
{
    for (int order = 0; order <= 5; ++order)
        if (length == (order + 1) * (order + 1))
            return order;
    return -1;
}

// The sector matrices transposed (column c at c * paddedRows), their rows padded with zeros to
// a multiple of eight, so that eight rows are summed side by side. Built at module load with
// sectorMatrices.
struct SectorColumns
{
    std::vector<float> values;
    int64_t paddedRows = 0;
};

const std::array<SectorColumns, 6> sectorColumns = []
{
    std::array<SectorColumns, 6> columns{};
    for (int order = 1; order <= 5; ++order)
    {
        const ArrayView<2> m = sectorMatrices[order]->view();
        SectorColumns& t = columns[order];
        t.paddedRows = (m.rows() + 7) / 8 * 8;
        t.values.assign(static_cast<size_t>(t.paddedRows * m.cols()), 0.0f);
        for (int64_t r = 0; r < m.rows(); ++r)
            for (int64_t c = 0; c < m.cols(); ++c)
                t.values[static_cast<size_t>(c * t.paddedRows + r)] = m(r, c);
    }
    return columns;
}();

// y = M v over one plane of the input, summed in float in column order (a product, then a
// sum, never fused), for every row.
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

// The same sums, eight rows at a time from the transposed matrix: every lane performs its row's
// products and additions in the same order and rounding as project. y must hold paddedRows.
__attribute__((target("avx2"))) void projectColumns(const SectorColumns& t, int64_t cols,
                                                    const float* v, float* y)
{
    for (int64_t r = 0; r < t.paddedRows; r += 8)
    {
        __m256 sum = _mm256_setzero_ps();
        const float* column = t.values.data() + r;
        for (int64_t c = 0; c < cols; ++c, column += t.paddedRows)
            sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(column), _mm256_set1_ps(v[c])));
        _mm256_storeu_ps(y + r, sum);
    }
}

} // namespace

int planeWaveDirections(const SplitView<1>& x, float cosThreshold, float amplitudes[maxPlaneWaves],
                        Direction directions[maxPlaneWaves])
{
    const int order = orderOfLength(x.extents[0]);
    if (order < 1)
        return 0;
    const ArrayView<2> matrix = sectorMatrices[order]->view();
    // A sector matrix that does not fit this input (or has more than maxPlaneWaves / 2
    // sectors) is never applied.
    if (matrix.cols() != x.extents[0] || matrix.rows() % 4 != 0 || matrix.rows() == 0 ||
        matrix.rows() > 2 * maxPlaneWaves)
        return 0;

    // The projected groups live on the stack: at most 8 sectors of 4 values per plane.
    float projectedRe[2 * maxPlaneWaves];
    float projectedIm[2 * maxPlaneWaves];
    if (haveAvx2Fma())
    {
        const SectorColumns& columns = sectorColumns[order];
        projectColumns(columns, matrix.cols(), x.re, projectedRe);
        projectColumns(columns, matrix.cols(), x.im, projectedIm);
    }
    else
    {
        project(matrix, x.re, projectedRe);
        project(matrix, x.im, projectedIm);
    }

    int count = 0;
    const int groups = static_cast<int>(matrix.rows() / 4);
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
