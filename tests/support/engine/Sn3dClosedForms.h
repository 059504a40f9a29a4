#pragma once

#include <cmath>
#include <limits>

#include "engine/encoder/Direction.h"
#include "engine/encoder/ShTable.h"

namespace korvat::test
{

// SN3D real spherical harmonics of orders 0 to 2 in Cartesian form: ACN channel order, no
// Condon-Shortley phase. NaN for channels of higher orders.
inline double closedFormSn3d(int acn, double x, double y, double z)
{
    const double s3 = std::sqrt(3.0);
    switch (acn)
    {
    case 0:
        return 1.0;
    case 1:
        return y;
    case 2:
        return z;
    case 3:
        return x;
    case 4:
        return s3 * x * y;
    case 5:
        return s3 * y * z;
    case 6:
        return 0.5 * (3.0 * z * z - 1.0);
    case 7:
        return s3 * x * z;
    case 8:
        return 0.5 * s3 * (x * x - y * y);
    default:
        return std::numeric_limits<double>::quiet_NaN();
    }
}

// The SN3D harmonic of channel acn for a direction: the closed forms up to second order, the
// engine's general formula above (its own tests hold it to independent forms up to fifth order).
inline double referenceSn3d(const Direction& d, int acn)
{
    return acn < 9 ? closedFormSn3d(acn, d.x, d.y, d.z) : realSphericalHarmonic(d, acn);
}

} // namespace korvat::test
