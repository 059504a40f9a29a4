#pragma once

#include <span>
#include <vector>

#include "engine/model/ArrayModel.h"

namespace korvat
{

// Capsule layouts of spherical arrays. The layout of the module's array is data: designed once by
// designCapsuleLayout, stored as a table of (azimuth, elevation) floats in radians, and read back
// from that table by everything that models the array.

// `count` points on a Fibonacci spiral: z evenly stepped from pole to pole, azimuth advancing by
// the golden angle. Near-uniform, deterministic, any count.
std::vector<UnitVector> fibonacciPoints(int count);

// A near-uniform layout of `count` points: the Coulomb (Riesz s = 1) energy minimised by projected
// gradient steps from the Fibonacci-spiral start, with a step length that shrinks geometrically
// over `iterations` steps. Deterministic.
std::vector<UnitVector> designCapsuleLayout(int count, int iterations);

// Coulomb energy sum over pairs of 1 / distance.
double coulombEnergy(const std::vector<UnitVector>& points);

// (azimuth, elevation) pairs in radians, rounded to float.
std::vector<float> layoutTable(const std::vector<UnitVector>& points);

// Unit vectors of a table of (azimuth, elevation) pairs.
std::vector<UnitVector> layoutFromTable(std::span<const float> table);

} // namespace korvat
