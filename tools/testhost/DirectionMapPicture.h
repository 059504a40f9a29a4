#pragma once

#include <juce_graphics/juce_graphics.h>

#include <numbers>
#include <vector>

#include "analysis/HemisphereImages.h"

namespace korvat
{

inline constexpr double radiansPerDegree = std::numbers::pi / 180.0;

// Azimuth (from the front towards the left) and elevation of a direction, in degrees.
double azimuthDegreesOf(const Direction& d);
double elevationDegreesOf(const Direction& d);

// A direction to mark on a map picture (a simulated wave), with its label ("1", "2", ...).
struct MapMark
{
    Direction direction;
    juce::String label;
};

// A bright spot found on a map: the direction of its brightest pixel and that pixel's level in dB
// below the map's level.
struct MapSpot
{
    Direction direction;
    MapPixel pixel;
    float decibels = 0.0f;
};

// What a map picture shows besides the images.
struct MapPicture
{
    juce::StringArray caption;  // lines under the title
    std::vector<MapMark> marks; // drawn as numbered rings
    std::vector<MapSpot> spots; // drawn as crosses
    float rangeDb = 30.0f;      // the colour scale runs from the level down by this much
};

// Draws a direction map for people: the upper and the lower hemisphere side by side, each a disc
// seen from above (front, azimuth 0 degrees, up; left, azimuth 90 degrees, to the left; the
// centre is straight up or straight down) with rings of elevation every 30 degrees and spokes of
// azimuth every 30 degrees; the decayed images in colour from the map's level (0 dB) down to
// rangeDb below it, with the scale beside them; the marks and spots, and a legend of both. The
// text uses the editor's embedded typeface, so the picture looks the same on any machine.
// Message thread (JUCE graphics).
juce::Image drawDirectionMap(const HemisphereImages& map, const MapPicture& picture);

// Where drawDirectionMap puts a direction: the point in its hemisphere's disc.
juce::Point<float> picturePoint(const Direction& d);

// The colour of a level `decibels` below the map's level (0 and above: the top of the scale).
juce::Colour mapColour(float decibels, float rangeDb);

} // namespace korvat
