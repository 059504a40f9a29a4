#pragma once

namespace korvat
{

// A direction as a unit vector. Azimuth is atan2(y, x) (0 along +x, pi/2 along +y) and z is the
// sine of the elevation; the engine never forms an elevation angle. In the first-order ambisonic
// group (W, Y, Z, X) a direction is read from ACN channels 3, 1, 2.
struct Direction
{
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

} // namespace korvat
