#pragma once

#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "engine/dsp/Fft.h"
#include "engine/encoder/Quor.h"
#include "engine/parallel/LiveReference.h"

namespace korvat
{

// How long the array core's band matrices ring: the magnitude envelope of the impulse responses
// that the matrices of every band below the selected one imply, over the core's transform length,
// scaled to the plot's height (a dark grey area on white). Every bin below the selected band's
// first bin carries its band's weighted matrix (row j scaled by the band's noise weight of input
// channel j, rows from the band's usable channel count on, and output channels 0 to 3, left out);
// the envelope at time t is the root of the summed squares of all N_in x N_out responses at t.
// With band 0 selected no bin qualifies and nothing is drawn.
//
// At 30 Hz, and when the band changes, the plot copies the core's matrices through the core's
// reference, under the core's mutex (Quor::copyMatrices). It keeps the reference, which follows
// the core of every start of the encoder; while there is no core, or when the core's range is too
// short for a transform (fewer than 17 bins), it says so instead.
//
// Threading: message thread only.
class PlotIRmag : public juce::Component, public juce::Timer
{
public:
    using Reference = std::shared_ptr<LiveReference<Quor>>;

    // The shortest transform the plot draws: Fft's smallest size.
    static constexpr int shortestTransform = 32;

    explicit PlotIRmag(Reference core);
    ~PlotIRmag() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    // The timer's body: copies the core's matrices and repaints.
    void refresh();
    void timerCallback() override;

    // The smallest power of two not below 2 bins - 2 (1 when that is 1 or less).
    static int transformSize(int bins);

    // The envelope for the bins below `band` from the last copy: transformLength() values, all 0
    // for band 0; empty while nothing can be drawn (no core, or too short a transform).
    std::vector<double> envelope(int band) const;

    bool hasCore() const { return corePresent; }
    int transformLength() const { return n; }
    juce::Slider& getBandSlider() { return bandSlider; }

private:
    // Takes the shape of a core other than the last one's: bins, bands and the responses of the
    // bands. Under the core's reference.
    void adoptShape(const Quor& core);

    Fft fft;
    Reference core;
    QuorMatrices snapshot;
    juce::Slider bandSlider;
    bool corePresent = false;

    // Fixed for the life of a core.
    std::vector<int> band;
    std::vector<int> bandStart;
    int bandCount = 0;
    int n = 0;
    // bandCount x n: the unscaled inverse transform of each band's indicator spectrum (1 on the
    // band's bins, 0 elsewhere). A response whose spectrum is constant over each band is the sum
    // of these weighted by its band values, so the envelope needs only one transform per band.
    std::vector<float> bandResponses;
};

} // namespace korvat
