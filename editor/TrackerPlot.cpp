/*
 * Implements the shared refresh cycle of the tracker plots and the small helpers their paint
 * methods use. Each timer tick takes a hold on the tracker through the reference, copies its
 * history (or clears the copy) and repaints.
 */
#include "editor/TrackerPlot.h"

#include <algorithm>
#include <cmath>

#include "editor/PlotDrawing.h"

namespace korvat
{

TrackerPlot::TrackerPlot(Reference reference) : tracker(std::move(reference))
{
    refresh();
    startTimerHz(60);
}

TrackerPlot::~TrackerPlot() = default;

void TrackerPlot::refresh()
{
    // A null reference and a tracker that is gone both give an empty hold, so the plot falls back
    // to an all-zero history.
    const auto held = tracker != nullptr ? tracker->hold() : LiveReference<BufferTracker>::Hold();
    trackerPresent = static_cast<bool>(held);
    if (held)
        held->copyHistory(snapshot);
    else
        snapshot = TrackerHistory();
    repaint();
}

void TrackerPlot::timerCallback()
{
    refresh();
}

int TrackerPlot::scaleShiftMs(double margin)
{
    // Margins are in seconds, so 0.064 gives 6.4, truncated to 6, so 60 ms, while 0.009 gives 0. A
    // non-finite margin gives 0, and the clamp keeps the int cast in range.
    const double tens = std::trunc(margin * 100.0);
    return std::isfinite(tens) ? 10 * static_cast<int>(std::clamp(tens, -1e6, 1e6)) : 0;
}

int64_t TrackerPlot::delayCount(const TrackerHistory& h)
{
    if (h.delayWrites < h.delayReads || h.delays.empty())
        return 0;
    return static_cast<int64_t>(
        std::min<uint64_t>(h.delayWrites - h.delayReads, static_cast<uint64_t>(h.delays.size())));
}

void TrackerPlot::drawEnds(juce::Graphics& g)
{
    const int width = getWidth();
    g.setColour(juce::Colour(0xff8b0000));
    g.drawSingleLineText("Input", width, getHeight(), juce::Justification::right);
    g.setColour(juce::Colour(0xff00008b));
    g.drawSingleLineText("Output", width, 10, juce::Justification::right);
}

void TrackerPlot::drawNoTracker(juce::Graphics& g)
{
    drawPlotMessage(g, getLocalBounds(), "No device buffer");
}

} // namespace korvat
