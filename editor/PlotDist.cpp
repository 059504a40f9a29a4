#include "editor/PlotDist.h"

#include <algorithm>
#include <cstdint>

#include "editor/PlotDrawing.h"

namespace korvat
{

PlotDist::PlotDist(Reference tracker) : TrackerPlot(std::move(tracker)) {}

PlotDist::~PlotDist() = default;

void PlotDist::paint(juce::Graphics& g)
{
    const int width = getWidth();
    const int height = getHeight();
    const int half = width / 2;
    const TrackerHistory& h = snapshot;
    const double scale = 25.0 * height; // pixels per second
    const int middle = height / 2;
    // Mid-height is the latest target, or as many whole tens of milliseconds below it as the
    // margin holds, where the delays of a chain with a large margin lie.
    const int shift = scaleShiftMs(h.margin);
    const auto y = [&](double v) { return middle - (v + shift / 1000.0) * scale; };

    g.fillAll(juce::Colours::white);
    if (!hasTracker())
    {
        drawNoTracker(g);
        return;
    }

    // Nothing is drawn before the first target exists; each ring is read at its own count.
    const int perTick = std::max(h.quantilesPerTick, 1);
    const int64_t count = std::min(
        {static_cast<int64_t>(h.targets.size()), delayCount(h), h.quantileWrites / perTick});
    juce::Path delays;
    juce::Path quantiles;
    if (count > 0 && h.targetWrites > 0 && !h.quantiles.empty())
    {
        const double latest = newest(h.targets, h.targetWrites, 0);
        const auto delayWrites = static_cast<int64_t>(h.delayWrites);
        const auto size = static_cast<int64_t>(h.quantiles.size());
        for (int64_t i = 0; i < count; ++i)
        {
            const double x = width - static_cast<double>(i) * h.tickPeriod * half;
            addPoint(delays, x, y(newest(h.delays, delayWrites, i) - latest), width, height);
            for (int j = 0; j < h.quantilesPerTick; ++j)
            {
                const int64_t at = h.quantileWrites - (i + 1) * perTick + j;
                addPoint(quantiles, x, y(h.quantiles[static_cast<size_t>(at % size)] - latest),
                         width, height);
            }
        }
    }
    g.setColour(juce::Colour(0xff0000ff));
    g.fillPath(quantiles);
    g.setColour(juce::Colours::black);
    g.fillPath(delays);

    drawDelayScale(g, -20 - shift, 19 - shift, y);
}

} // namespace korvat
