#pragma once

#include <filesystem>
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
// A hidden diagnostic menu (alt + right-click on the logo) opens live plot windows of the running
// chain (each window in a slot of its own), drops a block of the array device's input or one
// tick of its output, or saves the processing graph as Graphviz text to the file "graph" in the
// system's temporary folder (graphFile).
//
// Threading: everything here runs on the message thread, the notifications included (the
// processor posts them there, refreshPlots among them).
class EditorComponent : public juce::AudioProcessorEditor,
                        public juce::ComboBox::Listener,
                        public juce::Slider::Listener
{
public:
    static constexpr int rawOrderItemId = -1;
    static constexpr int editorWidth = 450;

    explicit EditorComponent(QuorProcessor& processor);
    ~EditorComponent() override;

    void mouseDown(const juce::MouseEvent& event) override;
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

    // The diagnostic menu's items.
    enum DebugMenuItem
    {
        plotSyncItem = 1,
        plotBufferItem,
        plotDistItem,
        plotMatrixItem,
        plotIRmagItem,
        plotCPUItem,
        dropInputItem,
        dropOutputItem,
        saveGraphItem
    };

    // Whether a mouse-down opens the diagnostic menu: alt with the right button, a single
    // click, on the logo (right and bottom edges excluded).
    bool isDebugMenuGesture(const juce::MouseEvent& event) const;
    // The diagnostic menu's nine items, in id order.
    static juce::PopupMenu createDebugMenu();
    // Shows the diagnostic menu at the logo, without waiting for the choice; the choice goes to
    // handleDebugMenuResult if the editor still exists by then. The position is not used.
    void showDebugMenu(juce::Point<int> position);
    // Carries out a menu item (0: the menu was dismissed; nothing happens for 0 or an unknown id).
    void handleDebugMenuResult(int result);
    // Gives every open plot window a new plot of the processor's current chain: the tracker
    // plots only for a chain with a device buffer tracker, the core plots only for one with an
    // array core (else the window stays open, empty), the CPU plot always.
    void refreshPlots();
    // Where "Save graph" writes: "graph" in the system's temporary folder ($TMPDIR, else /tmp).
    // Throws std::filesystem::filesystem_error when there is no such folder.
    static std::filesystem::path graphFile();

    // The window of a plot item (plotSyncItem to plotCPUItem), null while closed; null for any
    // other id.
    ComponentWindow* plotWindow(int item) const;

private:
    // The slot of a plot item's window.
    ComponentWindow** windowSlot(int item);
    // The processor's graph as Graphviz text, to graphFile(), replacing what was there; a
    // failure writes nothing there and is reported on the standard error stream only.
    void saveGraph();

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
