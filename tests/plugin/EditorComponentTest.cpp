/*
 * Exercises the editor of a QuorProcessor: its static gain and decibel conversions, how its order
 * and input boxes mark items a bus is too narrow for, that choices in the controls reach the
 * processor while processor changes reach the controls without anything sent back, and renderings
 * of the window and its popup lists. Each test builds a processor, may set its buses with
 * setBusWidth, then opens the editor with openEditor and finds its controls by type with
 * controlsOf. Processor setters reach the controls through posted notifications, so tests call
 * runMessages between setting state and reading a control.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "editor/EditorComponent.h"
#include "plugin/QuorProcessor.h"
#include "support/CaseName.h"
#include "support/juce/Snapshots.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

// Lets the processor's posted notifications run.
void runMessages()
{
    // Fifty milliseconds of the dispatch loop; tests also call it after opening an editor, so
    // anything the editor posted lands before the processor is checked.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
}

// The editor's three controls, found among its children.
struct Controls
{
    VlkMicComboBox* input = nullptr;
    juce::ComboBox* order = nullptr;
    juce::Slider* gain = nullptr;
};

// Each child is tried as a VlkMicComboBox before a juce::ComboBox: the mic box is itself a
// ComboBox (menuSnapshot takes it as one), so the other order would put it in `order`. A kind with
// no matching child stays null, and if several children match, the last one wins.
Controls controlsOf(EditorComponent& editor)
{
    Controls controls;
    for (auto* child : editor.getChildren())
    {
        if (auto* mic = dynamic_cast<VlkMicComboBox*>(child))
            controls.input = mic;
        else if (auto* box = dynamic_cast<juce::ComboBox*>(child))
            controls.order = box;
        else if (auto* slider = dynamic_cast<juce::Slider*>(child))
            controls.gain = slider;
    }
    return controls;
}

// Gives the processor `channels` channels each way on its first buses, the second ones off.
void setBusWidth(QuorProcessor& processor, int channels)
{
    // A failed ASSERT here returns only from this helper, so the calling test carries on with
    // whatever layout the processor kept.
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(juce::AudioChannelSet::discreteChannels(channels));
    layout.inputBuses.add(juce::AudioChannelSet::disabled());
    layout.outputBuses.add(juce::AudioChannelSet::discreteChannels(channels));
    layout.outputBuses.add(juce::AudioChannelSet::disabled());
    ASSERT_TRUE(processor.setBusesLayout(layout)) << channels;
    ASSERT_EQ(processor.getTotalNumInputChannels(), channels);
    ASSERT_EQ(processor.getTotalNumOutputChannels(), channels);
}

// The returned pointer owns the editor; tests declare the processor first, so the editor is
// destroyed before the processor it shows. If the created editor is not an EditorComponent the
// result is null and the EXPECT fails.
std::unique_ptr<EditorComponent> openEditor(QuorProcessor& processor)
{
    auto* editor = dynamic_cast<EditorComponent*>(processor.createEditorIfNeeded());
    EXPECT_NE(editor, nullptr);
    return std::unique_ptr<EditorComponent>(editor);
}

// Counts the change messages that a control sends.
struct ChangeCounter : juce::ComboBox::Listener, juce::Slider::Listener
{
    // Both kinds of change land in the one count, so a single counter attached to all three
    // controls proves that none of them announced a change.
    void comboBoxChanged(juce::ComboBox*) override { ++changes; }
    void sliderValueChanged(juce::Slider*) override { ++changes; }
    int changes = 0;
};

TEST(EditorComponentGain, DecibelsForALinearGain)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float cases[] = {1.0f,  0.5f, 2.0f,  10.0f, 316.0f, 1e-5f, 1.0001e-5f,
                           1e-6f, 0.0f, -0.0f, -1.0f, nan,    inf,   1e-38f};
    for (float gain : cases)
    {
        SCOPED_TRACE(gain);
        // Positive gains give 20·log10 floored at -100, so 1e-5 gives exactly -100 and 1e-6 (-120)
        // is floored to -100; zero, negative and NaN fail the `> 0` test and also give -100, while
        // infinity stays infinite.
        const double reference =
            gain > 0.0f ? std::max(20.0 * std::log10(static_cast<double>(gain)), -100.0) : -100.0;
        const float decibels = EditorComponent::gainToDecibels(gain);
        // Infinity is compared exactly because the difference of two infinities is NaN, which
        // EXPECT_NEAR would reject.
        if (std::isinf(reference))
            EXPECT_EQ(decibels, reference);
        else
            EXPECT_NEAR(decibels, reference, 1e-5 * std::max(1.0, std::abs(reference)));
    }
    EXPECT_NEAR(EditorComponent::gainToDecibels(0.5f), -6.0206f, 1e-4f);
    EXPECT_EQ(EditorComponent::gainToDecibels(0.0f), -100.0f);
}

TEST(EditorComponentGain, LinearGainForSliderDecibels)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float cases[] = {0.0f,   -6.0f,   6.0f,    20.0f,   50.0f, -30.0f,
                           -99.9f, -100.0f, -100.1f, -300.0f, nan,   0.1f};
    for (float decibels : cases)
    {
        SCOPED_TRACE(decibels);
        // At or below -100 dB the gain is zero, and NaN also fails `> -100`; since the tolerance
        // is 1e-6 of the reference, these zero cases must match exactly, while -6 dB expects about
        // 0.5012.
        const double reference =
            decibels > -100.0f ? std::pow(10.0, static_cast<double>(decibels) / 20.0) : 0.0;
        EXPECT_NEAR(EditorComponent::decibelsToGain(decibels), reference, 1e-6 * reference);
    }

    // Every slider step comes back from its own gain.
    for (int step = -300; step <= 500; ++step)
    {
        const float decibels = 0.1f * static_cast<float>(step);
        const float back =
            EditorComponent::gainToDecibels(EditorComponent::decibelsToGain(decibels));
        EXPECT_NEAR(back, decibels, 1e-4f) << decibels;
    }
}

// One bus width, the order ids expected enabled on it (raw is -1), and whether DAW is expected
// enabled.
struct WidthCase
{
    int channels;
    std::set<int> enabledOrders;
    bool dawEnabled;
};

class EditorBusWidths : public ::testing::TestWithParam<WidthCase>
{
};

TEST_P(EditorBusWidths, ItemsThatDoNotFitAreMarkedAndDisabled)
{
    const auto& c = GetParam();
    QuorProcessor processor;
    setBusWidth(processor, c.channels);
    const auto editor = openEditor(processor);
    const auto controls = controlsOf(*editor);
    ASSERT_NE(controls.order, nullptr);
    ASSERT_NE(controls.input, nullptr);

    const struct
    {
        int id;
        const char* text;
    } orderItems[] = {{1, "1st order"}, {2, "2nd order"}, {3, "3rd order"},
                      {4, "4th order"}, {5, "5th order"}, {-1, "raw"}};
    // The items keep these positions and ids at every width; only their enabled state and the
    // suffix change.
    ASSERT_EQ(controls.order->getNumItems(), 6);
    for (int index = 0; index < 6; ++index)
    {
        const auto& item = orderItems[index];
        SCOPED_TRACE(item.text);
        const bool enabled = c.enabledOrders.count(item.id) != 0;
        EXPECT_EQ(controls.order->getItemId(index), item.id);
        EXPECT_EQ(controls.order->isItemEnabled(item.id), enabled);
        EXPECT_EQ(controls.order->getItemText(index),
                  juce::String(item.text) + (enabled ? "" : " (bus too narrow)"));
    }

    // "DAW" is listed first; the array devices follow, ids 1, 2, ...
    const auto& devices = controls.input->getDeviceNames();
    // getItemId and getItemText take an index, so a device at index i + 1 also has id i + 1.
    ASSERT_EQ(controls.input->getNumItems(), 1 + static_cast<int>(devices.size()));
    EXPECT_EQ(controls.input->getItemId(0), VlkMicComboBox::dawItemId);
    EXPECT_EQ(controls.input->getItemText(0), c.dawEnabled ? "DAW" : "DAW (bus too narrow)");
    EXPECT_EQ(controls.input->isItemEnabled(VlkMicComboBox::dawItemId), c.dawEnabled);
    for (size_t i = 0; i < devices.size(); ++i)
    {
        EXPECT_EQ(controls.input->getItemId(static_cast<int>(i) + 1), static_cast<int>(i) + 1);
        EXPECT_EQ(controls.input->getItemText(static_cast<int>(i) + 1).toStdString(), devices[i]);
    }
}

// The widths sit either side of the points where the enabled set changes: 8 allows only first
// order and 9 adds second, 35 stops at fourth and 36 adds fifth, 83 has neither raw nor DAW and 84
// adds both.
INSTANTIATE_TEST_SUITE_P(
    Widths, EditorBusWidths,
    ::testing::Values(WidthCase{4, {1}, false}, WidthCase{8, {1}, false},
                      WidthCase{9, {1, 2}, false}, WidthCase{16, {1, 2, 3}, false},
                      WidthCase{35, {1, 2, 3, 4}, false}, WidthCase{36, {1, 2, 3, 4, 5}, false},
                      WidthCase{83, {1, 2, 3, 4, 5}, false},
                      WidthCase{84, {1, 2, 3, 4, 5, -1}, true},
                      WidthCase{89, {1, 2, 3, 4, 5, -1}, true}),
    [](const auto& info) { return test::caseName("channels", info.param.channels); });

TEST(EditorComponent, ChoicesGoToTheProcessor)
{
    QuorProcessor processor;
    const auto editor = openEditor(processor);
    const auto controls = controlsOf(*editor);

    // sendNotificationSync runs the editor's listener before setSelectedId returns, so the
    // processor can be read straight away; no two ids in a row are equal.
    for (int id : {3, -1, 1, 5, 2, 4})
    {
        controls.order->setSelectedId(id, juce::sendNotificationSync);
        EXPECT_EQ(processor.getOrder(), id);
    }

    controls.input->setSelectedId(VlkMicComboBox::dawItemId, juce::sendNotificationSync);
    EXPECT_EQ(processor.getInput(), "DAW");
    const auto devices = controls.input->getDeviceNames();
    for (size_t i = 0; i < devices.size(); ++i)
    {
        controls.input->setSelectedId(static_cast<int>(i) + 1, juce::sendNotificationSync);
        EXPECT_EQ(processor.getInput(), devices[i]);
    }
    // Nothing selected sends the empty name, which the processor takes as "none".
    controls.input->setSelectedId(0, juce::sendNotificationSync);
    EXPECT_EQ(processor.getInput(), "none");

    // The slider holds decibels and the processor receives the linear gain, e.g. -6 dB gives about
    // 0.5012 and 50 dB about 316.2.
    for (double decibels : {-6.0, 0.0, 12.5, -30.0, 50.0, -0.1})
    {
        controls.gain->setValue(decibels, juce::sendNotificationSync);
        const double reference = std::pow(10.0, decibels / 20.0);
        EXPECT_NEAR(processor.getGain(), reference, 1e-6 * reference) << decibels;
    }
}

TEST(EditorComponent, OpeningShowsTheGainWithoutChangingIt)
{
    // Shown values are clamped to the slider's -30 to 50 dB and rounded to its 0.1 dB step: 0 and
    // 1e-3 (-60 dB) show -30, 1000 (60 dB) shows 50, and 0.5 (-6.02 dB) shows -6.0.
    const struct
    {
        float gain;
        double shown;
    } cases[] = {{0.0f, -30.0},  {0.5f, -6.0},    {1.0f, 0.0},
                 {1e-3f, -30.0}, {1000.0f, 50.0}, {2.0f, 6.0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.gain);
        QuorProcessor processor;
        processor.setGain(c.gain);
        runMessages();
        const auto editor = openEditor(processor);
        const auto controls = controlsOf(*editor);
        EXPECT_NEAR(controls.gain->getValue(), c.shown, 1e-9);
        // Running messages again lets anything the editor posted on opening land, so the exact
        // comparison shows that neither the clamping nor the rounding was written back.
        runMessages();
        EXPECT_EQ(processor.getGain(), c.gain);
    }
}

TEST(EditorComponent, ProcessorChangesUpdateTheControlsAndSendNothingBack)
{
    QuorProcessor processor;
    processor.setInput("none");
    runMessages();
    const auto editor = openEditor(processor);
    const auto controls = controlsOf(*editor);
    ChangeCounter counter;
    controls.input->addListener(&counter);
    controls.order->addListener(&counter);
    controls.gain->addListener(&counter);

    // Input "none": nothing selected, the box says so.
    EXPECT_EQ(controls.input->getSelectedId(), 0);
    EXPECT_EQ(controls.input->getText(), "");
    EXPECT_EQ(controls.input->getTextWhenNothingSelected(), "none");

    processor.setOrder(3);
    processor.setGain(0.25f);
    processor.setInput("DAW");
    runMessages();
    EXPECT_EQ(controls.order->getSelectedId(), 3);
    // 0.25 is about -12.04 dB, which the slider shows as -12.0.
    EXPECT_NEAR(controls.gain->getValue(), -12.0, 1e-9);
    EXPECT_EQ(controls.input->getSelectedId(), VlkMicComboBox::dawItemId);
    EXPECT_EQ(controls.input->getText(), "DAW");

    processor.setOrder(-1);
    // A name the box does not list leaves nothing selected but still appears as the box's text.
    processor.setInput("velkaron 123ABC (gone)");
    runMessages();
    EXPECT_EQ(controls.order->getSelectedId(), -1);
    EXPECT_EQ(controls.input->getSelectedId(), 0);
    EXPECT_EQ(controls.input->getText(), "velkaron 123ABC (gone)");

    processor.setInput("none");
    runMessages();
    // The handlers are called directly while the controls already match the processor.
    editor->inputChanged();
    editor->orderChanged();
    editor->gainChanged();
    runMessages();

    // Every update above reached the controls without a single change message.
    EXPECT_EQ(counter.changes, 0);
    EXPECT_EQ(processor.getInput(), "none");
    EXPECT_EQ(processor.getOrder(), -1);
    // The slider's -12.0 would give about 0.2512, so a gain still exactly 0.25 shows gainChanged
    // did not send the rounded value back.
    EXPECT_EQ(processor.getGain(), 0.25f);
    controls.input->removeListener(&counter);
    controls.order->removeListener(&counter);
    controls.gain->removeListener(&counter);
}

TEST(EditorComponent, RefreshOutsideAnEditorChangesNothing)
{
    VlkMicComboBox box;
    box.addItem("kept", 7);
    box.setSelectedId(7, juce::dontSendNotification);
    // refresh on a box that is not inside an editor keeps its items and its selection.
    box.refresh();
    EXPECT_EQ(box.getNumItems(), 1);
    EXPECT_EQ(box.getSelectedId(), 7);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

// Saves a rendering under the build tree, for people to look at.
void saveSnapshot(const juce::Image& image, const juce::String& name)
{
    // Images go to the "editor-snapshots" folder under the given name; nothing is checked here.
    test::saveSnapshot(image, "editor-snapshots", name);
}

int luminance(juce::Colour colour)
{
    // Plain mean of the three colour channels, 0 for black up to 255 for white, with alpha
    // ignored.
    return (colour.getRed() + colour.getGreen() + colour.getBlue()) / 3;
}

TEST(EditorLooks, WindowAtItsRealSize)
{
    QuorProcessor processor;
    processor.setInput("DAW");
    processor.setOrder(3);
    processor.setGain(0.5f);
    runMessages();
    const auto editor = openEditor(processor);
    ASSERT_EQ(editor->getWidth(), 450);
    // Rendered at scale 1, so the image is exactly as wide as the 450-pixel window.
    const auto image = editor->createComponentSnapshot(editor->getLocalBounds(), true, 1.0f);
    saveSnapshot(image, "editor");
    EXPECT_EQ(image.getWidth(), 450);
    EXPECT_EQ(image.getHeight(), editor->getHeight());
}

// Under a bare X server without a window manager some of JUCE's window property requests
// fail, and Xlib's default handler ends the process; a plug-in's host would have installed
// its own. Xlib is loaded at run time, like JUCE does.
void ignoreXErrors()
{
    using Handler = int (*)(void*, void*);
    using SetHandler = Handler (*)(Handler);
    void* xlib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_GLOBAL);
    ASSERT_NE(xlib, nullptr);
    auto setHandler = reinterpret_cast<SetHandler>(dlsym(xlib, "XSetErrorHandler"));
    ASSERT_NE(setHandler, nullptr);
    // The handler returns 0 for every error and stays installed for the rest of the process;
    // menuSnapshot installs it again before each popup.
    setHandler([](void*, void*) { return 0; });
}

// What the box's list looks like when it opens; invalid when no window opened.
juce::Image menuSnapshot(juce::ComboBox& box);

// The popup menu window that a box has just opened.
juce::Component* openMenuWindow()
{
    auto& desktop = juce::Desktop::getInstance();
    // Walks the desktop's components from the last one backwards and takes the first that is
    // showing, which is the popup when it was added last.
    for (int i = desktop.getNumComponents(); --i >= 0;)
        if (auto* window = desktop.getComponent(i); window != nullptr && window->isShowing())
            return window;
    return nullptr;
}

juce::Image menuSnapshot(juce::ComboBox& box)
{
    ignoreXErrors();
    box.showPopup();
    juce::Image image;
    if (auto* menu = openMenuWindow())
        image = menu->createComponentSnapshot(menu->getLocalBounds(), true, 1.0f);
    // The menu is dismissed and the loop run before returning, so no popup is still showing when
    // the next box opens; if no window opened, the image stays invalid.
    juce::PopupMenu::dismissAllActiveMenus();
    runMessages();
    return image;
}

TEST(EditorLooks, OrderMenuOnANarrowBus)
{
    QuorProcessor processor;
    setBusWidth(processor, 16);
    // At 16 channels orders 1 to 3 are enabled while 4th, 5th and raw are not; order 2 is selected
    // so the list opens on it.
    processor.setOrder(2);
    runMessages();
    const auto editor = openEditor(processor);
    const auto controls = controlsOf(*editor);
    saveSnapshot(editor->createComponentSnapshot(editor->getLocalBounds(), true, 1.0f),
                 "editor-16-channels");

    const auto image = menuSnapshot(*controls.order);
    saveSnapshot(image, "order-menu-16-channels");
    ASSERT_TRUE(image.isValid());

    // The list opens on the selected item, highlighted: find its band down the middle.
    const int middle = image.getWidth() / 2;
    int top = -1;
    int bottom = -1;
    for (int y = 0; y < image.getHeight(); ++y)
        if (image.getPixelAt(middle, y) == juce::Colour(0xff222222))
        {
            if (top < 0)
                top = y;
            bottom = y + 1;
        }
    ASSERT_GE(top, 0);
    const int itemHeight = bottom - top;
    ASSERT_GE(itemHeight, 10);
    const int firstTop = top - itemHeight; // "2nd order" is the second item

    // Darkest and lightest pixel of item `index`, within columns [left, right).
    auto extremes = [&](int index, int left, int right)
    {
        int darkest = 255;
        int lightest = 0;
        // The first and last row of each item are skipped so a neighbour's edge is not counted;
        // e.g. with the band on rows 30 to 49, itemHeight is 20, firstTop 10, and item 3 is
        // scanned over rows 71 to 88.
        for (int y = firstTop + index * itemHeight + 1; y < firstTop + (index + 1) * itemHeight - 1;
             ++y)
            for (int x = left; x < right; ++x)
            {
                const int value = luminance(image.getPixelAt(x, y));
                darkest = std::min(darkest, value);
                lightest = std::max(lightest, value);
            }
        return std::pair{darkest, lightest};
    };

    // The tick: a light dot left of the highlighted item's text, and no dot elsewhere.
    EXPECT_GT(extremes(1, 4, 24).second, 200);
    for (int index : {0, 2, 3, 4, 5})
        EXPECT_GT(extremes(index, 4, 24).first, 200) << index;

    // Enabled items in black, the items that need more channels at half alpha over the
    // light grey (211 / 2).
    for (int index : {0, 2})
        EXPECT_LT(extremes(index, 24, image.getWidth() - 4).first, 60) << index;
    for (int index : {3, 4, 5})
    {
        // Half alpha black over 211 gives about 106, well above the under-60 of the enabled items'
        // text.
        const int darkest = extremes(index, 24, image.getWidth() - 4).first;
        EXPECT_NEAR(darkest, 106, 20) << index;
    }
}

TEST(EditorLooks, InputMenus)
{
    for (int channels : {16, 89})
    {
        SCOPED_TRACE(channels);
        QuorProcessor processor;
        setBusWidth(processor, channels);
        // At 16 channels DAW is disabled, so the input is set to "none"; at 89 it can be "DAW".
        processor.setInput(channels >= 84 ? "DAW" : "none");
        runMessages();
        const auto editor = openEditor(processor);
        const auto controls = controlsOf(*editor);
        const auto image = menuSnapshot(*controls.input);
        saveSnapshot(image, "input-menu-" + juce::String(channels) + "-channels");
        ASSERT_TRUE(image.isValid());
        // One item per entry of the box.
        EXPECT_GE(image.getHeight(), controls.input->getNumItems() * 10);
    }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
