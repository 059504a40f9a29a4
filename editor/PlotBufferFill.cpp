#include "editor/PlotBufferFill.h"

#include <algorithm>
#include <cstdint>

namespace korvat
{

PlotBufferFill::PlotBufferFill(Reference tracker) : TrackerPlot(std::move(tracker)) {}

PlotBufferFill::~PlotBufferFill() = default;

void PlotBufferFill::paint(juce::Graphics& g)
{
    const int width = getWidth();
    const int height = getHeight();
    const TrackerHistory& h = snapshot;
    g.fillAll(juce::Colours::white);
    if (!hasTracker())
    {
        drawNoTracker(g);
        return;
    }

    // The ring's capacity in frames; 0 until the tracker has started with a format (no channel
    // count to divide by before that).
    const int64_t frames = h.ringFrames;
    if (frames <= 0)
        return;

    const int64_t count =
        std::min({static_cast<int64_t>(h.fills.size()), h.fillWrites, int64_t{width}});
    const double baseline = height - 10.0;
    const double pixelsPerFrame = 0.5 * height / static_cast<double>(frames);
    juce::Path area;
    double x = width;
    area.startNewSubPath(static_cast<float>(x), static_cast<float>(baseline));
    for (int64_t i = 0; i < count; ++i)
    {
        // An overflow or an underrun reads far outside the ring: held to the plot's area.
        const double v = static_cast<double>(newest(h.fills, h.fillWrites, i));
        const float y = static_cast<float>(
            std::clamp(baseline - v * pixelsPerFrame, 0.0, static_cast<double>(height)));
        area.lineTo(static_cast<float>(x), y);
        x = width - static_cast<double>(i) - 1.0;
        area.lineTo(static_cast<float>(x), y);
    }
    area.lineTo(static_cast<float>(x), static_cast<float>(baseline));
    area.closeSubPath();
    g.setColour(juce::Colours::black);
    g.fillPath(area);
}

} // namespace korvat
