#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "engine/dsp/ArrayView.h"

namespace korvat
{

// A heat map of a rank-2 float array: one cell per element, row 0 at the top, coloured by
// colourFor, with a black grid between the cells. The array is not owned and must stay valid
// (and not be resized) while the map may paint; setView points it at another.
//
// Threading: message thread only.
class PlotMtrix : public juce::Component
{
public:
    explicit PlotMtrix(const ArrayView<2>& view);
    ~PlotMtrix() override;

    void paint(juce::Graphics& g) override;

    // A seven-stop map from dark blue (0 and below, and NaN) over cyan and green to yellow (1 and
    // above), linear between the stops.
    virtual juce::Colour colourFor(float value);

    // Shows another array; repaints.
    void setView(const ArrayView<2>& view);
    const ArrayView<2>& getView() const { return view; }

private:
    ArrayView<2> view;
};

} // namespace korvat
