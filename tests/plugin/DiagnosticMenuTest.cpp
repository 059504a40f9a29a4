// The editor's hidden diagnostic menu: the gesture that opens it, the plot windows it opens in
// their slots, the refresh of their plots after a rebuild, the drop counters of the device
// buffer and the saved graph.
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "editor/ComponentWindow.h"
#include "editor/EditorComponent.h"
#include "editor/Plot3Mtrix.h"
#include "editor/PlotBufferFill.h"
#include "editor/PlotCPU.h"
#include "editor/PlotDist.h"
#include "editor/PlotIRmag.h"
#include "editor/PlotSync.h"
#include "engine/platform/OpenBlasLibrary.h"
#include "support/CaseName.h"
#include "support/engine/CapturedErrors.h"
#include "support/engine/NeedsOpenBlas.h"
#include "support/engine/ScratchDirectory.h"
#include "support/juce/ObservedProcessor.h"
#include "support/juce/ProcessorDeviceRig.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using Item = EditorComponent::DebugMenuItem;
constexpr int plotItems[] = {EditorComponent::plotSyncItem,   EditorComponent::plotBufferItem,
                             EditorComponent::plotDistItem,   EditorComponent::plotMatrixItem,
                             EditorComponent::plotIRmagItem,  EditorComponent::plotCPUItem};

std::unique_ptr<EditorComponent> openEditor(QuorProcessor& processor)
{
    auto* editor = dynamic_cast<EditorComponent*>(processor.createEditorIfNeeded());
    EXPECT_NE(editor, nullptr);
    return std::unique_ptr<EditorComponent>(editor);
}

juce::Drawable* logoOf(EditorComponent& editor)
{
    for (auto* child : editor.getChildren())
        if (auto* drawable = dynamic_cast<juce::Drawable*>(child))
            return drawable;
    return nullptr;
}

juce::MouseEvent mouseEvent(EditorComponent& editor, juce::Point<int> position,
                            juce::ModifierKeys mods, int clicks)
{
    const auto at = position.toFloat();
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), at, mods,
                            juce::MouseInputSource::defaultPressure,
                            juce::MouseInputSource::defaultOrientation,
                            juce::MouseInputSource::defaultRotation,
                            juce::MouseInputSource::defaultTiltX,
                            juce::MouseInputSource::defaultTiltY, &editor, &editor, now, at, now,
                            clicks, false);
}

// Opens every plot window, hidden again: what they show is looked at through their contents, and
// six live plots painting at 60 Hz would take the message thread of a sanitizer build whole.
void openHiddenWindows(EditorComponent& editor)
{
    for (int item : plotItems)
    {
        editor.handleDebugMenuResult(item);
        editor.plotWindow(item)->setVisible(false);
    }
}

juce::Component* contentOf(EditorComponent& editor, int item)
{
    ComponentWindow* window = editor.plotWindow(item);
    return window != nullptr ? window->getContentComponent() : nullptr;
}

class DiagnosticMenu : public ::testing::Test
{
protected:
    void TearDown() override { test::deliverNotifications(); }
};

using DiagnosticMenuWithChains = test::NeedsOpenBlas<DiagnosticMenu>;

// ---------------------------------------------------------------------------------------------
// The gesture.

struct GestureCase
{
    const char* name;
    int modifiers;
    int clicks;
    // Where, relative to the logo's bounds: 0 its top left corner, 1 its centre, 2 just past its
    // right edge, 3 on its bottom edge, 4 well beside it (over the title).
    int where;
    bool opens;
};

juce::Point<int> placeOn(juce::Rectangle<int> logo, int where)
{
    switch (where)
    {
    case 0: return logo.getTopLeft();
    case 1: return logo.getCentre();
    case 2: return {logo.getRight(), logo.getCentreY()};
    case 3: return {logo.getCentreX(), logo.getBottom()};
    default: return {logo.getRight() + 60, logo.getCentreY()};
    }
}

constexpr int alt = juce::ModifierKeys::altModifier;
constexpr int right = juce::ModifierKeys::rightButtonModifier;
constexpr int left = juce::ModifierKeys::leftButtonModifier;

const GestureCase gestureCases[] = {
    {"alt right click on the logo", alt | right, 1, 1, true},
    {"at the logo's top left corner", alt | right, 1, 0, true},
    {"with control held as well", alt | right | juce::ModifierKeys::ctrlModifier, 1, 1, true},
    {"right click without alt", right, 1, 1, false},
    {"alt left click", alt | left, 1, 1, false},
    {"alt right double click", alt | right, 2, 1, false},
    {"alt right click beside the logo", alt | right, 1, 4, false},
    {"on the logo's right edge", alt | right, 1, 2, false},
    {"on the logo's bottom edge", alt | right, 1, 3, false},
    {"alt without a button", alt, 1, 1, false},
};

class DebugMenuGesture : public ::testing::TestWithParam<GestureCase>
{
};

TEST_P(DebugMenuGesture, OpensTheMenuOnlyForAnAltRightClickOnTheLogo)
{
    const GestureCase& c = GetParam();
    QuorProcessor processor;
    const auto editor = openEditor(processor);
    const juce::Drawable* logo = logoOf(*editor);
    ASSERT_NE(logo, nullptr);
    const auto event = mouseEvent(*editor, placeOn(logo->getBounds(), c.where),
                                  juce::ModifierKeys(c.modifiers), c.clicks);
    EXPECT_EQ(editor->isDebugMenuGesture(event), c.opens);

    // The real menu shows for the gesture only (dismissing it chooses nothing).
    editor->mouseDown(event);
    EXPECT_EQ(juce::PopupMenu::dismissAllActiveMenus(), c.opens);
    test::deliverNotifications();
    for (int item : plotItems)
        EXPECT_EQ(editor->plotWindow(item), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Gestures, DebugMenuGesture, ::testing::ValuesIn(gestureCases),
                         [](const auto& info) { return test::caseName(info.param.name); });

// The menu's items, ids 1 to 9, each enabled and not ticked.
TEST_F(DiagnosticMenu, ListsItsNineItemsInIdOrder)
{
    const juce::PopupMenu menu = EditorComponent::createDebugMenu();
    std::vector<juce::String> texts;
    int id = 0;
    for (juce::PopupMenu::MenuItemIterator items(menu); items.next();)
    {
        const auto& item = items.getItem();
        EXPECT_EQ(item.itemID, ++id);
        EXPECT_TRUE(item.isEnabled);
        EXPECT_FALSE(item.isTicked);
        texts.push_back(item.text);
    }
    EXPECT_EQ(texts, (std::vector<juce::String>{"Plot sync", "Plot buffer", "Plot dist",
                                                "Plot mtx", "Plot IRmag", "Plot CPU", "Drop input",
                                                "Drop output", "Save graph"}));
}

// ---------------------------------------------------------------------------------------------
// Windows and slots.

TEST_F(DiagnosticMenu, EachPlotItemOpensItsWindowAndReplacesTheOneInItsSlot)
{
    QuorProcessor processor;
    const auto editor = openEditor(processor);
    const char* titles[] = {"Sync", "Buffer", "Dist", "Matrix", "IR mag", "CPU"};
    for (int item : plotItems)
    {
        editor->handleDebugMenuResult(item);
        ComponentWindow* window = editor->plotWindow(item);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->getName(), titles[item - 1]);
        EXPECT_TRUE(window->isOnDesktop());
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(window->isUsingNativeTitleBar());
        EXPECT_TRUE(window->isResizable());
        EXPECT_EQ(window->getBackgroundColour(), juce::Colours::lightgrey);
    }

    juce::Component::SafePointer<ComponentWindow> first(editor->plotWindow(Item::plotSyncItem));
    editor->handleDebugMenuResult(Item::plotSyncItem);
    EXPECT_EQ(first, nullptr);
    EXPECT_NE(editor->plotWindow(Item::plotSyncItem), nullptr);

    // Nothing for a dismissed menu or an unknown id.
    for (int result : {0, -1, 10, 1000})
    {
        editor->handleDebugMenuResult(result);
        for (int item : plotItems)
            EXPECT_NE(editor->plotWindow(item), nullptr);
    }
}

TEST_F(DiagnosticMenu, OpeningAnyWindowRebuildsEveryOpenWindowsPlot)
{
    QuorProcessor processor;
    const auto editor = openEditor(processor);
    editor->handleDebugMenuResult(Item::plotCPUItem);
    juce::Component::SafePointer<juce::Component> cpu(contentOf(*editor, Item::plotCPUItem));
    ASSERT_NE(cpu, nullptr);
    EXPECT_NE(dynamic_cast<PlotCPU*>(cpu.getComponent()), nullptr);
    EXPECT_EQ(cpu->getWidth(), 500);
    EXPECT_EQ(cpu->getHeight(), 500);

    editor->handleDebugMenuResult(Item::plotMatrixItem);
    EXPECT_EQ(cpu, nullptr);
    EXPECT_NE(dynamic_cast<PlotCPU*>(contentOf(*editor, Item::plotCPUItem)), nullptr);
}

TEST_F(DiagnosticMenu, TheCloseButtonEmptiesTheSlotAndTheWindowGoesAfterItsCallback)
{
    QuorProcessor processor;
    auto editor = openEditor(processor);
    editor->handleDebugMenuResult(Item::plotDistItem);
    juce::Component::SafePointer<ComponentWindow> window(editor->plotWindow(Item::plotDistItem));
    ASSERT_NE(window, nullptr);

    window->closeButtonPressed();
    // Still there when the callback returns (nothing of it may run on a deleted window), but out
    // of its slot and off the screen.
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(editor->plotWindow(Item::plotDistItem), nullptr);
    window->closeButtonPressed(); // a second press meanwhile changes nothing
    test::deliverNotifications();
    EXPECT_EQ(window, nullptr);

    // A window closing while its editor goes is deleted all the same, once.
    editor->handleDebugMenuResult(Item::plotDistItem);
    window = editor->plotWindow(Item::plotDistItem);
    window->closeButtonPressed();
    editor.reset();
    test::deliverNotifications();
    EXPECT_EQ(window, nullptr);
}

// The plots of closed windows go with the close: the CPU plot reads the processor's pool on its
// timer, and the host may delete the editor and the processor before the closed windows' posted
// deletions run.
TEST_F(DiagnosticMenu, AClosedWindowsPlotGoesBeforeTheProcessorCan)
{
    auto processor = std::make_unique<QuorProcessor>();
    auto editor = openEditor(*processor);
    openHiddenWindows(*editor);
    std::vector<juce::Component::SafePointer<ComponentWindow>> closed;
    for (int item : plotItems)
    {
        closed.emplace_back(editor->plotWindow(item));
        closed.back()->closeButtonPressed();
    }
    editor.reset();
    processor.reset();

    for (size_t i = 0; i < closed.size(); ++i)
    {
        ASSERT_NE(closed[i], nullptr) << "not before the message loop runs";
        juce::Component* plot = closed[i]->getContentComponent();
        EXPECT_EQ(plot, nullptr) << "window of item " << plotItems[i];
        // JUCE's timer thread may post a plot's next refresh before the deletion is posted: what
        // that refresh would do.
        if (auto* timer = dynamic_cast<juce::Timer*>(plot);
            timer != nullptr && timer->isTimerRunning())
            timer->timerCallback();
    }
    test::deliverNotifications();
    for (const auto& window : closed)
        EXPECT_EQ(window, nullptr);
}

TEST_F(DiagnosticMenu, ClosingTheEditorClosesEveryWindow)
{
    QuorProcessor processor;
    auto editor = openEditor(processor);
    std::vector<juce::Component::SafePointer<ComponentWindow>> windows;
    for (int item : plotItems)
    {
        editor->handleDebugMenuResult(item);
        windows.emplace_back(editor->plotWindow(item));
    }
    editor.reset();
    for (const auto& window : windows)
        EXPECT_EQ(window, nullptr);
}

// ---------------------------------------------------------------------------------------------
// What the windows show of a chain.

struct ChainCase
{
    const char* name;
    bool device;
    const char* input;
    int order;
    bool tracker;
    bool core;
};

const ChainCase chainCases[] = {
    {"DAW encoding", false, "DAW", 3, false, true},
    {"DAW raw", false, "DAW", -1, false, false},
    {"device encoding", true, test::simulatedArrayName, 1, true, true},
    {"device raw", true, test::simulatedArrayName, -1, true, false},
    {"no input", false, "none", 2, false, false},
};

class PlotWindowsOf : public test::NeedsOpenBlas<::testing::TestWithParam<ChainCase>>
{
protected:
    void TearDown() override { test::deliverNotifications(); }
};

TEST_P(PlotWindowsOf, ShowTheChainsTrackerAndCoreOrStayEmpty)
{
    const ChainCase& c = GetParam();
    test::ProcessorDeviceRig rig({}, c.order, 512);
    rig.processor.setInput(c.input);
    test::deliverNotifications();
    ASSERT_EQ(rig.processor.getInput(), c.input);
    const auto editor = openEditor(rig.processor);
    openHiddenWindows(*editor);

    EXPECT_EQ(dynamic_cast<PlotSync*>(contentOf(*editor, Item::plotSyncItem)) != nullptr, c.tracker);
    EXPECT_EQ(dynamic_cast<PlotBufferFill*>(contentOf(*editor, Item::plotBufferItem)) != nullptr,
              c.tracker);
    EXPECT_EQ(dynamic_cast<PlotDist*>(contentOf(*editor, Item::plotDistItem)) != nullptr, c.tracker);
    EXPECT_EQ(dynamic_cast<Plot3Mtrix*>(contentOf(*editor, Item::plotMatrixItem)) != nullptr,
              c.core);
    EXPECT_EQ(dynamic_cast<PlotIRmag*>(contentOf(*editor, Item::plotIRmagItem)) != nullptr, c.core);
    EXPECT_NE(dynamic_cast<PlotCPU*>(contentOf(*editor, Item::plotCPUItem)), nullptr);
    for (int item : plotItems)
        EXPECT_NE(editor->plotWindow(item), nullptr) << "open, if empty";
}

INSTANTIATE_TEST_SUITE_P(Chains, PlotWindowsOf, ::testing::ValuesIn(chainCases),
                         [](const auto& info) { return test::caseName(info.param.name); });

// A rebuild deletes the chain the plots show; the plots of the new chain come with the refresh
// that the rebuild posts to the message thread, whichever thread rebuilt.
TEST_F(DiagnosticMenuWithChains, OpenWindowsFollowInputAndOrderChanges)
{
    test::ProcessorDeviceRig rig({}, 2, 512);
    rig.processor.setInput("DAW");
    test::deliverNotifications();
    const auto editor = openEditor(rig.processor);
    openHiddenWindows(*editor);
    ASSERT_EQ(contentOf(*editor, Item::plotSyncItem), nullptr);
    ASSERT_NE(contentOf(*editor, Item::plotMatrixItem), nullptr);

    rig.processor.setOrder(-1);
    test::deliverNotifications();
    EXPECT_EQ(contentOf(*editor, Item::plotMatrixItem), nullptr);
    EXPECT_EQ(contentOf(*editor, Item::plotIRmagItem), nullptr);

    rig.processor.setInput(test::simulatedArrayName);
    test::deliverNotifications();
    auto* sync = dynamic_cast<PlotSync*>(contentOf(*editor, Item::plotSyncItem));
    ASSERT_NE(sync, nullptr);
    sync->refresh();
    EXPECT_TRUE(sync->hasTracker());

    // An order change on the host's thread: the plots of the old chain find it gone until the
    // posted refresh brings the new one.
    juce::Component::SafePointer<juce::Component> oldPlot(sync);
    std::thread host([&] { rig.processor.setOrder(1); });
    host.join();
    ASSERT_NE(oldPlot, nullptr);
    sync->refresh();
    EXPECT_FALSE(sync->hasTracker());
    test::deliverNotifications();
    EXPECT_EQ(oldPlot, nullptr);
    auto* matrix = dynamic_cast<Plot3Mtrix*>(contentOf(*editor, Item::plotMatrixItem));
    ASSERT_NE(matrix, nullptr);
    auto* fresh = dynamic_cast<PlotSync*>(contentOf(*editor, Item::plotSyncItem));
    ASSERT_NE(fresh, nullptr);
    fresh->refresh();
    EXPECT_TRUE(fresh->hasTracker());

    // A prepare for another block length on another thread refreshes them too.
    juce::Component::SafePointer<juce::Component> cpu(contentOf(*editor, Item::plotCPUItem));
    std::thread prepare([&] { rig.processor.prepare(48000.0, 256); });
    prepare.join();
    test::deliverNotifications();
    EXPECT_EQ(cpu, nullptr);
    EXPECT_NE(contentOf(*editor, Item::plotCPUItem), nullptr);
    EXPECT_DOUBLE_EQ(rig.processor.hostBlockSeconds(), 256 / 48000.0);
}

// ---------------------------------------------------------------------------------------------
// Drops.

int pending(QuorProcessor& processor, bool input)
{
    const auto reference = processor.trackerReference();
    if (reference == nullptr)
        return -1;
    const auto tracker = reference->hold();
    return tracker ? (input ? tracker->pendingInputDrops : tracker->pendingOutputDrops).load() : -1;
}

TEST_F(DiagnosticMenuWithChains, DropsReachTheDeviceTrackerAndTheChainRecovers)
{
    test::ProcessorDeviceRig rig({}, -1, 512);
    const auto editor = openEditor(rig.processor);
    // Before the device opens nothing consumes the counts.
    for (int i = 0; i < 3; ++i)
        editor->handleDebugMenuResult(Item::dropInputItem);
    for (int i = 0; i < 2; ++i)
        editor->handleDebugMenuResult(Item::dropOutputItem);
    EXPECT_EQ(pending(rig.processor, true), 3);
    EXPECT_EQ(pending(rig.processor, false), 2);

    // Played: the device opens, its callbacks drop three blocks, the host's ticks two; then the
    // chain goes on delivering the array's signal.
    rig.play(1.5);
    EXPECT_TRUE(rig.processor.hasDevice());
    EXPECT_EQ(pending(rig.processor, true), 0);
    EXPECT_EQ(pending(rig.processor, false), 0);
    editor->handleDebugMenuResult(Item::dropInputItem);
    editor->handleDebugMenuResult(Item::dropOutputItem);
    rig.play(0.3);
    EXPECT_EQ(pending(rig.processor, true), 0);
    EXPECT_EQ(pending(rig.processor, false), 0);
    EXPECT_GT(rig.play(1.0), 0.0);
    EXPECT_TRUE(rig.processor.hasDevice());
}

TEST_F(DiagnosticMenuWithChains, DropsWithoutATrackerDoNothing)
{
    for (const char* input : {"DAW", "none"})
    {
        SCOPED_TRACE(input);
        test::ProcessorDeviceRig rig({}, 1, 512);
        rig.processor.setInput(input);
        const auto editor = openEditor(rig.processor);
        editor->handleDebugMenuResult(Item::dropInputItem);
        editor->handleDebugMenuResult(Item::dropOutputItem);
        EXPECT_EQ(rig.processor.trackerReference(), nullptr);
        test::deliverNotifications();
    }
}

// ---------------------------------------------------------------------------------------------
// Save graph.

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

int occurrences(const std::string& text, const std::string& word)
{
    int count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++count;
    return count;
}

// The temporary folder (TMPDIR) as a scratch folder of the test's own.
struct TemporaryFolder
{
    test::ScratchDirectory scratch;
    test::ScopedEnvironment tmpdir{"TMPDIR", scratch.root.c_str()};
};

TEST_F(DiagnosticMenuWithChains, SaveGraphReplacesTheFileInTheTemporaryFolder)
{
    TemporaryFolder folder;
    const auto target = folder.scratch.root / "graph";
    ASSERT_EQ(EditorComponent::graphFile(), target);
    test::ProcessorDeviceRig rig({}, 2, 512);
    const auto editor = openEditor(rig.processor);
    // Longer than a graph: anything of it left would show.
    folder.scratch.write("graph", std::string(200000, '~'));

    for (int save = 0; save < 2; ++save)
    {
        editor->handleDebugMenuResult(Item::saveGraphItem);
        const std::string written = readFile(target);
        EXPECT_EQ(written, rig.processor.graphDescription());
        EXPECT_EQ(occurrences(written, "digraph {"), 1);
        EXPECT_EQ(written.find('~'), std::string::npos);
    }
    EXPECT_NE(readFile(target).find("korvat::HardwareInputQuorPre2"), std::string::npos);
    // Nothing else is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.scratch.root),
                            std::filesystem::directory_iterator()),
              1);
}

// The graph lies in a folder that other users share: only its owner may read it, whatever the
// umask lets through and whatever mode the file it replaces had.
TEST_F(DiagnosticMenu, SaveGraphIsReadableAndWritableByItsOwnerOnly)
{
    TemporaryFolder folder;
    const auto target = folder.scratch.write("graph", "an older graph");
    std::filesystem::permissions(target, std::filesystem::perms(0644));
    QuorProcessor processor;
    const auto editor = openEditor(processor);
    for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(077)})
    {
        const mode_t before = ::umask(mask);
        editor->handleDebugMenuResult(Item::saveGraphItem);
        ::umask(before);
        struct stat status = {};
        ASSERT_EQ(::lstat(target.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, mode_t(0600)) << "umask " << std::oct << mask;
        EXPECT_EQ(readFile(target), processor.graphDescription());
    }
}

// A name planted in a shared temporary folder: the link is replaced, what it points to is not
// written through it.
TEST_F(DiagnosticMenuWithChains, SaveGraphNeverWritesThroughALink)
{
    TemporaryFolder folder;
    const auto victim = folder.scratch.write("elsewhere/keep", "precious");
    std::filesystem::create_symlink(victim, folder.scratch.root / "graph");
    test::ProcessorDeviceRig rig({}, 2, 512);
    const auto editor = openEditor(rig.processor);
    editor->handleDebugMenuResult(Item::saveGraphItem);
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(folder.scratch.root / "graph"));
    EXPECT_EQ(readFile(folder.scratch.root / "graph"), rig.processor.graphDescription());
}

struct UnwritableCase
{
    const char* name;
    // Makes the folder unusable for the save, inside the scratch folder.
    void (*spoil)(const std::filesystem::path& scratch);
};

const UnwritableCase unwritableCases[] = {
    {"no such temporary folder", [](const std::filesystem::path&) {}},
    {"graph is a folder",
     [](const std::filesystem::path& scratch)
     { std::filesystem::create_directories(scratch / "graph" / "inside"); }},
};

class SaveGraphFailure : public ::testing::TestWithParam<UnwritableCase>
{
};

TEST_P(SaveGraphFailure, WritesNothingAndSaysSoOnTheErrorStream)
{
    const UnwritableCase& c = GetParam();
    test::ScratchDirectory scratch;
    c.spoil(scratch.root);
    const bool noFolder = c.spoil == unwritableCases[0].spoil;
    const auto folder = noFolder ? scratch.root / "missing" : scratch.root;
    test::ScopedEnvironment tmpdir("TMPDIR", folder.c_str());
    QuorProcessor processor;
    const auto editor = openEditor(processor);
    {
        test::CapturedErrors errors;
        editor->handleDebugMenuResult(Item::saveGraphItem);
        EXPECT_NE(errors.text().find("Save graph: "), std::string::npos) << errors.text();
    }
    EXPECT_FALSE(std::filesystem::exists(scratch.root / "missing"));
    // Nothing written beside: the folder holds only what the case made.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.root))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, noFolder ? std::vector<std::string>{} : std::vector<std::string>{"graph"});
    test::deliverNotifications();
}

INSTANTIATE_TEST_SUITE_P(Folders, SaveGraphFailure, ::testing::ValuesIn(unwritableCases),
                         [](const auto& info) { return test::caseName(info.param.name); });

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
