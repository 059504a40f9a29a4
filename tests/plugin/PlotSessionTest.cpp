// The diagnostic plots on a running processor whose input is a simulated array interface: a
// storm of rebuilds and restarts on other threads while plots of every kind repaint (run under
// AddressSanitizer and ThreadSanitizer in the JUCE sanitizer trees), and a live session whose
// plots are saved as pictures under the build tree.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "editor/ComponentWindow.h"
#include "editor/EditorComponent.h"
#include "editor/Plot3Mtrix.h"
#include "editor/PlotBufferFill.h"
#include "editor/PlotCPU.h"
#include "editor/PlotDist.h"
#include "editor/PlotIRmag.h"
#include "editor/PlotSync.h"
#include "editor/VlkLookAndFeel.h"
#include "engine/platform/OpenBlasLibrary.h"
#include "plugin/AudioDevice.h"
#include "plugin/QuorProcessor.h"
#include "plugin/platform/SimulatedArrayDevice.h"
#include "support/BuildKind.h"
#include "support/engine/NeedsOpenBlas.h"
#include "support/engine/ScratchDirectory.h"
#include "support/engine/ScriptedArrayDevice.h"
#include "support/juce/ObservedProcessor.h"
#include "support/juce/ProcessorDeviceRig.h"
#include "support/juce/Snapshots.h"
#include "support/juce/SteppedArrayDevice.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using test::plotSize;

constexpr const char* arrayName = test::simulatedArrayName;
// Sanitizer builds run shorter sessions.
using test::optimisedBuild;
constexpr double hostRate = 48000.0;

// A processor whose array input is a simulated interface of its own, its clock 150 ppm fast, on
// a simulated timeline that the host's audio thread drives: before each of its blocks the
// interface delivers every callback due by the block's time, on the host's thread. The processor,
// its chains and its devices read the timeline's clock, so whether the device timer (on the
// message thread) finds the host playing and the device delivering does not depend on how busy
// the machine is. The host's thread keeps about the pace of its blocks in real time, so that the
// rebuilds and plots of the other threads interleave with it as in a session.
struct Session
{
    Session(int order, int hostFrames) : type(config(), clock), frames(hostFrames)
    {
        clock.whileWaiting = [this](int64_t deadline) { type.runUntil(deadline); };
        processor.setClock(clock);
        processor.setDeviceFactory(
            [this](const std::string& name)
            { return std::make_unique<AudioDevice>(name, nullptr, type, clock); });
        processor.setOrder(order);
        processor.setInput(arrayName);
        processor.prepare(hostRate, hostFrames);
        test::deliverNotifications();
    }

    ~Session()
    {
        stopHost();
        processor.releaseResources();
        test::deliverNotifications();
        clock.whileWaiting = nullptr;
    }

    static SimulatedArrayConfig config()
    {
        SimulatedArrayConfig c;
        c.clockPpm = 150.0;
        return c;
    }

    // The host's audio thread: a block every block period of the timeline, and about every
    // block period of real time.
    void startHost()
    {
        hostRunning = true;
        host = std::thread(
            [this]
            {
                juce::AudioBuffer<float> buffer(89, frames);
                juce::MidiBuffer midi;
                const auto period = std::chrono::duration<double>(frames / hostRate);
                const auto periodNs = std::llround(frames / hostRate * 1e9);
                int64_t due = clock.now();
                auto next = std::chrono::steady_clock::now();
                while (hostRunning)
                {
                    type.runUntil(due);
                    clock.moveTo(due);
                    due += periodNs;
                    buffer.clear();
                    processor.processBlock(buffer, midi);
                    ++hostBlocks;
                    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
                    const auto now = std::chrono::steady_clock::now();
                    if (next < now)
                        next = now;
                    std::this_thread::sleep_until(next);
                }
            });
    }

    void stopHost()
    {
        hostRunning = false;
        if (host.joinable())
            host.join();
    }

    double blockSeconds() { return processor.getSink().n / processor.getSink().fs; }

    test::TimelineClock clock;
    test::SteppedArrayDeviceType type;
    int frames;
    test::NotificationCounts notes;
    test::ObservedProcessor processor{notes};
    std::atomic<bool> hostRunning{false};
    std::atomic<int64_t> hostBlocks{0};
    std::thread host;
};

// One plot of every kind on the processor's current chain.
struct PlotSet
{
    PlotSet(QuorProcessor& processor, double blockSeconds)
    {
        const auto tracker = processor.trackerReference();
        const auto core = processor.coreReference();
        plots.push_back(std::make_unique<PlotSync>(tracker));
        plots.push_back(std::make_unique<PlotBufferFill>(tracker));
        plots.push_back(std::make_unique<PlotDist>(tracker));
        plots.push_back(std::make_unique<Plot3Mtrix>(core));
        plots.push_back(std::make_unique<PlotIRmag>(core));
        plots.push_back(std::make_unique<PlotCPU>(processor.getPool(), blockSeconds));
        for (auto& plot : plots)
            plot->setSize(plotSize, plotSize);
    }

    void setSize(int size)
    {
        for (auto& plot : plots)
            plot->setSize(size, size);
    }

    // What each plot's timer does, then (unless only refreshing) a paint.
    void refreshAndPaint(bool paint = true)
    {
        for (auto& plot : plots)
        {
            if (auto* trackerPlot = dynamic_cast<TrackerPlot*>(plot.get()))
                trackerPlot->refresh();
            else if (auto* matrix = dynamic_cast<Plot3Mtrix*>(plot.get()))
                matrix->refresh();
            else if (auto* impulse = dynamic_cast<PlotIRmag*>(plot.get()))
                impulse->refresh();
            else if (auto* cpu = dynamic_cast<PlotCPU*>(plot.get()))
                cpu->refresh();
            if (paint)
                test::renderPlot(*plot);
        }
    }

    std::vector<std::unique_ptr<juce::Component>> plots;
};

// On a thread of the host's: order and input changes and prepares for another block length, each
// rebuilding the chain, until `count` are done; then storming goes false.
void stormOfRebuilds(Session& session, int count, std::atomic<bool>& storming,
                     std::atomic<int>& rebuilds)
{
    const int orders[] = {2, -1, 1, 2, 1};
    for (int i = 0; i < count; ++i)
    {
        session.processor.setOrder(orders[i % 5]);
        if (i % 5 == 3)
            session.processor.setInput(QuorProcessor::dawInput);
        if (i % 5 == 4)
            session.processor.setInput(arrayName);
        if (i % 4 == 2)
            session.processor.prepareToPlay(hostRate, i % 8 == 2 ? 256 : 512);
        ++rebuilds;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    storming = false;
}

using PlotSession = test::NeedsOpenBlas<>;

// Rebuilds (order and input changes, a new block length) on another thread, the device timer
// opening and closing the device (each time restarting the chain, which replaces the core), the
// host's audio thread calling in throughout, and on the message thread plots of the current chain
// and of chains long gone repainting: no plot may read a freed tracker or core (AddressSanitizer)
// and no read may race with the chain's threads (ThreadSanitizer).
TEST_F(PlotSession, PlotsRepaintThroughARebuildStorm)
{
    // Each rebuild builds an encoding chain, which takes a while under the sanitizers.
    const int rebuildCount = optimisedBuild ? 15 : 8;
    Session session(1, 512);
    session.startHost();
    std::vector<std::unique_ptr<PlotSet>> sets;
    auto newSet = [&]
    {
        // Small plots: the painting is what matters here, not its size. (The block length is the
        // test's own: the sink's format changes under a rebuild on the other thread.)
        sets.push_back(std::make_unique<PlotSet>(session.processor, 512 / hostRate));
        sets.back()->setSize(120);
    };
    newSet();

    std::atomic<bool> storming{true};
    std::atomic<int> rebuilds{0};
    std::thread rebuilder([&] { stormOfRebuilds(session, rebuildCount, storming, rebuilds); });

    int rounds = 0;
    while (storming || rounds < 10)
    {
        // The device timer, as the message thread runs it.
        session.processor.runDeviceTimer();
        if (rounds % 4 == 0)
            newSet();
        // Keep a few sets of earlier chains alive: their references go empty under them. Every
        // set refreshes each round; one of them, in turn, paints.
        if (sets.size() > 4)
            sets.erase(sets.begin() + 1);
        for (size_t i = 0; i < sets.size(); ++i)
            sets[i]->refreshAndPaint(i == size_t(rounds) % sets.size());
        ++rounds;
    }
    rebuilder.join();
    session.stopHost();
    EXPECT_EQ(rebuilds.load(), rebuildCount);
    EXPECT_GT(session.hostBlocks.load(), 0);
    sets.clear();
}

// The editor with all six plot windows open while the storm of the test above goes on: the
// processor's refreshes arrive on the message thread (posted by rebuilds on the other thread, and
// by the message thread's own), the plots' timers run from the message loop between them, and the
// menu's other items (drops, saving the graph, opening a window again) come in meanwhile. No
// plot may read a freed tracker or core, nor a window or plot be used after it went.
TEST_F(PlotSession, SixWindowsFollowARebuildStorm)
{
    const int rebuildCount = optimisedBuild ? 15 : 8;
    test::ScratchDirectory scratch;
    test::ScopedEnvironment tmpdir("TMPDIR", scratch.root.c_str());
    Session session(1, 512);
    auto editor = std::unique_ptr<EditorComponent>(
        dynamic_cast<EditorComponent*>(session.processor.createEditorIfNeeded()));
    ASSERT_NE(editor, nullptr);
    // Hidden: the test paints one plot each round itself; six live windows painting at 60 Hz would
    // take the whole message thread of a sanitizer build. Their plots' timers run all the same.
    for (int item = EditorComponent::plotSyncItem; item <= EditorComponent::plotCPUItem; ++item)
    {
        editor->handleDebugMenuResult(item);
        editor->plotWindow(item)->setVisible(false);
    }
    session.startHost();

    std::atomic<bool> storming{true};
    std::atomic<int> rebuilds{0};
    std::thread rebuilder([&] { stormOfRebuilds(session, rebuildCount, storming, rebuilds); });

    int rounds = 0;
    while (storming || rounds < 10)
    {
        // The message loop: the device timer, the posted refreshes, the plots' timers.
        juce::MessageManager::getInstance()->runDispatchLoopUntil(15);
        const int item = EditorComponent::plotSyncItem + rounds % 6;
        if (rounds % 3 == 0)
        {
            editor->handleDebugMenuResult(item);
            editor->plotWindow(item)->setVisible(false);
        }
        if (rounds % 5 == 1)
            editor->handleDebugMenuResult(rounds % 2 == 0 ? EditorComponent::dropInputItem
                                                           : EditorComponent::dropOutputItem);
        if (rounds % 7 == 2)
            editor->handleDebugMenuResult(EditorComponent::saveGraphItem);
        // What the windows show, painted as they would be.
        if (ComponentWindow* window = editor->plotWindow(item))
            if (juce::Component* plot = window->getContentComponent())
                test::renderPlot(*plot);
        ++rounds;
    }
    rebuilder.join();
    test::deliverNotifications();
    session.stopHost();
    for (int item = EditorComponent::plotSyncItem; item <= EditorComponent::plotCPUItem; ++item)
        EXPECT_NE(editor->plotWindow(item), nullptr);
    // The last refresh shows the chain the storm ended on: the device at order 1, with its tracker
    // and core.
    EXPECT_EQ(session.processor.getInput(), arrayName);
    const bool tracked = session.processor.trackerReference() != nullptr;
    const bool cored = session.processor.coreReference() != nullptr;
    EXPECT_TRUE(tracked);
    EXPECT_TRUE(cored);
    EXPECT_EQ(editor->plotWindow(EditorComponent::plotSyncItem)->getContentComponent() != nullptr,
              tracked);
    EXPECT_EQ(editor->plotWindow(EditorComponent::plotMatrixItem)->getContentComponent() != nullptr,
              cored);
    std::ifstream graph(scratch.root / "graph");
    EXPECT_TRUE(graph.good());
    editor.reset();
}

// The graph of a live order-5 device chain, saved through the menu: Graphviz reads it without
// complaint and draws it (as a picture for people, beside the plots' pictures).
TEST_F(PlotSession, SavedGraphOfTheLiveChainIsValidGraphviz)
{
    test::ScratchDirectory scratch;
    test::ScopedEnvironment tmpdir("TMPDIR", scratch.root.c_str());
    Session session(5, 512);
    auto editor = std::unique_ptr<EditorComponent>(
        dynamic_cast<EditorComponent*>(session.processor.createEditorIfNeeded()));
    ASSERT_NE(editor, nullptr);
    session.startHost();
    // Until the device timer has linked the device into the chain (bounded against a hang only).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!session.processor.hasDevice() && std::chrono::steady_clock::now() < giveUp)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    editor->handleDebugMenuResult(EditorComponent::saveGraphItem);
    session.stopHost();
    ASSERT_TRUE(session.processor.hasDevice());

    const auto graph = scratch.root / "graph";
    std::ifstream file(graph);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("korvat::HardwareInputQuorPre2"), std::string::npos);
    EXPECT_NE(text.str().find("korvat::AudioDevice"), std::string::npos);

    const auto picture =
        std::filesystem::current_path() / "plot-snapshots" / "live-graph-order5.png";
    std::filesystem::create_directories(picture.parent_path());
    const auto errors = scratch.root / "dot-errors";
    const std::string command = "dot -Tpng -o '" + picture.string() + "' '" + graph.string() +
                                "' 2>'" + errors.string() + "'";
    const int status = std::system(command.c_str());
    std::ifstream complaints(errors);
    std::stringstream said;
    said << complaints.rdbuf();
    EXPECT_EQ(status, 0) << said.str();
    EXPECT_EQ(said.str(), "");
    EXPECT_GT(std::filesystem::file_size(picture), 0u);
    editor.reset();
}

// Pictures for people: plots of an order-5 session on the simulated interface,
// its clock 150 ppm fast, after some seconds of playing with the message loop running (the
// device timer opens the device; the plots' timers refresh them), painted as the editor's
// look-and-feel paints them.
TEST_F(PlotSession, LiveOrderFiveSessionPictures)
{
    VlkLookAndFeel lookAndFeel;
    Session session(5, 512);
    PlotSet set(session.processor, session.blockSeconds());
    session.startHost();
    const double seconds = optimisedBuild ? 6.5 : 1.0;
    juce::MessageManager::getInstance()->runDispatchLoopUntil(static_cast<int>(seconds * 1000));
    // A loaded machine (a sanitizer, or two processors shared with other builds and tests) may
    // have run only a few host blocks by then, or have the device's chain still being built
    // (bounded against a hang only).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (session.processor.getInput() == arrayName &&
           (session.hostBlocks.load() < 40 || !session.processor.coreReference()) &&
           std::chrono::steady_clock::now() < giveUp)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(250);
    ASSERT_EQ(session.processor.getInput(), arrayName);
    // The matrix of the band that holds the scene's 1 kHz wave, as a user would pick it (the
    // core's bins reach up to 20 kHz).
    int band = 0;
    // No reference while a rebuild has the node out.
    if (const auto reference = session.processor.coreReference())
        if (const auto held = reference->hold())
        {
            const size_t bins = held->band.size();
            band = held->band[std::min(static_cast<size_t>(std::lround(1000.0 * bins / 20000.0)),
                                       bins - 1)];
        }
    dynamic_cast<Plot3Mtrix&>(*set.plots[3])
        .getBandSlider()
        .setValue(band, juce::sendNotificationSync);
    for (auto& plot : set.plots)
        if (auto* matrix = dynamic_cast<Plot3Mtrix*>(plot.get()))
            matrix->refresh();

    const char* names[] = {"live-sync",   "live-buffer", "live-dist",
                           "live-matrix", "live-irmag",  "live-cpu"};
    std::vector<juce::Image> images;
    for (size_t i = 0; i < set.plots.size(); ++i)
    {
        images.push_back(test::renderPlot(*set.plots[i]));
        test::savePlotImage(images.back(), names[i]);
    }
    const bool deviceOpen = session.processor.hasDevice();
    session.stopHost();

    // Whatever the machine's load: the plots show the current chain, and the host's blocks
    // (thread 0, red) are on the CPU plot.
    const auto& sync = dynamic_cast<PlotSync&>(*set.plots[0]);
    EXPECT_TRUE(sync.hasTracker());
    const auto& matrix = dynamic_cast<Plot3Mtrix&>(*set.plots[3]);
    EXPECT_TRUE(matrix.hasCore());
    const auto& impulse = dynamic_cast<PlotIRmag&>(*set.plots[4]);
    EXPECT_GE(impulse.transformLength(), PlotIRmag::shortestTransform);
    EXPECT_GT(test::countPixels(images[5], {0, 21, plotSize, plotSize - 21},
                                [](juce::Colour c) { return c.getRed() > 200 && c.getGreen() < 60; }),
              0);

    // What the device's delivery looks like depends on how well this machine kept real time
    // meanwhile (a loaded one holds the host's thread up, and the delays jump): for people to
    // look at, not for checks; the headless tests check the drawing.
    std::cout << "[ note     ] device " << (deviceOpen ? "open" : "not open") << ", "
              << sync.history().targetWrites << " ticks tracked; pictures in plot-snapshots/\n";
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
