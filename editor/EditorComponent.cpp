#include "editor/EditorComponent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "editor/BinaryData.h"
#include "editor/ComponentWindow.h"
#include "editor/Plot3Mtrix.h"
#include "editor/PlotBufferFill.h"
#include "editor/PlotCPU.h"
#include "editor/PlotDist.h"
#include "editor/PlotIRmag.h"
#include "editor/PlotSync.h"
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

// The plots' size in their windows.
constexpr int plotSize = 500;

// The diagnostic menu: item id, item text and, for the plot items, the window's title.
struct DebugMenuEntry
{
    int id;
    const char* text;
    const char* windowTitle;
};

// In id order, from 1.
const DebugMenuEntry debugMenu[] = {
    {EditorComponent::plotSyncItem, "Plot sync", "Sync"},
    {EditorComponent::plotBufferItem, "Plot buffer", "Buffer"},
    {EditorComponent::plotDistItem, "Plot dist", "Dist"},
    {EditorComponent::plotMatrixItem, "Plot mtx", "Matrix"},
    {EditorComponent::plotIRmagItem, "Plot IRmag", "IR mag"},
    {EditorComponent::plotCPUItem, "Plot CPU", "CPU"},
    {EditorComponent::dropInputItem, "Drop input", nullptr},
    {EditorComponent::dropOutputItem, "Drop output", nullptr},
    {EditorComponent::saveGraphItem, "Save graph", nullptr},
};

bool isPlotItem(int item)
{
    return item >= EditorComponent::plotSyncItem && item <= EditorComponent::plotCPUItem;
}

// Owner read and write only: the graph lies in a temporary folder that other users share.
constexpr mode_t graphFileMode = S_IRUSR | S_IWUSR;

bool writeAll(int file, const std::string& text)
{
    const char* at = text.data();
    std::size_t left = text.size();
    while (left > 0)
    {
        const ssize_t written = ::write(file, at, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        at += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

// Writes text to a new file beside target and renames it over target, so that the file holds
// exactly this text afterwards (never appended to an earlier one) or, on failure, is left as it
// was. The new file is created exclusively, with graphFileMode: a name planted in a shared
// temporary folder (a link to another file) is never written through, nobody else can open the
// file between its creation and the rename, and the rename replaces a link at target rather than
// following it. Returns what failed, or an empty string.
std::string replaceFileContents(const std::filesystem::path& target, const std::string& text)
{
    std::random_device entropy;
    std::filesystem::path temporary;
    int file = -1;
    for (int attempt = 0; attempt < 16 && file < 0; ++attempt)
    {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(entropy()));
        temporary = target;
        temporary += suffix;
        // O_EXCL: fails if anything exists under the name, a link included.
        file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      graphFileMode);
        if (file < 0 && errno != EEXIST)
            break;
    }
    if (file < 0)
        return "cannot create " + temporary.string() + ": " + std::strerror(errno);
    const bool written = writeAll(file, text);
    const bool closed = ::close(file) == 0;
    std::error_code error;
    if (!written || !closed)
    {
        std::filesystem::remove(temporary, error);
        return "cannot write " + temporary.string();
    }
    std::filesystem::rename(temporary, target, error);
    if (error)
    {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return "cannot replace " + target.string() + ": " + error.message();
    }
    return {};
}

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
    for (const auto& entry : debugMenu)
        if (isPlotItem(entry.id))
            delete std::exchange(*windowSlot(entry.id), nullptr);
}

bool EditorComponent::isDebugMenuGesture(const juce::MouseEvent& event) const
{
    const auto& mods = event.mods;
    return mods.isAltDown() && mods.isRightButtonDown() && event.getNumberOfClicks() == 1 &&
           logo != nullptr &&
           logo->getBounds().contains(getLocalPoint(event.eventComponent, event.getPosition()));
}

void EditorComponent::mouseDown(const juce::MouseEvent& event)
{
    if (isDebugMenuGesture(event))
        showDebugMenu(event.getPosition());
}

juce::PopupMenu EditorComponent::createDebugMenu()
{
    juce::PopupMenu menu;
    for (const auto& entry : debugMenu)
        menu.addItem(entry.id, entry.text);
    return menu;
}

void EditorComponent::showDebugMenu(juce::Point<int>)
{
    juce::PopupMenu menu = createDebugMenu();
    // The menu may outlive the editor (a host closes it meanwhile): the choice then goes nowhere.
    menu.showMenuAsync(juce::PopupMenu::Options().withTargetComponent(logo.get()),
                       [editor = juce::Component::SafePointer<EditorComponent>(this)](int result)
                       {
                           if (editor != nullptr)
                               editor->handleDebugMenuResult(result);
                       });
}

void EditorComponent::handleDebugMenuResult(int result)
{
    if (isPlotItem(result))
    {
        // The window takes its slot, deleting the window that was there.
        new ComponentWindow(windowSlot(result), debugMenu[result - 1].windowTitle);
        refreshPlots();
        return;
    }
    if (result == dropInputItem || result == dropOutputItem)
    {
        // Only a device chain has a tracker; the hold keeps it from being deleted by a rebuild
        // on another thread meanwhile. The tracker's audio-side threads take the counts one at a
        // time (atomically), so no drop is lost or doubled.
        if (const auto reference = processor.trackerReference())
            if (const auto tracker = reference->hold())
                (result == dropInputItem ? tracker->pendingInputDrops
                                         : tracker->pendingOutputDrops)
                    .fetch_add(1);
        return;
    }
    if (result == saveGraphItem)
        saveGraph();
}

void EditorComponent::refreshPlots()
{
    // References, not the objects: a rebuild on another thread may delete the tracker or the
    // core at any time, after which the plots show that there is none until the refresh that
    // the rebuild posts gives them the new chain's.
    const auto tracker = processor.trackerReference();
    const auto core = processor.coreReference();
    const auto show = [](ComponentWindow* window, std::unique_ptr<juce::Component> plot)
    {
        if (window == nullptr)
            return;
        if (plot != nullptr)
            plot->setSize(plotSize, plotSize);
        window->setContentOwned(plot.release(), true);
    };
    if (syncWindow != nullptr)
        show(syncWindow, tracker != nullptr ? std::make_unique<PlotSync>(tracker) : nullptr);
    if (bufferWindow != nullptr)
        show(bufferWindow, tracker != nullptr ? std::make_unique<PlotBufferFill>(tracker) : nullptr);
    if (distWindow != nullptr)
        show(distWindow, tracker != nullptr ? std::make_unique<PlotDist>(tracker) : nullptr);
    if (matrixWindow != nullptr)
        show(matrixWindow, core != nullptr ? std::make_unique<Plot3Mtrix>(core) : nullptr);
    if (irMagWindow != nullptr)
        show(irMagWindow, core != nullptr ? std::make_unique<PlotIRmag>(core) : nullptr);
    if (cpuWindow != nullptr)
        show(cpuWindow,
             std::make_unique<PlotCPU>(processor.getPool(), processor.hostBlockSeconds()));
}

std::filesystem::path EditorComponent::graphFile()
{
    return std::filesystem::temp_directory_path() / "graph";
}

ComponentWindow* EditorComponent::plotWindow(int item) const
{
    ComponentWindow* const windows[] = {syncWindow,   bufferWindow, distWindow,
                                        matrixWindow, irMagWindow,  cpuWindow};
    return isPlotItem(item) ? windows[item - plotSyncItem] : nullptr;
}

ComponentWindow** EditorComponent::windowSlot(int item)
{
    ComponentWindow** const slots[] = {&syncWindow,   &bufferWindow, &distWindow,
                                       &matrixWindow, &irMagWindow,  &cpuWindow};
    return isPlotItem(item) ? slots[item - plotSyncItem] : nullptr;
}

void EditorComponent::saveGraph()
{
    std::string failure;
    try
    {
        failure = replaceFileContents(graphFile(), processor.graphDescription());
    }
    catch (const std::exception& e)
    {
        failure = e.what();
    }
    // The editor shows nothing either way; a failure is told on the standard error stream.
    if (!failure.empty())
        std::cerr << "Save graph: " << failure << "\n";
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
