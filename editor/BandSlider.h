#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace korvat
{

// The band selector of the core plots: increment and decrement buttons with an editable text box
// of 60 x 20 pixels to their right, whole numbers from 0 to the last band.

void styleBandSlider(juce::Slider& slider);

// Range 0 to bandCount - 1. A core of one band (or none) has nothing to choose: the slider then
// keeps a range of 0 to 1, which JUCE needs to be non-empty, shows 0 and is disabled.
void setBandCount(juce::Slider& slider, int bandCount);

// The selected band, within 0 ... bandCount - 1 (0 without bands).
int selectedBand(const juce::Slider& slider, int bandCount);

} // namespace korvat
