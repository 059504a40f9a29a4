#pragma once

#include <cstdint>
#include <initializer_list>

#include "analysis/HemisphereImages.h"

namespace korvat::test
{

// Readings of a direction map's decayed images.

// The energy at the pixel a direction is deposited in.
inline float energyAt(const HemisphereImages& map, const Direction& d)
{
    const MapPixel p = map.directionPixel(d.x, d.y, d.z);
    return map.decayed.view(p.hemisphere, p.row, p.column);
}

// The sum of every pixel of an image pair.
inline double imageSum(const ArrayBuffer<3>& images)
{
    double sum = 0.0;
    for (int64_t i = 0; i < images.view.count(); ++i)
        sum += images.view.data[i];
    return sum;
}

// The energy outside the pixels of the given directions.
inline double energyElsewhere(const HemisphereImages& map, std::initializer_list<Direction> at)
{
    double inside = 0.0;
    for (const Direction& d : at)
        inside += energyAt(map, d);
    return imageSum(map.decayed) - inside;
}

} // namespace korvat::test
