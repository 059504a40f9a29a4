#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "engine/parallel/LiveReference.h"
#include "engine/tracking/BufferTracker.h"

namespace korvat
{

// Base of the three live plots of a device buffer tracker (PlotSync, PlotBufferFill, PlotDist):
// at 60 Hz it copies the tracker's history (BufferTracker::copyHistory) through the tracker's
// reference, then repaints; paint draws from that copy alone. The plot keeps the reference, never
// the tracker: once the tracker is gone (its chain rebuilt or deleted, on any thread) the
// reference holds nothing and the plot shows that there is no tracker, until it is replaced by a
// plot of the new chain. The plots never write to the tracker.
//
// Threading: message thread only (construction, the timer, paint). The copy only loads the
// tracker's atomics, so the tracker's producer and consumer never wait for a plot.
class TrackerPlot : public juce::Component, public juce::Timer
{
public:
    using Reference = std::shared_ptr<LiveReference<BufferTracker>>;

    ~TrackerPlot() override;

    // The timer's body: copies the tracker's history (or notes that the tracker is gone) and
    // repaints.
    void refresh();
    void timerCallback() override;

    // The copy that paint draws; all counts 0 while there is no tracker.
    const TrackerHistory& history() const { return snapshot; }
    bool hasTracker() const { return trackerPresent; }

protected:
    // Takes a first copy and starts the timer at 60 Hz; a null reference is a plot of nothing.
    explicit TrackerPlot(Reference tracker);

    // The delay scale of PlotSync and PlotDist, in black with a font 10 pixels high: for every
    // millisecond k from firstMs to lastMs a tick at x = 0 to 4 at y(k), or to 8 with the label
    // "k ms" (baseline at y truncated, from x = 10) when k is a multiple of 10; then "Input" in
    // dark red at the bottom right and "Output" in dark blue at the top right.
    template <typename ToY> void drawDelayScale(juce::Graphics& g, int firstMs, int lastMs, ToY y)
    {
        juce::Path ticks;
        g.setColour(juce::Colours::black);
        g.setFont(g.getCurrentFont().withHeight(10.0f));
        for (int k = firstMs; k <= lastMs; ++k)
        {
            const float at = static_cast<float>(y(k / 1000.0));
            const bool labelled = k % 10 == 0;
            ticks.startNewSubPath(0.0f, at);
            ticks.lineTo(labelled ? 8.0f : 4.0f, at);
            if (labelled)
                g.drawSingleLineText(juce::String(k) + " ms", 10, static_cast<int>(at));
        }
        g.strokePath(ticks, juce::PathStrokeType(1.0f));
        drawEnds(g);
    }

    // The whole tens of milliseconds in the margin (0 for margins under 10 ms), by which the delay
    // plots move their scale (PlotSync) or their window and scale (PlotDist), so that a chain
    // buffering a large margin (the pre-buffered device chain's 64 ms) still shows its delays on
    // a scale that reads their true values; for the smaller margins of the other chains it is 0
    // and the plots are drawn exactly as without it.
    static int scaleShiftMs(double margin);

    // The number of values in the copied delay window (0 when its counts are inconsistent, as
    // after a reset caught between the two loads).
    static int64_t delayCount(const TrackerHistory& h);
    // The i-th newest value of a ring whose running write count is `writes` (i < writes).
    template <typename T> static T newest(const std::vector<T>& ring, int64_t writes, int64_t i)
    {
        return ring[static_cast<size_t>((writes - 1 - i) % static_cast<int64_t>(ring.size()))];
    }

    // "No device buffer" centred (the plots draw nothing else without a tracker).
    void drawNoTracker(juce::Graphics& g);

    TrackerHistory snapshot;

private:
    void drawEnds(juce::Graphics& g);

    Reference tracker;
    bool trackerPresent = false;
};

} // namespace korvat
