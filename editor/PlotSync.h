#pragma once

#include "editor/TrackerPlot.h"

namespace korvat
{

// How the device's delivery keeps time with the host, tick by tick over about the last two seconds
// (time runs from right to left, half the width per second): black, each tick's measured delay
// relative to that tick's target delay; red, how far each tick's target lies from the latest one.
// The margin is the light grey band above mid-height, which is where a delay sample of exactly the
// target lies; 50 x height pixels per second vertically, so 20 ms span the height. The scale reads
// delay minus target: 0 ms at the band's top edge, its ticks from -10 to 9 ms, moved by the
// margin's whole tens of milliseconds (scaleShiftMs) so that they stay beside the delays. The red
// series moves with the ticks: the latest target lies on the tick labelled minus that shift (the
// 0 ms tick for margins under 10 ms), and the older targets above or below it by their distance.
class PlotSync : public TrackerPlot
{
public:
    explicit PlotSync(Reference tracker);
    ~PlotSync() override;

    void paint(juce::Graphics& g) override;
};

} // namespace korvat
