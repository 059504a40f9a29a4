#pragma once

#include "editor/TrackerPlot.h"

namespace korvat
{

// The delay samples (black) and the tracker's three delay quantiles (blue) of each tick over about
// the last two seconds, relative to the latest target delay, which lies on the 0 ms tick at
// mid-height; 25 x height pixels per second vertically, so +-20 ms span the height. With a margin
// of 10 ms or more the window moves down by its whole tens of milliseconds (scaleShiftMs), where
// the delays then lie, and the scale with it.
class PlotDist : public TrackerPlot
{
public:
    explicit PlotDist(Reference tracker);
    ~PlotDist() override;

    void paint(juce::Graphics& g) override;
};

} // namespace korvat
