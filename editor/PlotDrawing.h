#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace korvat
{

// Drawing shared by the diagnostic plots.

// A point of the scatter plots: a filled circle of diameter 2 centred on (x, y), added to the path
// of its colour. Points that are not finite or lie outside width x height (with a pixel to spare)
// are left out: they would not show, and the rasteriser must not meet huge or NaN coordinates.
void addPoint(juce::Path& points, double x, double y, int width, int height);

// A short grey note centred in the area, for a plot that has nothing to show and says why.
void drawPlotMessage(juce::Graphics& g, juce::Rectangle<int> area, const juce::String& text);

} // namespace korvat
