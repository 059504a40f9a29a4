#pragma once

#include <vector>

#include "engine/model/ArrayModel.h"

namespace korvat
{

// The sectors of the plane-wave direction estimation for one input order n: G sector directions
// d_g and the weights a_0 .. a_{n-1} of the axially symmetric sector pattern
// s_g(theta) = sum_m a_m P_m(d_g . theta), a_0 = 1 / G.
struct SectorLayout
{
    int order = 0;
    std::vector<UnitVector> directions;
    std::vector<double> weights;
};

// The layouts of orders 2 to 5: a tetrahedron for order 2, the six axis directions for orders 3
// and 4, two rings of four at -33.1 and +33.1 degrees elevation for order 5. An empty layout for
// any other order.
SectorLayout sectorLayout(int order);

// The sector matrix of a layout, (4 G) x (n + 1)^2 row-major: per group g the rows W, Y, Z, X
// holding the SN3D/ACN coefficients of s_g(theta), s_g(theta) theta_y, s_g(theta) theta_z and
// s_g(theta) theta_x. The W row follows from the addition theorem (a_m Y_c(d_g) on the channels of
// order m); the product rows are projections onto the harmonics by a quadrature that is exact for
// these polynomial patterns (Gauss-Legendre in z times an even azimuth grid).
std::vector<double> designSectorMatrix(const SectorLayout& layout);

// Gauss-Legendre nodes and weights on [-1, 1].
void gaussLegendre(int count, std::vector<double>& nodes, std::vector<double>& weights);

} // namespace korvat
