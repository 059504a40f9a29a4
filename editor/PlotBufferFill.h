#pragma once

#include "editor/TrackerPlot.h"

namespace korvat
{

// The history of the device buffer's fill level, one pixel per tick with the newest at the right
// edge: a black area over a baseline 10 pixels above the bottom, a full ring reaching half the
// plot's height above the baseline.
class PlotBufferFill : public TrackerPlot
{
public:
    explicit PlotBufferFill(Reference tracker);
    ~PlotBufferFill() override;

    void paint(juce::Graphics& g) override;
};

} // namespace korvat
