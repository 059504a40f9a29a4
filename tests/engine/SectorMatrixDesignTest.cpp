/*
 * Checks the design of sector matrices, which map spherical-harmonic channels to four rows per
 * direction group: a weighted pattern, then that pattern times the y, z and x components.
 * gaussLegendre is checked first as a quadrature rule. designSectorMatrix is then compared with
 * the stated order-2 values and, for orders 2 to 5, each row's harmonic series is evaluated at
 * random directions against a pattern built directly from Legendre polynomials. Finally the
 * tabulated sectorMatrix is compared with the designed one, along with its shapes for orders
 * inside and outside 1 to 5.
 */
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/encoder/SectorMatrices.h"
#include "engine/encoder/ShTable.h"
#include "engine/model/SectorMatrixDesign.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

// Rules of 3, 8 and 18 nodes are checked against every power below twice the count; with 3 nodes,
// for example, p runs to 5, and x^4 must sum to 0.4 within 1e-13.
TEST(GaussLegendre, IntegratesPolynomialsExactly)
{
    for (int count : {3, 8, 18})
    {
        std::vector<double> nodes, weights;
        gaussLegendre(count, nodes, weights);
        // Exact for x^p with p < 2 count: the integral over [-1, 1] is 2 / (p + 1) for even p.
        for (int p = 0; p < 2 * count; ++p)
        {
            double sum = 0.0;
            for (int i = 0; i < count; ++i)
                sum += weights[i] * std::pow(nodes[i], p);
            EXPECT_NEAR(sum, p % 2 == 0 ? 2.0 / (p + 1) : 0.0, 1e-13) << count << " nodes, x^" << p;
        }
    }
}

// The order-2 matrix as the rule states it: W rows 0.25 and +-0.325302 following the signs of the
// tetrahedron direction's y, z, x; the Y row of the group at (-1, -1, -1)/sqrt(3) given in full.
TEST(SectorMatrixDesign, ReproducesTheOrderTwoMatrix)
{
    // Order 2 has four groups at tetrahedron directions, giving 16 rows over its 9 channels.
    const SectorLayout layout = sectorLayout(2);
    const std::vector<double> m = designSectorMatrix(layout);
    ASSERT_EQ(m.size(), 16u * 9);
    const double directions[4][3] = {{-1, -1, -1}, {1, 1, -1}, {1, -1, 1}, {-1, 1, 1}};
    for (int g = 0; g < 4; ++g)
    {
        // Rows are stored row-major with 9 entries each, and row 4g is the W, or pattern, row of
        // group g.
        const double* w = &m[(4 * g) * 9];
        EXPECT_NEAR(w[0], 0.25, 1e-12);
        // Channels 1 to 3 follow y, z, x order, so the direction's components are reordered before
        // their signs are compared.
        const double yzx[3] = {directions[g][1], directions[g][2], directions[g][0]};
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(w[1 + i], 0.325302 * (yzx[i] > 0 ? 1 : -1), 5e-7) << g;
        // The order-2 W row puts no weight on the five second-order channels.
        for (int c = 4; c < 9; ++c)
            EXPECT_NEAR(w[c], 0.0, 1e-12);
    }
    const double yRow[9] = {-0.108434, 0.25, 0, 0, -0.187813, -0.187813, 0.108434, 0, 0.187813};
    // m[9] to m[17] is row 1, the Y row of group 0, which is the group at (-1, -1, -1).
    for (int c = 0; c < 9; ++c)
        EXPECT_NEAR(m[1 * 9 + c], yRow[c], 5e-7) << c;
}

// Every row is a harmonic series: evaluated at any direction it must give the pattern it stands
// for, s_g(theta) times 1, theta_y, theta_z, theta_x, with s_g from the Legendre polynomials
// directly (the products have order n, so the series is exact).
TEST(SectorMatrixDesign, RowsExpandTheSectorPatterns)
{
    std::mt19937 rng(7);
    std::normal_distribution<double> normal;
    for (int order = 2; order <= 5; ++order)
    {
        const SectorLayout layout = sectorLayout(order);
        const std::vector<double> m = designSectorMatrix(layout);
        // The full harmonic set of an order has (n + 1)^2 channels, for example 36 at order 5.
        const int channels = (order + 1) * (order + 1);
        const int groups = static_cast<int>(layout.directions.size());
        ASSERT_EQ(static_cast<int>(m.size()), 4 * groups * channels);
        // The constant term of every pattern is one over the group count.
        EXPECT_NEAR(layout.weights[0], 1.0 / groups, 1e-12);
        for (int trial = 0; trial < 20; ++trial)
        {
            // Normalised Gaussian samples give directions with no preferred axis; the float copy
            // made below feeds realSphericalHarmonic.
            UnitVector t{normal(rng), normal(rng), normal(rng)};
            const double r = std::sqrt(dot(t, t));
            t = {t.x / r, t.y / r, t.z / r};
            const Direction d{static_cast<float>(t.x), static_cast<float>(t.y),
                              static_cast<float>(t.z)};
            for (int g = 0; g < groups; ++g)
            {
                const double cosine = dot(layout.directions[g], t);
                // Bonnet's recurrence for P_m.
                double pattern = 0.0, previous = 1.0, current = cosine;
                // The pattern is the sum of weights[k] * P_k(cosine); previous and current hold
                // P_{k-1} and P_k, and the update is skipped at k = 0 so current stays P_1. With
                // cosine 0.5 at k = 1, the next value is (3 * 0.5 * 0.5 - 1) / 2 = -0.125, which
                // is P_2.
                for (size_t k = 0; k < layout.weights.size(); ++k)
                {
                    const double p = k == 0 ? 1.0 : current;
                    pattern += layout.weights[k] * p;
                    if (k >= 1)
                    {
                        const double next =
                            ((2.0 * k + 1) * cosine * current - k * previous) / (k + 1);
                        previous = current;
                        current = next;
                    }
                }
                // The expected values follow the group's row order, pattern first and then pattern
                // times y, z and x, matching the channel order used in the order-2 test.
                const double expected[4] = {pattern, pattern * t.y, pattern * t.z, pattern * t.x};
                for (int row = 0; row < 4; ++row)
                {
                    double series = 0.0;
                    for (int c = 0; c < channels; ++c)
                        series += m[(4 * g + row) * channels + c] * realSphericalHarmonic(d, c);
                    // The 2e-6 tolerance allows for the float direction that the harmonics are
                    // evaluated at.
                    EXPECT_NEAR(series, expected[row], 2e-6)
                        << "order " << order << " group " << g << " row " << row;
                }
            }
        }
    }
}

TEST(SectorMatrices, ShapesAndSources)
{
    // Expected shapes per order; orders 0, 6 and -1 must come back as empty 0 by 0 matrices.
    struct Case
    {
        int order;
        int64_t rows, cols;
    };
    const Case cases[] = {{1, 4, 4},   {2, 16, 9}, {3, 24, 16}, {4, 24, 25},
                          {5, 32, 36}, {0, 0, 0},  {6, 0, 0},   {-1, 0, 0}};
    for (const Case& c : cases)
    {
        const Matrix& m = sectorMatrix(c.order);
        EXPECT_EQ(m.rows, c.rows) << c.order;
        EXPECT_EQ(m.cols, c.cols) << c.order;
    }
    // For orders 2 to 5 the stored matrix must match the design within 1e-6, entry by entry in the
    // same row-major order.
    for (int order = 2; order <= 5; ++order)
    {
        const std::vector<double> designed = designSectorMatrix(sectorLayout(order));
        const Matrix& m = sectorMatrix(order);
        for (size_t i = 0; i < designed.size(); ++i)
            EXPECT_NEAR(m.data[i], designed[i], 1e-6) << "order " << order << " entry " << i;
    }
    // Order 1 passes its four channels through unchanged, so its matrix is the 4 by 4 identity.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(sectorMatrix(1).row(r)[c], r == c ? 1.0f : 0.0f);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
