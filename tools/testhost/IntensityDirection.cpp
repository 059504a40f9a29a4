#include "tools/testhost/IntensityDirection.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace korvat
{

namespace
{

constexpr double degreesPerRadian = 180.0 / std::numbers::pi;

} // namespace

void IntensityDirection::add(std::span<const float> w, std::span<const float> y,
                             std::span<const float> z, std::span<const float> x)
{
    const size_t n = std::min({w.size(), y.size(), z.size(), x.size()});
    for (size_t i = 0; i < n; ++i)
    {
        const double pressure = w[i];
        sumX += pressure * x[i];
        sumY += pressure * y[i];
        sumZ += pressure * z[i];
    }
    count += static_cast<int64_t>(n);
}

UnitVector IntensityDirection::direction() const
{
    const double length = std::sqrt(sumX * sumX + sumY * sumY + sumZ * sumZ);
    if (!(length > 0.0))
        return {};
    return {sumX / length, sumY / length, sumZ / length};
}

double IntensityDirection::strength() const
{
    if (count == 0)
        return 0.0;
    return std::sqrt(sumX * sumX + sumY * sumY + sumZ * sumZ) / static_cast<double>(count);
}

double azimuthDegrees(const UnitVector& d)
{
    return std::atan2(d.y, d.x) * degreesPerRadian;
}

double elevationDegrees(const UnitVector& d)
{
    return std::atan2(d.z, std::hypot(d.x, d.y)) * degreesPerRadian;
}

double angleBetweenDegrees(const UnitVector& a, const UnitVector& b)
{
    // atan2 of the cross and dot products stays accurate for nearly equal directions, where
    // acos of the dot product loses half the digits.
    const double cx = a.y * b.z - a.z * b.y;
    const double cy = a.z * b.x - a.x * b.z;
    const double cz = a.x * b.y - a.y * b.x;
    return std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), dot(a, b)) * degreesPerRadian;
}

} // namespace korvat
