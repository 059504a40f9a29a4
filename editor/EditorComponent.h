#pragma once

#include <memory>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "editor/VlkLookAndFeel.h"

namespace korvat
{

class ComponentWindow;
class QuorProcessor;

// The input selector. Its items are "DAW" (the host's input buses) and the connected array
// devices, listed anew each time the list opens, so a device plugged in meanwhile shows up.
// Message thread only.
class VlkMicComboBox : public juce::ComboBox
{
public:
    static constexpr int dawItemId = 1000;

    ~VlkMicComboBox() override;

    // Lists the items again and selects the processor's input, sending no change message:
    // the box only shows what the processor already holds. Does nothing unless the box sits
    // in an EditorComponent.
    void refresh();

    void showPopup() override;

    // The device names that the last refresh listed; item id i is deviceNames[i - 1].
    const std::vector<std::string>& getDeviceNames() const { return deviceNames; }

private:
    std::vector<std::string> deviceNames;
};

// The plug-in's window: logo, version, and the rows Input, Resolution (ambisonic order or
// the raw capsule signals) and Gain (output gain in dB). A choice the user makes goes to the
// processor's setter; the processor's own changes come back through orderChanged,
// inputChanged and gainChanged, which only update the controls and send nothing back.
//
// Threading: everything here runs on the message thread, the notifications included (the
// processor posts them there).
class EditorComponent : public juce::AudioProcessorEditor,
                        public juce::ComboBox::Listener,
                        public juce::Slider::Listener
{
public:
    static constexpr int rawOrderItemId = -1;
    static constexpr int editorWidth = 450;

    explicit EditorComponent(QuorProcessor& processor);
    ~EditorComponent() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

    void comboBoxChanged(juce::ComboBox* box) override;
    void sliderValueChanged(juce::Slider* slider) override;

    // Notifications from the processor, after it has changed the value.
    void orderChanged();
    void inputChanged();
    void gainChanged();

    // The gain slider's dB for a linear gain: 20 log10(gain), at least -100; -100 for a gain
    // of zero or below and for NaN.
    static float gainToDecibels(float gain);
    // The linear gain for a slider value in dB: 10^(dB / 20) above -100 dB, else 0.
    static float decibelsToGain(float decibels);

    QuorProcessor& getProcessor() const { return processor; }

private:
    // Height of the top strip: the logo drawn at twice its natural size.
    int logoHeight() const;

    VlkMicComboBox inputBox;
    juce::ComboBox orderBox;
    juce::Slider gainSlider;
    juce::Label resolutionLabel;
    juce::Label inputLabel;
    juce::Label gainLabel;
    VlkLookAndFeel lookAndFeel;
    std::unique_ptr<juce::Drawable> logo;
    juce::Label titleLabel;
    juce::Label versionLabel;
    QuorProcessor& processor;

    // The diagnostic plot windows, each owned through its slot; null while closed.
    ComponentWindow* syncWindow = nullptr;
    ComponentWindow* bufferWindow = nullptr;
    ComponentWindow* distWindow = nullptr;
    ComponentWindow* matrixWindow = nullptr;
    ComponentWindow* irMagWindow = nullptr;
    ComponentWindow* cpuWindow = nullptr;
};

} // namespace korvat
