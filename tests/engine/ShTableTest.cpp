/*
 * Checks the spherical harmonic helpers and ShTable against references that are computed another
 * way. Channel numbering, associated Legendre values, SN3D and N3D factors and the real and
 * complex harmonics are compared with a Rodrigues-sum derivative, hand-written closed forms, the
 * addition theorem and a quadrature of orthogonality. ShTable holds elevation rows of normalised
 * Legendre values on a grid in z and azimuth rows of sines and cosines on a grid in phi. A lookup
 * blends neighbouring rows linearly and forms the product of the elevation and azimuth values for
 * each channel. The scaled, many-direction and paired lookups and the vector kernels are checked
 * bit for bit against each other and against the plain lookup, including at grid rows, at the
 * azimuth seam and for directions that are off the sphere or not finite.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/encoder/ShTable.h"
#include "support/engine/KernelPaths.h"
#include "support/engine/Sn3dClosedForms.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

constexpr double pi = 3.14159265358979323846;

// Normalising a triple of independent standard normal samples gives directions spread uniformly
// over the sphere. A fixed seed makes every run draw the same set, so a failing direction can be
// reproduced.
std::vector<Direction> randomDirections(int count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<Direction> directions;
    while (static_cast<int>(directions.size()) < count)
    {
        const double x = normal(rng), y = normal(rng), z = normal(rng);
        const double r = std::sqrt(x * x + y * y + z * z);
        // A triple of near-zero length is drawn again rather than divided by a tiny radius.
        if (r < 1e-6)
            continue;
        directions.push_back(
            {static_cast<float>(x / r), static_cast<float>(y / r), static_cast<float>(z / r)});
    }
    return directions;
}

// Builds C(n, k) as a running product. After step i the value is C(n - k + i, i), a whole number.
// For example, C(5, 2) goes 1 * 4 / 1 = 4, then 4 * 5 / 2 = 10.
double binomial(int n, int k)
{
    double b = 1.0;
    for (int i = 1; i <= k; ++i)
        b = b * (n - k + i) / i;
    return b;
}

// P_n^m(x) = (1 - x^2)^(m/2) d^m/dx^m P_n(x), with P_n from the explicit Rodrigues sum
// 2^-n sum_k (-1)^k C(n, k) C(2n - 2k, n) x^(n - 2k): a different route from the recurrence.
double legendreByDerivative(int n, int m, double x)
{
    if (m > n)
        return 0.0;
    // Only every second power is set (n, n - 2, ...) and the others stay zero. For example, P_2
    // gets 1.5 at x^2 and -0.5 at x^0.
    std::vector<double> coefficient(n + 1, 0.0); // of x^p
    for (int k = 0; 2 * k <= n; ++k)
        coefficient[n - 2 * k] =
            std::pow(-1.0, k) * binomial(n, k) * binomial(2 * n - 2 * k, n) / std::pow(2.0, n);
    // Differentiates in place m times. Ascending p reads coefficient[p + 1] before that entry is
    // overwritten. The top entries are left stale, but each pass lowers the degree by one and the
    // evaluation below starts at n - m, so they are never read.
    for (int d = 0; d < m; ++d)
        for (int p = 0; p < n; ++p)
            coefficient[p] = coefficient[p + 1] * (p + 1);
    // Horner evaluation of the derivative polynomial, from its highest remaining power down.
    double sum = 0.0;
    for (int p = n - m; p >= 0; --p)
        sum = sum * x + coefficient[p];
    // Example with n = m = 1: the coefficients [0, 1] become [1, ...], the sum is 1, and the
    // result is sqrt(1 - x^2). That is 1 at x = 0, with no minus sign.
    return std::pow(1.0 - x * x, 0.5 * m) * sum;
}

// Channel = n^2 + n + m, so 8 = 4 + 2 + 2 is (2, 2) and 25 = 25 + 5 - 5 is (5, -5). The outputs
// start at -1, so a call that writes nothing fails.
TEST(AcnToOrderDegree, NamedChannels)
{
    struct Case
    {
        int acn, n, m;
    };
    const Case cases[] = {{0, 0, 0}, {1, 1, -1}, {2, 1, 0},  {3, 1, 1},   {4, 2, -2},
                          {8, 2, 2}, {9, 3, -3}, {24, 4, 4}, {25, 5, -5}, {35, 5, 5}};
    for (const Case& c : cases)
    {
        int n = -1, m = -1;
        acnToOrderDegree(c.acn, n, m);
        EXPECT_EQ(n, c.n) << c.acn;
        EXPECT_EQ(m, c.m) << c.acn;
    }
}

// Round trip over every (n, m) up to order 12, which is 169 channels.
TEST(AcnToOrderDegree, InvertsTheChannelNumbering)
{
    for (int n = 0; n <= 12; ++n)
        for (int m = -n; m <= n; ++m)
        {
            int gotN = -1, gotM = -99;
            acnToOrderDegree(n * n + n + m, gotN, gotM);
            EXPECT_EQ(gotN, n);
            EXPECT_EQ(gotM, m);
        }
}

TEST(Legendre, MatchesDerivativeOfLegendrePolynomial)
{
    // Includes both ends, where (1 - x^2)^(m/2) vanishes for m > 0, and zero, where the odd
    // polynomials vanish.
    const double xs[] = {-1.0, -0.97, -0.5, -0.123, 0.0, 0.31, 0.7071, 0.99, 1.0};
    for (int n = 0; n <= 7; ++n)
        for (int m = 0; m <= n; ++m)
            for (double x : xs)
            {
                const double expected = legendreByDerivative(n, m, x);
                // The tolerance is relative to the value plus one, because P_n^m grows large for
                // high m: P_7^7(0) is 13!! = 135135.
                EXPECT_NEAR(legendre(n, m, x), expected, 1e-11 * (1.0 + std::abs(expected)))
                    << "n " << n << " m " << m << " x " << x;
            }
}

TEST(Legendre, NamedValues)
{
    EXPECT_DOUBLE_EQ(legendre(1, 1, 0.0), 1.0) << "no Condon-Shortley sign";
    // A degree above the order gives zero rather than being rejected.
    EXPECT_EQ(legendre(1, 2, 0.3), 0.0);
    EXPECT_EQ(legendre(3, 5, -0.4), 0.0);
    // P_2^1 = 3x sqrt(1 - x^2) is the first case that has both the root factor and a polynomial
    // part.
    for (double x : {-0.8, -0.2, 0.45, 0.9})
        EXPECT_NEAR(legendre(2, 1, x), 3.0 * x * std::sqrt(1.0 - x * x), 1e-14);
    // At x = +-1 every m > 0 carries the factor (1 - 1)^(m/2), so the result must be exactly zero,
    // not merely small.
    for (int n = 1; n <= 6; ++n)
        for (int m = 1; m <= n; ++m)
        {
            EXPECT_EQ(legendre(n, m, 1.0), 0.0);
            EXPECT_EQ(legendre(n, m, -1.0), 0.0);
        }
}

TEST(NormalisationFactors, FactorialForm)
{
    // The expected SN3D factor is sqrt((2 - delta_m0) (n - m)! / (n + m)!). That is 1 for every m
    // = 0, sqrt(2 / 6) = 1 / sqrt(3) for (2, 1) and sqrt(2 / 24) = 1 / sqrt(12) for (2, 2). N3D
    // adds a factor of sqrt(2n + 1), so (1, 0) gives sqrt(3).
    EXPECT_EQ(sn3dFactor(0, 0), 1.0);
    EXPECT_EQ(sn3dFactor(4, 0), 1.0);
    EXPECT_DOUBLE_EQ(sn3dFactor(1, 1), 1.0);
    EXPECT_DOUBLE_EQ(sn3dFactor(2, 1), 1.0 / std::sqrt(3.0));
    EXPECT_DOUBLE_EQ(sn3dFactor(2, 2), 1.0 / std::sqrt(12.0));
    EXPECT_DOUBLE_EQ(n3dFactor(1, 0), std::sqrt(3.0));
    for (int n = 1; n <= 8; ++n)
        for (int m = 1; m <= n; ++m)
        {
            // tgamma(k + 1) is k!, so this is the same factorial formula for m > 0.
            const double expected =
                std::sqrt(2.0 * std::tgamma(n - m + 1.0) / std::tgamma(n + m + 1.0));
            EXPECT_NEAR(sn3dFactor(n, m), expected, 1e-14 * expected);
            EXPECT_NEAR(n3dFactor(n, m), expected * std::sqrt(2.0 * n + 1.0), 1e-13 * expected);
        }
}

TEST(RealSphericalHarmonic, ClosedFormsUpToSecondOrder)
{
    // Channels 0 to 8 are orders 0 to 2, compared with polynomials in x, y and z. The 1e-6
    // tolerance allows for the float direction components.
    for (const Direction& d : randomDirections(200, 1))
        for (int acn = 0; acn < 9; ++acn)
            EXPECT_NEAR(realSphericalHarmonic(d, acn), test::closedFormSn3d(acn, d.x, d.y, d.z),
                        1e-6)
                << "acn " << acn;
}

// Sectoral harmonics (|m| = n): (2n - 1)!! sqrt(2 / (2n)!) times the real or imaginary part of
// (x + iy)^n; zonal ones (m = 0): the Legendre polynomial P_n(z) from its explicit sum.
TEST(RealSphericalHarmonic, SectoralAndZonalFormsUpToFifthOrder)
{
    for (const Direction& d : randomDirections(100, 2))
        for (int n = 1; n <= 5; ++n)
        {
            double doubleFactorial = 1.0;
            for (int k = 1; k <= 2 * n - 1; k += 2)
                doubleFactorial *= k;
            // For n = 2 the scale is 3 sqrt(2 / 24) = sqrt(3) / 2, which multiplies x^2 - y^2. For
            // n = 1 it is 1, giving Y_1^1 = x.
            const double scale = doubleFactorial * std::sqrt(2.0 / std::tgamma(2.0 * n + 1.0));
            const std::complex<double> power =
                std::pow(std::complex<double>(d.x, d.y), static_cast<double>(n));
            // Channel n^2 + 2n is (n, n), the real part; n^2 is (n, -n), the imaginary part; n^2 +
            // n is (n, 0), the zonal one.
            EXPECT_NEAR(realSphericalHarmonic(d, n * n + 2 * n), scale * power.real(), 1e-6);
            EXPECT_NEAR(realSphericalHarmonic(d, n * n), scale * power.imag(), 1e-6);
            EXPECT_NEAR(realSphericalHarmonic(d, n * n + n), legendreByDerivative(n, 0, d.z), 1e-6);
        }
}

// Addition theorem in SN3D: the sum over the degrees of one order of Y(a) Y(b) is P_n(a . b).
TEST(RealSphericalHarmonic, AdditionTheorem)
{
    // The two sets are paired index by index, so the cosine of their angle takes many values
    // between -1 and 1.
    const std::vector<Direction> as = randomDirections(40, 3);
    const std::vector<Direction> bs = randomDirections(40, 4);
    for (size_t i = 0; i < as.size(); ++i)
    {
        const Direction& a = as[i];
        const Direction& b = bs[i];
        // The cosine is taken in double from the same float components that the harmonics see.
        const double cosine = double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z;
        for (int n = 0; n <= 6; ++n)
        {
            double sum = 0.0;
            // Channels n^2 to (n + 1)^2 - 1 are the 2n + 1 degrees of order n.
            for (int c = n * n; c < (n + 1) * (n + 1); ++c)
                sum += realSphericalHarmonic(a, c) * realSphericalHarmonic(b, c);
            EXPECT_NEAR(sum, legendreByDerivative(n, 0, cosine), 1e-6) << "order " << n;
        }
    }
}

// Integral over the sphere by a dense midpoint rule in z and in azimuth: SN3D harmonics are
// orthogonal with norm 4 pi / (2n + 1), N3D ones with norm 4 pi.
TEST(RealSphericalHarmonic, OrthogonalOverTheSphere)
{
    constexpr int order = 5;
    constexpr int channels = (order + 1) * (order + 1);
    // Uniform steps in z cut the sphere into equal areas (the area element is dz dphi), so every
    // sample has the same weight. The 24 azimuth midpoints integrate the sines and cosines of m
    // phi exactly for |m| up to 10, the most that products of fifth-order harmonics reach. The
    // remaining error therefore comes from the z steps.
    constexpr int zSteps = 1500;
    constexpr int phiSteps = 24;
    std::vector<double> sn3d(channels * channels, 0.0);
    std::vector<double> n3d(channels * channels, 0.0);
    std::vector<double> y(channels), yn(channels);
    const double weight = (2.0 / zSteps) * (2.0 * pi / phiSteps);
    for (int i = 0; i < zSteps; ++i)
    {
        // Midpoints of the z cells, so the poles, where rho is zero, are never sampled.
        const double z = -1.0 + (i + 0.5) * 2.0 / zSteps;
        const double rho = std::sqrt(1.0 - z * z);
        for (int k = 0; k < phiSteps; ++k)
        {
            const double phi = (k + 0.5) * 2.0 * pi / phiSteps;
            const Direction d{static_cast<float>(rho * std::cos(phi)),
                              static_cast<float>(rho * std::sin(phi)), static_cast<float>(z)};
            for (int c = 0; c < channels; ++c)
            {
                y[c] = realSphericalHarmonic(d, c);
                yn[c] = realSphericalHarmonicN3d(d, c);
            }
            for (int a = 0; a < channels; ++a)
                for (int b = 0; b < channels; ++b)
                {
                    sn3d[a * channels + b] += weight * y[a] * y[b];
                    n3d[a * channels + b] += weight * yn[a] * yn[b];
                }
        }
    }
    for (int a = 0; a < channels; ++a)
    {
        int n = 0, m = 0;
        acnToOrderDegree(a, n, m);
        for (int b = 0; b < channels; ++b)
        {
            // The SN3D diagonal is 4 pi / (2n + 1): 4 pi for W, 4 pi / 3 for order 1, and so on.
            const double expected = a == b ? 4.0 * pi / (2 * n + 1) : 0.0;
            EXPECT_NEAR(sn3d[a * channels + b], expected, 2e-4) << a << ", " << b;
            // N3D products are larger by up to 2n + 1 = 11 at order 5, so the same quadrature
            // error needs a looser bound.
            EXPECT_NEAR(n3d[a * channels + b], a == b ? 4.0 * pi : 0.0, 2e-3) << a << ", " << b;
        }
    }
}

TEST(RealSphericalHarmonic, NamedDirections)
{
    // On the x axis W and X are 1 and Y and Z vanish. On the y axis Y is 1. At the pole Z (channel
    // 2) is 1.
    const Direction xAxis{1, 0, 0}, yAxis{0, 1, 0}, pole{0, 0, 1};
    EXPECT_DOUBLE_EQ(realSphericalHarmonic(xAxis, 0), 1.0);
    EXPECT_NEAR(realSphericalHarmonic(xAxis, 1), 0.0, 1e-15);
    EXPECT_NEAR(realSphericalHarmonic(xAxis, 2), 0.0, 1e-15);
    EXPECT_DOUBLE_EQ(realSphericalHarmonic(xAxis, 3), 1.0);
    EXPECT_NEAR(realSphericalHarmonic(yAxis, 1), 1.0, 1e-15);
    EXPECT_NEAR(realSphericalHarmonic(yAxis, 3), 0.0, 1e-15);
    EXPECT_DOUBLE_EQ(realSphericalHarmonic(pole, 2), 1.0);
    // At the pole every channel with m != 0 carries an exactly zero factor, and every zonal
    // channel is P_n(1) = 1 under SN3D.
    for (int c = 0; c < 36; ++c)
    {
        int n = 0, m = 0;
        acnToOrderDegree(c, n, m);
        if (m != 0)
            EXPECT_EQ(realSphericalHarmonic(pole, c), 0.0) << c;
        else
            EXPECT_DOUBLE_EQ(realSphericalHarmonic(pole, c), 1.0) << c;
    }
}

TEST(ComplexHarmonic, PhaseIsAzimuthTimesDegree)
{
    for (const Direction& d : randomDirections(50, 5))
        for (int n = 0; n <= 4; ++n)
            for (int m = 0; m <= n; ++m)
            {
                // The azimuth comes from atan2 in double. The expected value is P_n^m(z) e^(i m
                // phi), with no normalisation.
                const double phi = std::atan2(double(d.y), double(d.x));
                const std::complex<double> expected =
                    legendre(n, m, d.z) * std::polar(1.0, m * phi);
                const std::complex<double> got = complexHarmonic(n, m, d);
                EXPECT_NEAR(got.real(), expected.real(), 1e-6);
                EXPECT_NEAR(got.imag(), expected.imag(), 1e-6);
            }
}

TEST(ComplexHarmonic, VectorWithoutHorizontalPartStaysFinite)
{
    // Length 0.5, pointing straight up: there is no horizontal part to take an azimuth from, so
    // the test only asks for finite values.
    const Direction shortVertical{0.0f, 0.0f, 0.5f};
    for (int m = 0; m <= 3; ++m)
    {
        const std::complex<double> h = complexHarmonic(3, m, shortVertical);
        EXPECT_TRUE(std::isfinite(h.real()) && std::isfinite(h.imag())) << m;
    }
}

// --- ShTable ---

std::vector<float> lookupAll(const ShTable& table, const Direction& d, int count)
{
    // Filled with -7 so that channels the lookup never writes stand out.
    std::vector<float> out(count, -7.0f);
    table.lookup(d, ArrayView<1>{{count}, out.data()});
    return out;
}

TEST(ShTable, Shapes)
{
    struct Case
    {
        int order, entries;
        int64_t elevationRows, azimuthRows, columns;
    };
    // Columns are the (order + 1)^2 channels and elevation rows equal the entries. The expected
    // azimuth rows here equal pi times the entries, rounded to nearest: 78.5 gives 79, 15.7 gives
    // 16, 47.1 gives 47 and 6.3 gives 6.
    const Case cases[] = {
        {5, 25, 25, 79, 36}, {1, 5, 5, 16, 4}, {3, 15, 15, 47, 16}, {0, 2, 2, 6, 1}};
    for (const Case& c : cases)
    {
        const ShTable table(c.order, c.entries, shSn3d);
        EXPECT_EQ(table.elevation.rows, c.elevationRows);
        EXPECT_EQ(table.elevation.cols, c.columns);
        EXPECT_EQ(table.azimuth.rows, c.azimuthRows);
        EXPECT_EQ(table.azimuth.cols, c.columns);
        EXPECT_EQ(table.order(), c.order);
    }
}

TEST(ShTable, ElevationRowsHoldNormalisedLegendreValues)
{
    struct Case
    {
        int normalisation;
        std::function<double(int, int)> factor;
    };
    // A normalisation code other than the two named ones is expected to leave the Legendre values
    // unscaled.
    const Case cases[] = {
        {shSn3d, sn3dFactor}, {shN3d, n3dFactor}, {7, [](int, int) { return 1.0; }}};
    constexpr int entries = 9;
    for (const Case& c : cases)
    {
        const ShTable table(4, entries, c.normalisation);
        for (int i = 0; i < entries; ++i)
        {
            // Row i sits at z = -1 + 2i / (entries - 1), so row 0 is the south pole and row 8 the
            // north pole.
            const double z = -1.0 + 2.0 * i / (entries - 1);
            for (int acn = 0; acn < 25; ++acn)
            {
                int n = 0, m = 0;
                acnToOrderDegree(acn, n, m);
                // Elevation rows hold the factor times P_n^|m| for both signs of m. The sign only
                // decides between sine and cosine in the azimuth rows.
                const double expected =
                    c.factor(n, std::abs(m)) * legendreByDerivative(n, std::abs(m), z);
                EXPECT_NEAR(table.elevation.row(i)[acn], expected,
                            1e-5 * (1.0 + std::abs(expected)))
                    << "normalisation " << c.normalisation << " row " << i << " acn " << acn;
            }
        }
    }
}

TEST(ShTable, AzimuthRowsHoldSinesAndCosines)
{
    const ShTable table(5, 25, shSn3d);
    const int64_t rows = table.azimuth.rows;
    for (int64_t k = 0; k < rows; ++k)
    {
        // Row k sits at phi = -pi + 2 pi k / (rows - 1), so the first and last rows both lie on
        // the seam, at -pi and pi.
        const double phi = -pi + 2.0 * pi * k / (rows - 1);
        for (int acn = 0; acn < 36; ++acn)
        {
            int n = 0, m = 0;
            acnToOrderDegree(acn, n, m);
            // m < 0 takes sin(|m| phi), m > 0 takes cos(m phi), and m = 0 takes the constant 1.
            const double expected = m == 0 ? 1.0 : m < 0 ? std::sin(-m * phi) : std::cos(m * phi);
            EXPECT_NEAR(table.azimuth.row(k)[acn], expected, 2e-6) << "row " << k << " acn " << acn;
        }
    }
    // The two seam rows must agree, so blending across phi = +-pi does not jump.
    for (int acn = 0; acn < 36; ++acn)
        EXPECT_NEAR(table.azimuth.row(0)[acn], table.azimuth.row(rows - 1)[acn], 2e-6);
}

TEST(ShTable, LookupOnGridPointUsesRowsUnblended)
{
    // 11 entries give 35 azimuth rows: azimuth 0 falls exactly on row 17, and z = 0, 0.6, +-1
    // fall exactly on elevation rows 5, 8, 10 and 0.
    const ShTable table(3, 11, shSn3d);
    // With 35 rows, azimuth 0 maps to (0 + 0.5) * 34 = 17. With 11 entries, z maps to (z + 1) / 2
    // * 10, so 0 gives 5 and 0.6 gives 8.
    ASSERT_EQ(table.azimuth.rows, 35);
    struct Case
    {
        Direction d;
        int64_t elevationRow;
    };
    const Case cases[] = {{{1.0f, 0.0f, 0.0f}, 5},
                          {{0.8f, 0.0f, 0.6f}, 8},
                          {{0.0f, 0.0f, 1.0f}, 10},
                          {{0.0f, 0.0f, -1.0f}, 0}};
    for (const Case& c : cases)
    {
        // Exact equality: on a grid point the result must be the plain product of one elevation
        // row and one azimuth row.
        const std::vector<float> got = lookupAll(table, c.d, 16);
        for (int acn = 0; acn < 16; ++acn)
            EXPECT_EQ(got[acn],
                      table.elevation.row(c.elevationRow)[acn] * table.azimuth.row(17)[acn])
                << "row " << c.elevationRow << " acn " << acn;
    }
}

TEST(ShTable, NamedLookups)
{
    const ShTable table(1, 5, shSn3d);
    // 16 azimuth rows: azimuth 0 lies halfway between two rows, so X is blended from
    // cos(+-pi/15) and comes out a little short of 1.
    const std::vector<float> front = lookupAll(table, {1, 0, 0}, 4);
    // Straight ahead, W and X are 1 and Y and Z are 0.
    const float expectedFront[] = {1, 0, 0, 1};
    for (int c = 0; c < 4; ++c)
        EXPECT_NEAR(front[c], expectedFront[c], 1.0 - std::cos(pi / 15) + 1e-6) << c;
    // Straight up falls exactly on the last elevation row, where every m != 0 value is zero. The m
    // = 0 channels read 1 from every azimuth row, so exact results are expected here.
    const std::vector<float> up = lookupAll(table, {0, 0, 1}, 4);
    const float expectedUp[] = {1, 0, 1, 0};
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(up[c], expectedUp[c]) << c;
}

// Linear interpolation in z and phi: the error shrinks with the square of the grid step away from
// the poles, where P_n^m with odd m has an unbounded slope.
TEST(ShTable, LookupFollowsTheHarmonics)
{
    struct Case
    {
        int entries;
        double tolerance;
    };
    // A fourfold finer grid should cut the error about sixteenfold. These bounds shrink by factors
    // of 13 and 15.
    const Case cases[] = {{50, 2e-2}, {200, 1.5e-3}, {800, 1e-4}};
    const std::vector<Direction> directions = randomDirections(300, 6);
    for (const Case& c : cases)
    {
        const ShTable table(5, c.entries, shSn3d);
        double worst = 0.0;
        for (const Direction& d : directions)
        {
            // Near the poles the slope of the odd-m Legendre functions grows without bound, so
            // these directions are left out.
            if (std::abs(d.z) > 0.9f)
                continue;
            const std::vector<float> got = lookupAll(table, d, 36);
            for (int acn = 0; acn < 36; ++acn)
                worst = std::max(worst, std::abs(got[acn] - realSphericalHarmonic(d, acn)));
        }
        EXPECT_LT(worst, c.tolerance) << "entries " << c.entries;
    }
}

TEST(ShTable, ScaledLookupIsTheLookupTimesTheScaleBitForBit)
{
    struct Case
    {
        int order;
        int entries;
        int channels; // requested; fewer than a vector, a vector and a tail, all of them
    };
    // The channel counts are 4, 16, 36, 13 and 25, against tables of 4, 16, 36, 36 and 25
    // channels.
    const Case cases[] = {{1, 5, 4}, {3, 15, 16}, {5, 25, 36}, {5, 25, 13}, {4, 20, 25}};
    std::vector<Direction> directions = randomDirections(400, 9);
    // Grid points, poles, the azimuth seam and directions off the sphere take the edge paths.
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // -0.0f as y with x = -1 gives atan2 = -pi rather than pi, the other end of the seam.
    directions.insert(directions.end(), {{1, 0, 0},
                                         {-1, 0, 0},
                                         {-1, -0.0f, 0},
                                         {0, 0, 1},
                                         {0, 0, -1},
                                         {0, 0, 1.5f},
                                         {0.3f, 0.2f, -inf},
                                         {nan, 0.5f, 0.1f}});
    std::mt19937 rng(10);
    std::uniform_real_distribution<float> scale(-3.0f, 3.0f);
    for (const Case& c : cases)
    {
        const ShTable table(c.order, c.entries, shSn3d);
        for (const Direction& d : directions)
        {
            // A fresh scale for each direction, negative ones included.
            const float s = scale(rng);
            std::vector<float> expected(40, -7.0f), got(40, -7.0f);
            table.lookup(d, ArrayView<1>{{c.channels}, expected.data()});
            // The reference is the plain lookup followed by one float multiplication per channel.
            // Equal bits require the scaled lookup to round exactly as that product does.
            for (int k = 0; k < c.channels; ++k)
                expected[k] *= s;
            table.lookupScaled(d, s, ArrayView<1>{{c.channels}, got.data()});
            for (int k = 0; k < 40; ++k)
            {
                // Equal bits, NaN included; the slots beyond the request stay untouched.
                uint32_t a, b;
                // Bit patterns are compared because NaN never equals itself under ==, and == would
                // hide a sign difference between +0 and -0.
                std::memcpy(&a, &expected[k], 4);
                std::memcpy(&b, &got[k], 4);
                ASSERT_EQ(a, b) << "order " << c.order << " channel " << k << " at (" << d.x
                                << ", " << d.y << ", " << d.z << ")";
            }
        }
    }
}

// The straightforward position rule with the library's atan2f, clamped onto the grid.
ShTable::Position libraryPosition(const ShTable& table, const Direction& d)
{
    // NaN fails position >= 0 and goes to 0 with the negatives. Anything past the last row is held
    // at rows - 1.
    auto clamp = [](float position, int64_t rows)
    { return !(position >= 0.0f) ? 0.0f : std::min(position, float(rows - 1)); };
    // 0.15915494f is 1 / (2 pi): atan2 in [-pi, pi] maps to [0, 1], then to [0, rows - 1]. For 79
    // rows, azimuth 0 gives 0.5 * 78 = 39.
    const float a = clamp((std::atan2(d.y, d.x) * 0.15915494f + 0.5f) * float(table.azimuth.rows - 1),
                          table.azimuth.rows);
    // z in [-1, 1] maps to [0, rows - 1]. With 25 rows, z = 0.5 gives 1.5 * 0.5 * 24 = 18.
    const float e =
        clamp((d.z + 1.0f) * 0.5f * float(table.elevation.rows - 1), table.elevation.rows);
    ShTable::Position p;
    // Lo and Hi coincide on a grid point, where the weight is zero.
    p.azimuthLo = int64_t(std::floor(a));
    p.azimuthHi = int64_t(std::ceil(a));
    p.azimuthWeight = a - std::floor(a);
    p.elevationLo = int64_t(std::floor(e));
    p.elevationHi = int64_t(std::ceil(e));
    p.elevationWeight = e - std::floor(e);
    return p;
}

// The grid rows of every lookup are those of the library's arc tangent, on a dense sweep of the
// azimuth (every grid row and the points a hair either side of it, and 2^20 steps around the
// circle at several elevations) and on random and special directions; the weights differ by
// float rounding only, the elevation weight not at all.
TEST(ShTable, PositionsTakeTheRowsOfTheLibraryAngle)
{
    // Infinite, NaN, signed-zero and tiny components test the clamping and the atan2 special
    // cases.
    std::vector<Direction> directions = randomDirections(20000, 12);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    directions.insert(directions.end(), {{1, 0, 0},
                                         {-1, 0, 0},
                                         {-1, -0.0f, 0},
                                         {0, 1, 0},
                                         {0, -1, 0},
                                         {0, 0, 1},
                                         {0, 0, -1},
                                         {-0.0f, 0, 1},
                                         {0, 0, 1.5f},
                                         {0.3f, 0.2f, -inf},
                                         {inf, 1, 0},
                                         {1, -inf, 0},
                                         {inf, inf, 0},
                                         {nan, 0.5f, 0.1f},
                                         {0.5f, nan, 0.1f},
                                         {1e-30f, -1e-30f, 1}});
    // Elevations are in radians. At -1.1 and 1.5 the horizontal part is short (cos 1.5 is about
    // 0.07), which stresses the angle near the poles.
    for (const double elevation : {0.0, 0.4, -1.1, 1.5})
    {
        const int steps = 1 << 18;
        for (int k = 0; k < steps; ++k)
        {
            const double phi = -pi + 2.0 * pi * k / steps;
            directions.push_back({float(std::cos(elevation) * std::cos(phi)),
                                  float(std::cos(elevation) * std::sin(phi)),
                                  float(std::sin(elevation))});
        }
    }
    for (const int entries : {5, 25, 100})
    {
        const ShTable table(5, entries, shSn3d);
        // Each azimuth row's own angle and its float neighbours, where the rows change.
        std::vector<Direction> sweep = directions;
        for (int64_t k = 0; k < table.azimuth.rows; ++k)
        {
            // The row's angle is rounded to float and stepped 8 floats down. The loop below pushes
            // it and the 16 floats above it, 17 angles straddling the row. z = 0.25 keeps these
            // directions off the unit sphere.
            float phi = float(-pi + 2.0 * pi * double(k) / double(table.azimuth.rows - 1));
            for (int step = 0; step < 8; ++step)
                phi = std::nextafter(phi, -10.0f);
            for (int step = 0; step < 17; ++step, phi = std::nextafter(phi, 10.0f))
                sweep.push_back({std::cos(phi), std::sin(phi), 0.25f});
        }
        std::vector<ShTable::Position> got(sweep.size());
        table.positions(sweep.data(), int(sweep.size()), got.data());
        // One at a time must give the same as many at once.
        for (size_t i = 0; i < sweep.size(); i += 997)
        {
            ShTable::Position single;
            table.positions(&sweep[i], 1, &single);
            ASSERT_EQ(single.azimuthLo, got[i].azimuthLo);
            ASSERT_EQ(single.azimuthWeight, got[i].azimuthWeight);
        }
        float worst = 0.0f;
        for (size_t i = 0; i < sweep.size(); ++i)
        {
            const Direction& d = sweep[i];
            const ShTable::Position expected = libraryPosition(table, d);
            const ShTable::Position& p = got[i];
            // Rows must match exactly. Only the azimuth weight may differ, and only by rounding.
            ASSERT_EQ(p.azimuthLo, expected.azimuthLo)
                << "entries " << entries << " at (" << d.x << ", " << d.y << ", " << d.z << ")";
            ASSERT_EQ(p.azimuthHi, expected.azimuthHi)
                << "entries " << entries << " at (" << d.x << ", " << d.y << ", " << d.z << ")";
            ASSERT_EQ(p.elevationLo, expected.elevationLo);
            ASSERT_EQ(p.elevationHi, expected.elevationHi);
            ASSERT_EQ(p.elevationWeight, expected.elevationWeight);
            worst = std::max(worst, std::abs(p.azimuthWeight - expected.azimuthWeight));
        }
        // A few units in the last place of the largest position.
        const float last = float(table.azimuth.rows - 1);
        // One unit in the last place of rows - 1 is the float spacing at the largest position. For
        // 25 entries, 78 lies in [64, 128), where the spacing is 2^-17.
        EXPECT_LE(worst, 4.0f * (std::nextafter(last, 2.0f * last) - last)) << "entries " << entries;
    }
}

// Many scaled lookups at once equal one scaled lookup per direction, bit for bit, row by row,
// for counts that fill and do not fill the eight lanes.
TEST(ShTable, ManyScaledLookupsEqualOneAtATime)
{
    const std::vector<Direction> directions = randomDirections(37, 14);
    std::mt19937 rng(15);
    std::uniform_real_distribution<float> scale(-2.0f, 2.0f);
    std::vector<float> scales(directions.size());
    for (float& s : scales)
        s = scale(rng);
    for (const int order : {1, 3, 5})
    {
        const ShTable table(order, 5 * order, shSn3d);
        const int channels = (order + 1) * (order + 1);
        // Counts around multiples of eight, plus zero, where nothing may be written.
        for (const int count : {0, 1, 7, 8, 9, 16, 37})
        {
            // One row more than the count is left at -7, so a write past the last row shows.
            std::vector<float> got(size_t(count + 1) * channels, -7.0f);
            table.lookupScaledMany(directions.data(), scales.data(), count, channels, got.data());
            for (int i = 0; i < count; ++i)
            {
                std::vector<float> expected(static_cast<size_t>(channels));
                table.lookupScaled(directions[size_t(i)], scales[size_t(i)],
                                   ArrayView<1>{{channels}, expected.data()});
                for (int c = 0; c < channels; ++c)
                    ASSERT_EQ(got[size_t(i * channels + c)], expected[size_t(c)])
                        << "order " << order << " count " << count << " row " << i;
            }
            for (int c = 0; c < channels; ++c)
                ASSERT_EQ(got[size_t(count * channels + c)], -7.0f) << "beyond the last row";
        }
    }
}

// Off the sphere, on grid rows exactly and with components that are not finite, the vector
// path's positions are the portable path's: the same rows and elevation weight bit for bit, for
// every count of directions that fills eight lanes or not.
TEST(ShTable, VectorPositionsEqualThePortableOnesAtTheEdges)
{
    // The comparison only means something when the vector kernels can run.
    if (!haveAvx2Fma())
        GTEST_SKIP() << "machine: no AVX2 and FMA for the vector kernels";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const ShTable table(5, 25, shSn3d);
    // z on elevation rows (every fourth of 25 entries) and between them, at and beyond the poles.
    std::vector<Direction> edges = {
        {1, 0, 1.5f},    {0, 1, inf},      {-1, 0, -3.0f},    {0, -1, -inf}, {1, 1, nan},
        {nan, 0, 0.5f},  {0, nan, -0.5f},  {nan, nan, nan},   {inf, inf, 0}, {-inf, 1, 0.25f},
        {0, 0, 1},       {0, 0, -1},       {0, 0, 0},         {1, 0, -0.0f}, {-1, -0.0f, 0.75f},
        {-1, 0.0f, 0.1f}, {0.3f, -0.4f, std::nextafter(1.0f, 2.0f)}, {0.6f, 0.8f, -1.0000001f}};
    // 25 entries give 24 intervals, so z = 2 row / 24 - 1 lands on elevation row 'row' for rows 0,
    // 4, ..., 24.
    for (int row = 0; row < 25; row += 4)
        edges.push_back({0.6f, -0.8f, 2.0f * float(row) / 24.0f - 1.0f});
    // Every prefix length from 1 to the whole list, so the final group of eight is tested both
    // full and partly filled.
    for (int count = 1; count <= int(edges.size()); ++count)
    {
        std::vector<ShTable::Position> onVectors(static_cast<size_t>(count));
        std::vector<ShTable::Position> portable(static_cast<size_t>(count));
        table.positions(edges.data(), count, onVectors.data());
        {
            // Built in its own block so that only this call runs on the portable path.
            const PortableKernels forced;
            table.positions(edges.data(), count, portable.data());
        }
        for (int i = 0; i < count; ++i)
        {
            const Direction& d = edges[size_t(i)];
            SCOPED_TRACE(testing::Message() << "count " << count << ", direction " << i << " ("
                                            << d.x << ", " << d.y << ", " << d.z << ")");
            const ShTable::Position& got = onVectors[size_t(i)];
            const ShTable::Position& expected = portable[size_t(i)];
            ASSERT_EQ(got.azimuthLo, expected.azimuthLo);
            ASSERT_EQ(got.azimuthHi, expected.azimuthHi);
            ASSERT_EQ(got.elevationLo, expected.elevationLo);
            ASSERT_EQ(got.elevationHi, expected.elevationHi);
            // memcmp catches a difference between +0 and -0, or in NaN bits, that == would miss.
            ASSERT_EQ(std::memcmp(&got.elevationWeight, &expected.elevationWeight, sizeof(float)),
                      0)
                << got.elevationWeight << " vs " << expected.elevationWeight;
        }
    }
}

// Two lists of directions looked up as a pair give, bit for bit, what each list gives alone, on
// every kernel path. The lists cut a pool of random directions, directions off the sphere or not
// finite, and sweeps across azimuth rows (where a lane leaves the polynomial for the library's
// angle) into runs of 0 to 16, so that lanes of either half are full, partly used or empty; each
// list is looked up once as the first and once as the second of a pair.
TEST(ShTable, PairedLookupsEqualTheLookupsOfEachList)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const ShTable table(5, 25, shSn3d);
    std::vector<Direction> pool = randomDirections(300, 16);
    pool.insert(pool.end(), {{1, 0, 1.5f},
                             {0, 1, inf},
                             {-1, 0, -3.0f},
                             {1, 1, nan},
                             {nan, 0, 0.5f},
                             {0, nan, -0.5f},
                             {inf, inf, 0},
                             {-inf, 1, 0.25f},
                             {0, 0, 1},
                             {0, 0, 0},
                             {-1, -0.0f, 0.75f},
                             {-1, 0.0f, 0.1f}});
    for (int64_t k = 0; k < table.azimuth.rows; k += 7)
    {
        float phi = float(-pi + 2.0 * pi * double(k) / double(table.azimuth.rows - 1));
        for (int step = 0; step < 3; ++step)
            phi = std::nextafter(phi, -10.0f);
        for (int step = 0; step < 7; ++step, phi = std::nextafter(phi, 10.0f))
            pool.push_back({std::cos(phi), std::sin(phi), 0.25f});
    }
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> scale(-2.0f, 2.0f);
    std::vector<float> scales(pool.size());
    for (float& s : scales)
        s = scale(rng);
    // Runs of the pool: lengths cycling through these, the last run cut short.
    const int lengths[] = {0, 1, 8, 16, 5, 9, 3, 13, 0, 7, 16, 16, 2, 0, 11, 4, 15, 6, 10, 12, 14};
    std::vector<std::pair<int, int>> lists; // first direction, count
    // A zero length adds an empty list without moving on, and min cuts the last run to what is
    // left of the pool.
    for (size_t at = 0, k = 0; at < pool.size(); ++k)
    {
        const int count = std::min<int>(lengths[k % std::size(lengths)], int(pool.size() - at));
        lists.emplace_back(int(at), count);
        at += size_t(count);
    }
    // Rows of all 36 channels (the fifth-order kernel) and of fewer, unaligned ones.
    for (const int channels : {36, 20, 9})
        for (const test::KernelPath path : test::kernelPaths())
        {
            // Selects the kernel path for the rest of this iteration.
            const test::ScopedKernelPath onPath(path);
            for (size_t k = 0; k + 1 < lists.size(); ++k)
            {
                SCOPED_TRACE(testing::Message() << test::kernelPathName(path) << ", " << channels
                                                << " channels: lists " << k << " and " << k + 1);
                // Adjacent lists form each pair, so every middle list is looked up once as the
                // first and once as the second.
                const std::pair<int, int> pair[2] = {lists[k], lists[k + 1]};
                std::vector<float> got[2], expected[2];
                for (int h = 0; h < 2; ++h)
                {
                    // One row more than the count is left at -7 in both buffers, so a write past
                    // the end by either call shows.
                    got[h].assign(size_t(pair[h].second + 1) * channels, -7.0f);
                    expected[h].assign(size_t(pair[h].second + 1) * channels, -7.0f);
                    // The reference for each list is a many-direction lookup of that list alone.
                    table.lookupScaledMany(&pool[size_t(pair[h].first)],
                                           &scales[size_t(pair[h].first)], pair[h].second, channels,
                                           expected[h].data());
                }
                const Direction* const d[2] = {&pool[size_t(pair[0].first)],
                                               &pool[size_t(pair[1].first)]};
                const float* const s[2] = {&scales[size_t(pair[0].first)],
                                           &scales[size_t(pair[1].first)]};
                const int counts[2] = {pair[0].second, pair[1].second};
                float* const out[2] = {got[0].data(), got[1].data()};
                table.lookupScaledPair(d, s, counts, channels, out);
                // The comparison runs over the whole buffer, sentinel row included.
                for (int h = 0; h < 2; ++h)
                    for (size_t i = 0; i < got[h].size(); ++i)
                        ASSERT_EQ(std::memcmp(&got[h][i], &expected[h][i], sizeof(float)), 0)
                            << "list " << h << ", direction " << i / channels << ", channel "
                            << i % channels << ": " << got[h][i] << " vs " << expected[h][i];
            }
        }
}

TEST(ShTable, LookupWritesOnlyTheRequestedChannels)
{
    // Order 2 has nine channels.
    const ShTable table(2, 9, shSn3d);
    std::vector<float> out(12, -7.0f);
    table.lookup({0.6f, 0.0f, 0.8f}, ArrayView<1>{{4}, out.data()});
    EXPECT_NE(out[3], -7.0f);
    EXPECT_EQ(out[4], -7.0f);
    // A request for 12 channels is cut to the table's 9, so slot 9 onwards keeps its sentinel.
    table.lookup({0.6f, 0.0f, 0.8f}, ArrayView<1>{{12}, out.data()});
    EXPECT_NE(out[8], -7.0f);
    EXPECT_EQ(out[9], -7.0f) << "never beyond the table's channels";
}

TEST(ShTable, DirectionsOffTheSphereStayInsideTheTable)
{
    const ShTable table(3, 7, shSn3d);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> north = lookupAll(table, {0, 0, 1}, 16);
    const std::vector<float> south = lookupAll(table, {0, 0, -1}, 16);
    // z beyond +-1, infinity included, must clamp onto the pole rows and give exactly the pole's
    // values.
    EXPECT_EQ(lookupAll(table, {0, 0, 1.5f}, 16), north);
    EXPECT_EQ(lookupAll(table, {0, 0, inf}, 16), north);
    EXPECT_EQ(lookupAll(table, {0, 0, -3.0f}, 16), south);
    // NaN and infinite components must still land on rows inside the table and give finite values.
    const Direction odd[] = {{nan, 0, 0}, {0, nan, 0}, {0, 0, nan}, {nan, nan, nan}, {inf, inf, 0}};
    for (const Direction& d : odd)
        for (float v : lookupAll(table, d, 16))
            EXPECT_TRUE(std::isfinite(v));
}

TEST(ShTable, TooFewEntriesAreRaisedToTwo)
{
    // Entries below two are raised to two, one row at each pole.
    for (int entries : {-3, 0, 1})
    {
        const ShTable table(2, entries, shSn3d);
        EXPECT_EQ(table.elevation.rows, 2);
        const std::vector<float> up = lookupAll(table, {0, 0, 1}, 9);
        // Channel 0 (W) and channel 6, the zonal (2, 0) harmonic, are both 1 straight up, since
        // P_2(1) = 1.
        EXPECT_NEAR(up[0], 1.0f, 1e-6);
        EXPECT_NEAR(up[6], 1.0f, 1e-6);
    }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
