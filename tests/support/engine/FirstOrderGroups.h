#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/dsp/ArrayView.h"
#include "engine/encoder/Direction.h"

namespace korvat::test
{

// Frames of interleaved complex values for the plane-wave analysis: bins rows of `columns`
// values, one first-order group (W, Y, Z, X) being four of them.
struct ComplexFrame
{
    ComplexFrame(int64_t rows, int64_t columns)
        : values(static_cast<size_t>(rows * columns)), bins(rows), cols(columns)
    {
    }

    ArrayView<2, std::complex<float>> view() { return {{bins, cols}, values.data()}; }

    std::complex<float>& at(int64_t bin, int64_t column)
    {
        return values[static_cast<size_t>(bin * cols + column)];
    }

    std::vector<std::complex<float>> values;
    int64_t bins;
    int64_t cols;
};

// The first-order group of plane waves in closed form (SN3D, ACN): the sum of a (1, y, z, x)
// over the waves, in double.
struct FirstOrderWave
{
    std::complex<double> amplitude;
    Direction from;
};

inline void writeGroup(ComplexFrame& frame, int64_t bin, int group,
                       const std::vector<FirstOrderWave>& waves)
{
    std::complex<double> g[4];
    for (const FirstOrderWave& w : waves)
    {
        g[0] += w.amplitude;
        g[1] += w.amplitude * static_cast<double>(w.from.y);
        g[2] += w.amplitude * static_cast<double>(w.from.z);
        g[3] += w.amplitude * static_cast<double>(w.from.x);
    }
    for (int c = 0; c < 4; ++c)
        frame.at(bin, 4 * group + c) = std::complex<float>(g[c]);
}

// A complex Gaussian value of the given RMS magnitude.
inline std::complex<double> complexGaussian(std::mt19937& rng, double rms)
{
    std::normal_distribution<double> gauss(0.0, rms / std::sqrt(2.0));
    const double re = gauss(rng);
    return {re, gauss(rng)};
}

// The unit vector at `degrees` from d, turned towards `towards` (not parallel to d).
inline Direction rotatedTowards(const Direction& d, const Direction& towards, double degrees)
{
    const double dot = double(d.x) * towards.x + double(d.y) * towards.y + double(d.z) * towards.z;
    double p[3] = {towards.x - dot * d.x, towards.y - dot * d.y, towards.z - dot * d.z};
    const double length = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    const double a = degrees * 3.14159265358979323846 / 180.0;
    const double c = std::cos(a), s = std::sin(a) / length;
    return {static_cast<float>(c * d.x + s * p[0]), static_cast<float>(c * d.y + s * p[1]),
            static_cast<float>(c * d.z + s * p[2])};
}

} // namespace korvat::test
