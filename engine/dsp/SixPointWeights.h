#pragma once

#include <array>

namespace korvat {

// Weights of the six-point, fifth-degree interpolator for a fractional
// position x in [0, 1) between the third and fourth of six equally spaced
// points (offsets -2 ... +3 from the point before the position). The
// interpolated value is sum_k w[k] * point[k]. Mirror symmetric:
// w[5 - k](x) == w[k](1 - x). Evaluated in single precision.
std::array<float, 6> sixPointWeights(float x);

} // namespace korvat
