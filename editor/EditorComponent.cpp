#include "editor/EditorComponent.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "editor/BinaryData.h"
#include "plugin/AudioDevice.h"
#include "plugin/QuorProcessor.h"

namespace korvat
{

namespace
{

// Capsule count of the array: the channels that "DAW" input and "raw" output need.
constexpr int capsuleChannels = 84;
constexpr int highestOrder = 5;
constexpr float silenceDecibels = -100.0f;

const char* const orderItemTexts[highestOrder] = {"1st order", "2nd order", "3rd order",
                                                  "4th order", "5th order"};
const char* const tooNarrow = " (bus too narrow)";

constexpr int margin = 10;
constexpr int rowHeight = 30;
constexpr int labelColumnWidth = 100;
constexpr int titleWidth = 250;
// The logo's natural height is 24.506 px; without a logo the strip keeps its place.
constexpr int logoFallbackHeight = 49;

// Adds an item that needs `needed` channels of a bus that has `available`: plain when it
// fits, else marked and disabled.
void addSizedItem(juce::ComboBox& box, const juce::String& text, int id, int needed, int available)
{
    if (needed <= available)
    {
        box.addItem(text, id);
        return;
    }
    box.addItem(text + tooNarrow, id);
    box.setItemEnabled(id, false);
}

} // namespace

VlkMicComboBox::~VlkMicComboBox() = default;

void VlkMicComboBox::refresh()
{
    auto* editor = dynamic_cast<EditorComponent*>(getParentComponent());
    if (editor == nullptr)
        return;
    auto& processor = editor->getProcessor();

    setTextWhenNothingSelected("none");
    clear(juce::dontSendNotification);

    // The host's buses are offered only when they can carry every capsule: with fewer
    // channels the processor would turn "DAW" into "none", so the item is shown disabled.
    const int ins = processor.getTotalNumInputChannels();
    if (ins > 0)
        addSizedItem(*this, "DAW", dawItemId, capsuleChannels, ins);

    deviceNames = findArrayDevices();
    for (std::size_t i = 0; i < deviceNames.size(); ++i)
        addItem(juce::String::fromUTF8(deviceNames[i].c_str()), static_cast<int>(i) + 1);

    const std::string input = processor.getInput();
    if (input == "DAW")
    {
        setSelectedId(dawItemId, juce::dontSendNotification);
        return;
    }
    if (input == "none")
    {
        setSelectedId(0, juce::dontSendNotification);
        return;
    }
    const auto device = std::find(deviceNames.begin(), deviceNames.end(), input);
    if (device != deviceNames.end())
        setSelectedId(static_cast<int>(device - deviceNames.begin()) + 1,
                      juce::dontSendNotification);
    else
        // A stored device that is not connected stays visible, and stays the input.
        setText(juce::String::fromUTF8(input.c_str()), juce::dontSendNotification);
}

void VlkMicComboBox::showPopup()
{
    refresh();
    juce::ComboBox::showPopup();
}

EditorComponent::EditorComponent(QuorProcessor& processorToEdit)
    : juce::AudioProcessorEditor(processorToEdit), processor(processorToEdit)
{
    setLookAndFeel(&lookAndFeel);

    resolutionLabel.setText("Resolution", juce::dontSendNotification);
    resolutionLabel.attachToComponent(&orderBox, true);
    addAndMakeVisible(resolutionLabel);
    inputLabel.setText("Input", juce::dontSendNotification);
    inputLabel.attachToComponent(&inputBox, true);
    addAndMakeVisible(inputLabel);

    inputBox.setJustificationType(juce::Justification::centred);
    addAndMakeVisible(inputBox);
    inputBox.addListener(this);

    // Order n needs (n + 1)^2 output channels, the raw capsule signals 84.
    const int outs = processor.getTotalNumOutputChannels();
    for (int order = 1; order <= highestOrder; ++order)
        addSizedItem(orderBox, orderItemTexts[order - 1], order, (order + 1) * (order + 1), outs);
    addSizedItem(orderBox, "raw", rawOrderItemId, capsuleChannels, outs);
    orderBox.setJustificationType(juce::Justification::centred);
    addAndMakeVisible(orderBox);
    orderBox.addListener(this);

    gainLabel.setText("Gain", juce::dontSendNotification);
    gainLabel.attachToComponent(&gainSlider, true);
    addAndMakeVisible(gainLabel);

    gainSlider.setRange(-30.0, 50.0, 0.1);
    gainSlider.setSliderStyle(juce::Slider::LinearHorizontal);
    gainSlider.setTextBoxStyle(juce::Slider::TextBoxRight, false, 60, 20);
    gainSlider.setDoubleClickReturnValue(true, 0.0, juce::ModifierKeys::altModifier);
    addAndMakeVisible(gainSlider);
    gainSlider.addListener(this);

    // The controls show the processor's values without echoing them back: the slider's
    // range and step would otherwise turn a gain it cannot show into one it can.
    orderChanged();
    inputBox.refresh();
    gainChanged();

    logo = juce::Drawable::createFromImageData(BinaryData::logo_svg,
                                               static_cast<std::size_t>(BinaryData::logo_svgSize));
    if (logo != nullptr)
        addAndMakeVisible(*logo);

    versionLabel.setText("1.0.2", juce::dontSendNotification);
    versionLabel.setJustificationType(juce::Justification::centredRight);
    addAndMakeVisible(versionLabel);

    titleLabel.setFont(juce::Font(18.0f));
    titleLabel.setJustificationType(juce::Justification::centredLeft);
    addAndMakeVisible(titleLabel);

    // The logo strip and the three rows, each below a gap, inside the margin.
    setSize(editorWidth, margin + logoHeight() + 3 * (margin + rowHeight) + margin);
}

EditorComponent::~EditorComponent()
{
    setLookAndFeel(nullptr);
}

int EditorComponent::logoHeight() const
{
    if (logo == nullptr)
        return logoFallbackHeight;
    return static_cast<int>(std::ceil(2.0f * logo->getDrawableBounds().getHeight()));
}

void EditorComponent::paint(juce::Graphics& g)
{
    g.fillAll(getLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId));
}

void EditorComponent::resized()
{
    auto area = getLocalBounds().reduced(margin);

    auto strip = area.removeFromTop(std::min(logoHeight(), area.getHeight()));
    const int labelWidth = std::min(area.getWidth(), labelColumnWidth);
    const auto logoArea = strip.removeFromLeft(labelWidth);
    if (logo != nullptr)
    {
        // The logo is drawn at twice its natural size from the strip's corner; the
        // transform is taken about the component's position, so it follows the bounds.
        logo->setBounds(logoArea);
        logo->setDrawableTransform(juce::AffineTransform::scale(2.0f));
    }
    titleLabel.setBounds(strip.removeFromLeft(std::min(strip.getWidth(), titleWidth)));
    versionLabel.setBounds(strip);

    const struct
    {
        juce::Label& label;
        juce::Component& control;
    } rows[] = {{inputLabel, inputBox}, {resolutionLabel, orderBox}, {gainLabel, gainSlider}};
    for (const auto& row : rows)
    {
        area.removeFromTop(std::min(margin, area.getHeight()));
        auto line = area.removeFromTop(std::min(rowHeight, area.getHeight()));
        // Attached on the left, each label then moves next to its control, as wide as its
        // text.
        row.label.setBounds(line.removeFromLeft(labelWidth));
        row.control.setBounds(line);
    }
}

void EditorComponent::comboBoxChanged(juce::ComboBox* box)
{
    if (box == &orderBox)
    {
        const int id = orderBox.getSelectedId();
        if (id != 0)
            processor.setOrder(id);
    }
    else if (box == &inputBox)
    {
        // The shown text is the device name for a device item, the stored name of a device
        // that is not connected, and empty when nothing is selected (the processor takes the
        // empty name as "none").
        if (inputBox.getSelectedId() == VlkMicComboBox::dawItemId)
            processor.setInput("DAW");
        else
            processor.setInput(inputBox.getText().toStdString());
    }
}

void EditorComponent::sliderValueChanged(juce::Slider* slider)
{
    if (slider == &gainSlider)
        processor.setGain(decibelsToGain(static_cast<float>(gainSlider.getValue())));
}

void EditorComponent::orderChanged()
{
    orderBox.setSelectedId(processor.getOrder(), juce::dontSendNotification);
}

void EditorComponent::inputChanged()
{
    inputBox.refresh();
}

void EditorComponent::gainChanged()
{
    gainSlider.setValue(gainToDecibels(processor.getGain()), juce::dontSendNotification);
}

float EditorComponent::gainToDecibels(float gain)
{
    if (!(gain > 0.0f))
        return silenceDecibels;
    return std::max(20.0f * std::log10(gain), silenceDecibels);
}

float EditorComponent::decibelsToGain(float decibels)
{
    if (!(decibels > silenceDecibels))
        return 0.0f;
    return std::pow(10.0f, 0.05f * decibels);
}

} // namespace korvat
