/*
 * Shared plot drawing: addPoint skips points that are not finite or lie off the plot and adds a
 * 2-pixel circle to a path; drawPlotMessage writes fitted grey text.
 */
#include "editor/PlotDrawing.h"

#include <cmath>

namespace korvat
{

void addPoint(juce::Path& points, double x, double y, int width, int height)
{
    if (!std::isfinite(x) || !std::isfinite(y) || x < -2.0 || y < -2.0 || x > width + 2.0 ||
        y > height + 2.0)
        return;
    points.addEllipse(static_cast<float>(x - 1.0), static_cast<float>(y - 1.0), 2.0f, 2.0f);
}

void drawPlotMessage(juce::Graphics& g, juce::Rectangle<int> area, const juce::String& text)
{
    g.setColour(juce::Colour(0xff555555));
    g.setFont(14.0f);
    // At most three lines, shrunk to fit inside a 10-pixel inset.
    g.drawFittedText(text, area.reduced(10), juce::Justification::centred, 3);
}

} // namespace korvat
