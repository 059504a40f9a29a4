#include "engine/encoder/ShTable.h"

#include <algorithm>
#include <cmath>

#include <immintrin.h>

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

// Where a direction falls on the two grids: the rows either side and the weight of the upper one.
struct GridPosition
{
    int64_t azimuthLo, azimuthHi;
    float azimuthWeight;
    int64_t elevationLo, elevationHi;
    float elevationWeight;
};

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

GridPosition gridPosition(const Direction& d, int64_t azimuthRows, int64_t elevationRows)
{
    GridPosition p;
    // 0.15915494 = 1 / (2 pi): atan2's range -pi..pi maps onto rows 0..R-1.
    const float a = clampPosition(
        (std::atan2(d.y, d.x) * 0.15915494f + 0.5f) * static_cast<float>(azimuthRows - 1),
        azimuthRows);
    p.azimuthLo = floorOf(a);
    p.azimuthHi = ceilOf(a);
    p.azimuthWeight = a - static_cast<float>(p.azimuthLo);
    const float e =
        clampPosition((d.z + 1.0f) * 0.5f * static_cast<float>(elevationRows - 1), elevationRows);
    p.elevationLo = floorOf(e);
    p.elevationHi = ceilOf(e);
    p.elevationWeight = e - static_cast<float>(p.elevationLo);
    return p;
}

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
    for (; c < channels; ++c)
    {
        const float az = (1.0f - f) * azLo[c] + f * azHi[c];
        out[c] = (((1.0f - t) * elLo[c] + t * elHi[c]) * az) * scale;
    }
}

} // namespace

void ShTable::lookup(const Direction& d, const ArrayView<1>& out) const
{
    const int64_t channels = std::min<int64_t>(out.extents[0], elevation.cols);
    const GridPosition p = gridPosition(d, azimuth.rows, elevation.rows);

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

void ShTable::lookupScaled(const Direction& d, float scale, const ArrayView<1>& out) const
{
    const int64_t channels = std::min<int64_t>(out.extents[0], elevation.cols);
    const GridPosition p = gridPosition(d, azimuth.rows, elevation.rows);
    const float f = p.azimuthWeight;
    const float t = p.elevationWeight;
    const float* azLo = azimuth.row(p.azimuthLo);
    const float* azHi = azimuth.row(p.azimuthHi);
    const float* elLo = elevation.row(p.elevationLo);
    const float* elHi = elevation.row(p.elevationHi);
    if (haveAvx2Fma())
    {
        blendRowsAvx2(azLo, azHi, f, elLo, elHi, t, scale, out.data, channels);
        return;
    }
    for (int64_t c = 0; c < channels; ++c)
    {
        const float az = (1.0f - f) * azLo[c] + f * azHi[c];
        out.data[c] = (((1.0f - t) * elLo[c] + t * elHi[c]) * az) * scale;
    }
}

} // namespace korvat
