/*
 * Builds the fixed sector layouts and their coefficient matrices for the plane-wave direction
 * estimation. sectorLayout picks the directions and pattern weights for an order.
 * designSectorMatrix fills a W row per sector straight from those weights and the sector's own
 * harmonics. It fills three product rows by projecting the pattern times one direction component
 * onto the SN3D harmonics. The projection runs on a grid of gaussLegendre nodes in z times evenly
 * spaced azimuths, with harmonics evaluated in double precision by the local helper.
 */
#include "engine/model/SectorMatrixDesign.h"

#include <cmath>
#include <numbers>

#include "engine/encoder/ShTable.h"

namespace korvat
{

namespace
{

constexpr double degree = std::numbers::pi / 180.0;

// SN3D real harmonics of orders 0 .. order at a unit vector, in double precision.
void harmonics(const UnitVector& d, int order, std::vector<double>& out)
{
    // ACN channel count, (order + 1)^2: order 2 gives 9 harmonics, order 5 gives 36.
    const int channels = (order + 1) * (order + 1);
    out.resize(channels);
    const double phi = std::atan2(d.y, d.x);
    for (int c = 0; c < channels; ++c)
    {
        int n = 0;
        int m = 0;
        acnToOrderDegree(c, n, m);
        const int am = std::abs(m);
        const double legendrePart = sn3dFactor(n, am) * legendre(n, am, d.z);
        out[c] = legendrePart * (m >= 0 ? std::cos(m * phi) : std::sin(am * phi));
    }
}

} // namespace

void gaussLegendre(int count, std::vector<double>& nodes, std::vector<double>& weights)
{
    nodes.assign(count, 0.0);
    weights.assign(count, 0.0);
    for (int i = 0; i < count; ++i)
    {
        // Newton's method on P_count from the Chebyshev-like first guess.
        double x = std::cos(std::numbers::pi * (i + 0.75) / (count + 0.5));
        // Newton uses (x^2 - 1) P_n'(x) = n (x P_n - P_{n-1}), so the derivative needs both
        // P_count and P_{count-1} at x.
        double derivative = 1.0;
        for (int iteration = 0; iteration < 100; ++iteration)
        {
            const double p = legendre(count, 0, x);
            const double previous = legendre(count - 1, 0, x);
            derivative = count * (x * p - previous) / (x * x - 1.0);
            const double step = p / derivative;
            x -= step;
            // Stops once a step falls below 1e-16; otherwise the loop ends after 100 iterations
            // with the last x.
            if (std::abs(step) < 1e-16)
                break;
        }
        // The derivative is recomputed at the final x so that the weight belongs to the node
        // actually stored.
        const double p = legendre(count, 0, x);
        const double previous = legendre(count - 1, 0, x);
        derivative = count * (x * p - previous) / (x * x - 1.0);
        nodes[i] = x;
        // Gauss-Legendre weight 2 / ((1 - x^2) P_n'(x)^2).
        weights[i] = 2.0 / ((1.0 - x * x) * derivative * derivative);
    }
}

SectorLayout sectorLayout(int order)
{
    SectorLayout layout;
    layout.order = order;
    // The weight count equals the order (a_0 ... a_{order-1}), so the pattern's degree is one
    // below the order.
    switch (order)
    {
    case 2:
    {
        // Tetrahedron vertices scaled to unit length; a_0 = 1/4 for four sectors.
        const double s = 1.0 / std::sqrt(3.0);
        layout.directions = {{-s, -s, -s}, {s, s, -s}, {s, -s, s}, {-s, s, s}};
        layout.weights = {0.25, 0.5634396};
        break;
    }
    case 3:
    case 4:
        layout.directions = {{-1, 0, 0}, {0, -1, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
        // a_0 = 1/6 for six sectors; order 3 carries three weights, order 4 four.
        layout.weights = order == 3 ? std::vector<double>{1.0 / 6.0, 0.389, 0.452}
                                    : std::vector<double>{1.0 / 6.0, 0.399, 0.451, 0.304};
        break;
    case 5:
        for (double azimuth : {-158.2, -68.2, 21.9, 111.9})
            layout.directions.push_back(fromAzimuthElevation(azimuth * degree, -33.1 * degree));
        for (double azimuth : {-113.1, -23.2, 66.8, 156.8})
            layout.directions.push_back(fromAzimuthElevation(azimuth * degree, 33.1 * degree));
        // a_0 = 1/8 for the eight directions of the two rings.
        layout.weights = {0.125, 0.321, 0.401, 0.340, 0.184};
        break;
    default:
        // Any other order yields order 0 with no directions, which designSectorMatrix turns into
        // an empty matrix.
        layout.order = 0;
        break;
    }
    return layout;
}

std::vector<double> designSectorMatrix(const SectorLayout& layout)
{
    const int order = layout.order;
    const int groups = static_cast<int>(layout.directions.size());
    const int channels = (order + 1) * (order + 1);
    std::vector<double> matrix(4 * groups * channels, 0.0);
    // The zero-filled matrix of size 4 G (order + 1)^2 is returned as is when there is nothing to
    // project.
    if (order < 1 || groups == 0)
        return matrix;

    // The products have degree `order` and the harmonics up to `order`: Gauss-Legendre with
    // order + 1 nodes and 2 order + 2 azimuths would do; more cost nothing here.
    const int zNodes = 2 * order + 8;
    // For order 2: 12 z nodes and 16 azimuths, 192 grid points per sector.
    const int azimuths = 4 * order + 8;
    std::vector<double> nodes, nodeWeights;
    gaussLegendre(zNodes, nodes, nodeWeights);

    std::vector<double> y, sectorHarmonics;
    std::vector<double> legendreValues(layout.weights.size());
    for (int g = 0; g < groups; ++g)
    {
        const UnitVector& d = layout.directions[g];
        // Row 4g is the sector's W row; rows 4g + 1 ... 4g + 3 follow as Y, Z, X.
        double* wRow = &matrix[(4 * g) * channels];
        harmonics(d, order, sectorHarmonics);
        for (int c = 0; c < channels; ++c)
        {
            int n = 0;
            int m = 0;
            acnToOrderDegree(c, n, m);
            // Channels of order n with no weight, at least those of the top order, stay zero in
            // the W row.
            if (n < static_cast<int>(layout.weights.size()))
                wRow[c] = layout.weights[n] * sectorHarmonics[c];
        }

        for (int i = 0; i < zNodes; ++i)
        {
            const double z = nodes[i];
            const double rho = std::sqrt(1.0 - z * z);
            for (int k = 0; k < azimuths; ++k)
            {
                const double phi = 2.0 * std::numbers::pi * k / azimuths;
                const UnitVector theta{rho * std::cos(phi), rho * std::sin(phi), z};
                const double cosine = dot(d, theta);
                double pattern = 0.0;
                for (size_t m = 0; m < layout.weights.size(); ++m)
                    pattern += layout.weights[m] * legendre(static_cast<int>(m), 0, cosine);
                harmonics(theta, order, y);
                // SN3D coefficient of f: (2n + 1) / (4 pi) times the integral of f Y_c.
                const double weight = nodeWeights[i] * 2.0 * std::numbers::pi / azimuths;
                // Ordered y, z, x to match rows Y, Z, X at offsets 1, 2, 3.
                const double products[3] = {pattern * theta.y, pattern * theta.z,
                                            pattern * theta.x};
                for (int r = 0; r < 3; ++r)
                {
                    double* row = &matrix[(4 * g + 1 + r) * channels];
                    for (int c = 0; c < channels; ++c)
                    {
                        int n = 0;
                        int m = 0;
                        acnToOrderDegree(c, n, m);
                        row[c] +=
                            weight * (2 * n + 1) / (4.0 * std::numbers::pi) * products[r] * y[c];
                    }
                }
            }
        }
    }
    return matrix;
}

} // namespace korvat
