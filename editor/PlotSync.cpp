#include "editor/PlotSync.h"

#include <algorithm>
#include <cstdint>

#include "editor/PlotDrawing.h"

namespace korvat
{

PlotSync::PlotSync(Reference tracker) : TrackerPlot(std::move(tracker)) {}

PlotSync::~PlotSync() = default;

void PlotSync::paint(juce::Graphics& g)
{
    const int width = getWidth();
    const int height = getHeight();
    const int half = width / 2;
    const TrackerHistory& h = snapshot;
    const double margin = h.margin;
    const double scale = 50.0 * height; // pixels per second
    const int middle = height / 2;
    const auto y = [&](double v) { return middle - (v + margin) * scale; };

    g.fillAll(juce::Colours::white);
    if (!hasTracker())
    {
        drawNoTracker(g);
        return;
    }

    // The margin band, from the 0 ms tick down to mid-height; a 1-pixel line when there is none.
    const double bandTop = std::clamp(y(0.0), -1.0, height + 1.0);
    const double bandBottom = margin == 0.0 ? middle + 1.0 : middle;
    g.setColour(juce::Colour(0xffd3d3d3));
    g.fillRect(juce::Rectangle<double>::leftTopRightBottom(0.0, std::min(bandTop, bandBottom),
                                                           width, std::max(bandTop, bandBottom))
                   .toFloat());

    // Each ring is read at its own count, so every point pairs a tick's delay with that tick's
    // target even when the tick count has run ahead of them (ticks before the first block) or a
    // ring lags the other in this copy.
    const int64_t count =
        std::min({static_cast<int64_t>(h.targets.size()), delayCount(h), h.targetWrites});
    // The targets' moves are drawn on the scale as its ticks are moved: the latest target on the
    // tick labelled -shift ms (the 0 ms tick for margins under 10 ms), where they stay in sight
    // whatever the margin.
    const int shift = scaleShiftMs(margin);
    const double targetShift = shift / 1000.0;
    juce::Path delays;
    juce::Path targets;
    if (count > 0)
    {
        const double latest = newest(h.targets, h.targetWrites, 0);
        const auto delayWrites = static_cast<int64_t>(h.delayWrites);
        for (int64_t i = 0; i < count; ++i)
        {
            const double x = width - static_cast<double>(i) * h.tickPeriod * half;
            const double target = newest(h.targets, h.targetWrites, i);
            addPoint(delays, x, y(newest(h.delays, delayWrites, i) - target), width, height);
            addPoint(targets, x, y(latest - target - targetShift), width, height);
        }
    }
    g.setColour(juce::Colours::black);
    g.fillPath(delays);
    g.setColour(juce::Colours::red);
    g.fillPath(targets);

    drawDelayScale(g, -10 - shift, 9 - shift, y);
}

} // namespace korvat
