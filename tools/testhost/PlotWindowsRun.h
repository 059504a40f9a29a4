#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

#include "tools/testhost/Vst3Host.h"

namespace korvat
{

// Opens the plug-in's diagnostic plot windows during a real-time run the way a user does: the
// plug-in's editor is opened, and for each plot its item is chosen from the editor's hidden menu
// (alt + right-click on the logo, then a click on the item), with pointer and key events sent to
// the X server; then the graph is saved through the same menu. Near the end of the run, while the
// plots are live, the windows are placed side by side and each is saved as a picture, with one of
// the whole screen.
//
// Needs an X server without a window manager of its own in the way (Xvfb): many window managers
// take alt + right-click for themselves.
//
// Threading: the host's thread, between blocks (poll never waits).
class PlotWindowsRun
{
public:
    // prefix: the pictures are prefix-editor.png, prefix-sync.png, -buffer, -dist, -matrix,
    // -irmag, -cpu and prefix-screen.png. The steps start startSeconds into the run.
    PlotWindowsRun(Vst3Host& host, juce::File prefix, double startSeconds = 1.0);

    // The run's length that all steps need when none has to wait for the plug-in.
    double secondsNeeded() const;
    // Takes the next step when it is due.
    void poll();
    bool finished() const { return next == steps.size(); }
    // What went wrong (a menu that did not open, a window that did not appear, a graph that was
    // not saved), one line each.
    const std::vector<std::string>& problems() const { return trouble; }
    // The pictures written.
    const std::vector<juce::File>& pictures() const { return written; }

private:
    // A step runs once its delay after the step before it has passed; an action that finds the
    // plug-in not ready yet (a menu or window not on screen) returns false and is tried again at
    // the next poll, for up to a few seconds, after which it counts as a problem and the run
    // goes on.
    struct Step
    {
        double delay; // seconds after the step before
        std::function<bool()> action;
        // What the problem says when the action never succeeds; none: that the plug-in did not
        // answer in time.
        std::function<std::string()> failure;
    };
    using Clock = std::chrono::steady_clock;
    // Which file a path names, without following a link: "Save graph" writes a new file and
    // renames it over the old one, so a saved graph is a regular file that was not there before.
    struct FileIdentity
    {
        bool regular = false;
        uint64_t device = 0;
        uint64_t inode = 0;
        bool operator==(const FileIdentity&) const = default;
    };
    static std::optional<FileIdentity> identify(const std::string& path);

    void add(double delay, std::function<bool()> action, std::function<std::string()> failure = {});
    void saveGraph();
    void chooseFromMenu(int item);
    void capture(const std::string& title, const std::string& name);
    void savePicture(uintptr_t windowId, const std::string& name);

    Vst3Host& host;
    juce::File prefix;
    std::vector<Step> steps;
    size_t next = 0;
    bool started = false;
    Clock::time_point due;
    Clock::time_point firstTry;
    bool trying = false;
    std::string graphPath;
    std::optional<FileIdentity> graphBefore;
    std::vector<std::string> trouble;
    std::vector<juce::File> written;
};

} // namespace korvat
