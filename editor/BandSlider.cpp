/*
 * Sets up the core plots' band selector and keeps its range and reading within the core's bands;
 * selectedBand clamps again, so a value left over from an earlier, larger band count stays valid.
 */
#include "editor/BandSlider.h"

#include <algorithm>
#include <cmath>

namespace korvat
{

void styleBandSlider(juce::Slider& slider)
{
    slider.setSliderStyle(juce::Slider::IncDecButtons);
    slider.setTextBoxStyle(juce::Slider::TextBoxRight, false, 60, 20);
}

void setBandCount(juce::Slider& slider, int bandCount)
{
    if (bandCount > 1)
    {
        slider.setRange(0.0, bandCount - 1.0, 1.0);
        slider.setEnabled(true);
        return;
    }
    slider.setRange(0.0, 1.0, 1.0);
    slider.setValue(0.0, juce::dontSendNotification);
    slider.setEnabled(false);
}

int selectedBand(const juce::Slider& slider, int bandCount)
{
    const double value = slider.getValue();
    // A non-finite value reads as band 0.
    const int band = std::isfinite(value) ? static_cast<int>(value) : 0;
    // With no bands the upper bound is 0, so a value of 1 from the disabled range reads as 0.
    return std::clamp(band, 0, std::max(bandCount - 1, 0));
}

} // namespace korvat
