/*
 * Shows one band of the array core's weighted matrix as a heat map under a band slider. The
 * constructor wires the slider to the map and starts a 30 Hz timer. Each refresh copies the
 * selected band while holding the core, then shows or hides both children through corePresent.
 * While there is no core, paint draws a message instead.
 */
#include "editor/Plot3Mtrix.h"

#include <algorithm>

#include "editor/BandSlider.h"
#include "editor/PlotDrawing.h"

namespace korvat
{

Plot3Mtrix::Plot3Mtrix(Reference reference)
    : core(std::move(reference)), plot(weightedMatrix.view())
{
    addAndMakeVisible(bandSlider);
    styleBandSlider(bandSlider);
    setBandCount(bandSlider, 0);
    bandSlider.onValueChange = [this]
    {
        plot.setView(weightedMatrix.view());
        plot.repaint();
    };
    bandSlider.onValueChange();
    // The map starts hidden; refresh shows it only once a core is present.
    addChildComponent(plot);
    resized();
    refresh();
    startTimerHz(30);
}

Plot3Mtrix::~Plot3Mtrix() = default;

void Plot3Mtrix::resized()
{
    // The slider's height is capped at the component's height, so the map's height is never
    // negative.
    const int sliderHeight = std::min(20, getHeight());
    bandSlider.setBounds(0, 0, getWidth(), sliderHeight);
    plot.setBounds(0, sliderHeight, getWidth(), getHeight() - sliderHeight);
}

void Plot3Mtrix::refresh()
{
    {
        // The hold lasts until the end of this block, so the core cannot be deleted during the
        // copy. A null reference yields an empty hold.
        const auto held = core != nullptr ? core->hold() : LiveReference<Quor>::Hold();
        corePresent = static_cast<bool>(held);
        if (held)
        {
            // A new core of another shape (another rate after a restart) re-sizes the map.
            if (held->bandCount != bandCount)
            {
                bandCount = held->bandCount;
                setBandCount(bandSlider, bandCount);
            }
            held->copyWeightedBand(selectedBand(bandSlider, bandCount), weightedMatrix);
            // The copy may replace the matrix's storage, so the map takes its view again.
            plot.setView(weightedMatrix.view());
        }
    }
    plot.setVisible(corePresent);
    bandSlider.setVisible(corePresent);
    plot.repaint();
    repaint();
}

void Plot3Mtrix::timerCallback()
{
    refresh();
}

void Plot3Mtrix::paint(juce::Graphics& g)
{
    if (!corePresent)
        drawPlotMessage(g, getLocalBounds(), "No array core");
}

} // namespace korvat
