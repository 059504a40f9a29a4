/*
 * Builds near-uniform point sets on the unit sphere and converts them to and from a table of
 * (azimuth, elevation) floats. designCapsuleLayout starts from fibonacciPoints. It then repeatedly
 * moves every point along the tangent part of its summed inverse-square repulsion and puts it back
 * on the sphere, and the largest move per step shrinks geometrically. coulombEnergy scores a
 * result. layoutTable rounds points to float angles, and layoutFromTable rebuilds unit vectors
 * from such a table, so a layout read back differs from the designed one only by that rounding.
 */
#include "engine/model/CapsuleLayout.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace korvat
{

std::vector<UnitVector> fibonacciPoints(int count)
{
    // A count of zero or below gives an empty vector, and the loop does not run.
    std::vector<UnitVector> points(std::max(count, 0));
    // pi (3 - sqrt 5) is the golden angle in radians, about 2.39996.
    const double golden = std::numbers::pi * (3.0 - std::sqrt(5.0));
    for (int i = 0; i < count; ++i)
    {
        // z takes the midpoints of count equal bands from 1 to -1, so no point lies on a pole:
        // with count = 4, z = 0.75, 0.25, -0.25, -0.75.
        const double z = 1.0 - (2.0 * i + 1.0) / count;
        // The clamp keeps rounding in z * z just above 1 from handing sqrt a negative argument.
        const double rho = std::sqrt(std::max(0.0, 1.0 - z * z));
        points[i] = {rho * std::cos(golden * i), rho * std::sin(golden * i), z};
    }
    return points;
}

std::vector<UnitVector> designCapsuleLayout(int count, int iterations)
{
    std::vector<UnitVector> points = fibonacciPoints(count);
    if (count < 2)
        return points;

    // Largest displacement per step, from a tenth of the mean spacing down to 1e-9 of it.
    const double spacing = std::sqrt(4.0 * std::numbers::pi / count);
    const double firstStep = 0.1 * spacing;
    const double lastStep = 1e-9 * spacing;
    std::vector<UnitVector> force(count);
    for (int iteration = 0; iteration < iterations; ++iteration)
    {
        // fraction runs from 0 to 1 over the iterations, so maxStep falls geometrically from
        // firstStep to lastStep; a single iteration uses lastStep.
        const double fraction = iterations > 1 ? iteration / (iterations - 1.0) : 1.0;
        const double maxStep = firstStep * std::pow(lastStep / firstStep, fraction);
        std::fill(force.begin(), force.end(), UnitVector{});
        for (int i = 0; i < count; ++i)
            for (int j = i + 1; j < count; ++j)
            {
                // Each pair is visited once and adds (p_i - p_j) / |p_i - p_j|^3 to i and its
                // negative to j, the repulsion that descends the 1/distance energy.
                const double dx = points[i].x - points[j].x;
                const double dy = points[i].y - points[j].y;
                const double dz = points[i].z - points[j].z;
                const double d2 = dx * dx + dy * dy + dz * dz;
                const double scale = 1.0 / (d2 * std::sqrt(d2));
                force[i].x += dx * scale;
                force[i].y += dy * scale;
                force[i].z += dz * scale;
                force[j].x -= dx * scale;
                force[j].y -= dy * scale;
                force[j].z -= dz * scale;
            }
        double largest = 0.0;
        for (int i = 0; i < count; ++i)
        {
            // Only the part tangent to the sphere moves the point.
            const double radial = dot(force[i], points[i]);
            force[i].x -= radial * points[i].x;
            force[i].y -= radial * points[i].y;
            force[i].z -= radial * points[i].z;
            largest = std::max(largest, std::sqrt(dot(force[i], force[i])));
        }
        // A zero tangential force everywhere is an equilibrium, and stopping also keeps gain from
        // dividing by zero.
        if (largest == 0.0)
            break;
        // The point with the largest tangential force moves exactly maxStep and the others
        // proportionally less, whatever the forces' overall magnitude.
        const double gain = maxStep / largest;
        for (int i = 0; i < count; ++i)
        {
            UnitVector& p = points[i];
            p.x += gain * force[i].x;
            p.y += gain * force[i].y;
            p.z += gain * force[i].z;
            // A tangential step leaves the point slightly outside the sphere, so it is
            // renormalised to unit length.
            const double length = std::sqrt(dot(p, p));
            p.x /= length;
            p.y /= length;
            p.z /= length;
        }
    }
    return points;
}

double coulombEnergy(const std::vector<UnitVector>& points)
{
    double energy = 0.0;
    for (size_t i = 0; i < points.size(); ++i)
        for (size_t j = i + 1; j < points.size(); ++j)
        {
            const double dx = points[i].x - points[j].x;
            const double dy = points[i].y - points[j].y;
            const double dz = points[i].z - points[j].z;
            energy += 1.0 / std::sqrt(dx * dx + dy * dy + dz * dz);
        }
    return energy;
}

std::vector<float> layoutTable(const std::vector<UnitVector>& points)
{
    std::vector<float> table;
    table.reserve(points.size() * 2);
    for (const UnitVector& p : points)
    {
        // atan2 gives azimuth in (-pi, pi]; clamping z keeps asin defined when rounding pushes it
        // past plus or minus 1.
        table.push_back(static_cast<float>(std::atan2(p.y, p.x)));
        table.push_back(static_cast<float>(std::asin(std::clamp(p.z, -1.0, 1.0))));
    }
    return table;
}

std::vector<UnitVector> layoutFromTable(std::span<const float> table)
{
    std::vector<UnitVector> points;
    points.reserve(table.size() / 2);
    // Each complete pair gives one point, and a trailing odd float is ignored.
    for (size_t i = 0; i + 1 < table.size(); i += 2)
        points.push_back(fromAzimuthElevation(table[i], table[i + 1]));
    return points;
}

} // namespace korvat
