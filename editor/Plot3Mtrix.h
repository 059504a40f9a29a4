#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "editor/PlotMtrix.h"
#include "engine/dsp/Matrix.h"
#include "engine/encoder/Quor.h"
#include "engine/parallel/LiveReference.h"

namespace korvat
{

// The array core's matrix of one frequency band (N_in rows by N_out columns), each row weighted by
// the band's noise weight of that input channel, as a heat map under a band selector. At 30 Hz it
// copies the selected band through the core's reference, under the core's mutex
// (Quor::copyWeightedBand), so a change of band shows at the next refresh.
//
// The plot keeps the reference, which follows the core that every start of the encoder builds:
// when the core is replaced by one of another shape the plot re-sizes itself, and while there is
// no core (the chain gone or not started) it says so instead of drawing a map.
//
// Threading: message thread only.
class Plot3Mtrix : public juce::Component, public juce::Timer
{
public:
    using Reference = std::shared_ptr<LiveReference<Quor>>;

    explicit Plot3Mtrix(Reference core);
    ~Plot3Mtrix() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    // The timer's body: copies the selected band's weighted matrix and repaints the map.
    void refresh();
    void timerCallback() override;

    bool hasCore() const { return corePresent; }
    const Matrix& getWeightedMatrix() const { return weightedMatrix; }
    PlotMtrix& getMap() { return plot; }
    juce::Slider& getBandSlider() { return bandSlider; }

private:
    Reference core;
    Matrix weightedMatrix;
    PlotMtrix plot;
    juce::Slider bandSlider;
    int bandCount = 0;
    bool corePresent = false;
};

} // namespace korvat
