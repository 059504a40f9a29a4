#pragma once

#include <cstdint>
#include <span>

#include "engine/model/ArrayModel.h"

namespace korvat
{

// Direction of arrival from first-order ambisonic signals (ACN order, SN3D: W, Y, Z, X): a plane
// wave s(t) from the unit direction d gives W = s and (X, Y, Z) = s d, so the time average of
// W (X, Y, Z), the active intensity, points at d whatever the signal, and diffuse or uncorrelated
// parts average out. Fed block by block; one thread.
class IntensityDirection
{
public:
    // Adds frames of the four first-order channels (equal lengths).
    void add(std::span<const float> w, std::span<const float> y, std::span<const float> z,
             std::span<const float> x);

    // The unit vector along the mean intensity; (0, 0, 0) while the intensity is zero.
    UnitVector direction() const;
    // Length of the mean intensity: the mean square of the wave for a single plane wave.
    double strength() const;
    int64_t frames() const { return count; }

private:
    double sumX = 0.0;
    double sumY = 0.0;
    double sumZ = 0.0;
    int64_t count = 0;
};

// Azimuth in degrees, from +x towards +y, in (-180, 180].
double azimuthDegrees(const UnitVector& d);
// Elevation in degrees above the xy-plane, in [-90, 90].
double elevationDegrees(const UnitVector& d);
// The angle between two unit vectors in degrees, in [0, 180].
double angleBetweenDegrees(const UnitVector& a, const UnitVector& b);

} // namespace korvat
