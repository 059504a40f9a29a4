#pragma once

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "engine/encoder/Direction.h"
#include "engine/encoder/ShTable.h"

namespace korvat::test {

// The ideal ambisonic spectrum of plane waves at one bin: the sum over waves of the
// complex amplitude times the SN3D/ACN harmonics of the wave's direction, for orders
// 0 to `order`, formed in double precision from the scalar harmonic functions.
struct PlaneWave
{
    std::complex<double> amplitude;
    Direction direction;
};

inline std::vector<std::complex<double>> ambisonicPlaneWaves(int order,
                                                             const std::vector<PlaneWave>& waves)
{
    std::vector<std::complex<double>> channels(static_cast<size_t>((order + 1) * (order + 1)));
    for (const PlaneWave& wave : waves)
        for (size_t c = 0; c < channels.size(); ++c)
            channels[c] +=
                wave.amplitude * realSphericalHarmonic(wave.direction, static_cast<int>(c));
    return channels;
}

// A direction drawn uniformly from the sphere.
inline Direction randomDirection(std::mt19937& rng)
{
    std::normal_distribution<double> normal;
    double v[3];
    double length = 0.0;
    do
    {
        for (double& c : v)
            c = normal(rng);
        length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    } while (length < 1e-6);
    return {static_cast<float>(v[0] / length), static_cast<float>(v[1] / length),
            static_cast<float>(v[2] / length)};
}

// Angle between two directions in radians, in double precision (acos is
// inaccurate near 0, so the angle comes from the chord).
inline double angleBetween(const Direction& a, const Direction& b)
{
    const double dx = double(a.x) - b.x, dy = double(a.y) - b.y, dz = double(a.z) - b.z;
    return 2.0 * std::asin(std::min(1.0, 0.5 * std::sqrt(dx * dx + dy * dy + dz * dz)));
}

} // namespace korvat::test
