#include "tools/testhost/PlotWindowsRun.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "editor/EditorComponent.h"
#include "tools/testhost/platform/DesktopInput.h"

namespace korvat
{

namespace
{

// The editor's diagnostic menu: the plot items 1 to 6 and "Save graph", with their windows'
// titles and the pictures' names.
struct PlotItem
{
    int id;
    const char* title;
    const char* name;
};

const PlotItem plotItems[] = {{EditorComponent::plotSyncItem, "Sync", "sync"},
                              {EditorComponent::plotBufferItem, "Buffer", "buffer"},
                              {EditorComponent::plotDistItem, "Dist", "dist"},
                              {EditorComponent::plotMatrixItem, "Matrix", "matrix"},
                              {EditorComponent::plotIRmagItem, "IR mag", "irmag"},
                              {EditorComponent::plotCPUItem, "CPU", "cpu"}};
constexpr int saveGraphItem = EditorComponent::saveGraphItem;
// Items are numbered from 1, "Save graph" last.
constexpr int menuItems = EditorComponent::saveGraphItem;

// A point on the logo, which the editor draws at its top left inside a 10-pixel margin.
constexpr int logoX = 60;
constexpr int logoY = 30;

// A menu takes a click only once it has been up for a quarter of a second, and it samples the
// buttons 20 times a second: the pointer rests on the item, then the button is held a while.
constexpr double menuSettles = 0.35;
constexpr double pressHeld = 0.15;
// Seconds for a raised window to be painted again before it is read.
constexpr double repaint = 0.4;
// How long a step waits for the plug-in before it counts as a problem.
constexpr double patience = 4.0;

// The open menu: the tallest window placed by its program.
std::optional<ScreenWindow> findMenu()
{
    std::optional<ScreenWindow> menu;
    for (const ScreenWindow& w : screenWindows())
        if (w.overrideRedirect && (!menu || w.height > menu->height))
            menu = w;
    return menu;
}

// Puts the open plot windows side by side below the editor (which JUCE's windows would cover,
// logo and all, where they first appear: at the top left of a screen without a window manager).
void layoutWindows()
{
    const auto root = rootWindow();
    const int width = root ? root->width : 1280;
    int x = 0, y = 220;
    for (const PlotItem& item : plotItems)
    {
        const auto window = findScreenWindow(item.title);
        if (!window)
            continue;
        if (x > 0 && x + window->width > width)
        {
            x = 0;
            y += window->height + 10;
        }
        placeWindow(window->id, x, y);
        x += window->width + 10;
    }
}

} // namespace

PlotWindowsRun::PlotWindowsRun(Vst3Host& hostToDrive, juce::File picturePrefix, double startSeconds)
    : host(hostToDrive), prefix(std::move(picturePrefix))
{
    add(startSeconds,
        [this]
        {
            host.openEditor();
            return true;
        });
    for (const PlotItem& item : plotItems)
        chooseFromMenu(item.id);
    saveGraph();
    // Let the plots fill, then each window on top of the others in turn for its picture.
    add(1.5,
        []
        {
            layoutWindows();
            return true;
        });
    for (const PlotItem& item : plotItems)
        capture(item.title, item.name);
    add(0.0,
        [this]
        {
            if (auto* editor = host.openedEditor())
                savePicture(reinterpret_cast<uintptr_t>(editor->getWindowHandle()), "editor");
            if (const auto root = rootWindow())
                savePicture(root->id, "screen");
            return true;
        });
}

void PlotWindowsRun::add(double delay, std::function<bool()> action,
                         std::function<std::string()> failure)
{
    steps.push_back({delay, std::move(action), std::move(failure)});
}

std::optional<PlotWindowsRun::FileIdentity> PlotWindowsRun::identify(const std::string& path)
{
    struct stat status = {};
    if (::lstat(path.c_str(), &status) != 0)
        return std::nullopt;
    return FileIdentity{S_ISREG(status.st_mode), static_cast<uint64_t>(status.st_dev),
                        static_cast<uint64_t>(status.st_ino)};
}

void PlotWindowsRun::saveGraph()
{
    // The plug-in saves where the editor says, in this process's temporary folder; it tells a
    // failure only on the standard error stream, so the run looks for the new file.
    add(0.0,
        [this]
        {
            graphPath = EditorComponent::graphFile().string();
            graphBefore = identify(graphPath);
            return true;
        });
    chooseFromMenu(saveGraphItem);
    add(
        0.0,
        [this]
        {
            const auto now = identify(graphPath);
            return now && now->regular && now != graphBefore;
        },
        [this]
        {
            return "\"Save graph\" saved no graph" +
                   (graphPath.empty() ? std::string() : " to " + graphPath);
        });
}

void PlotWindowsRun::chooseFromMenu(int item)
{
    add(0.3,
        [this]
        {
            const auto* editor = host.openedEditor();
            if (editor == nullptr)
                return false;
            const auto corner = editor->getScreenPosition();
            movePointer(corner.x + logoX, corner.y + logoY);
            return true;
        });
    add(0.05, [] { return pressButton(3, true, true); });
    add(0.05, [] { return pressButton(3, false); });
    add(0.1,
        [item]
        {
            const auto menu = findMenu();
            if (!menu)
                return false;
            // Items of equal height inside a 2-pixel border.
            const double itemHeight = (menu->height - 4) / double(menuItems);
            return movePointer(menu->x + menu->width / 2,
                               menu->y + 2 + static_cast<int>((item - 0.5) * itemHeight));
        });
    add(menuSettles, [] { return pressButton(1, true); });
    add(pressHeld, [] { return pressButton(1, false); });
    // The menu is gone once it has taken the click.
    add(0.1, [] { return !findMenu(); });
    add(0.2,
        []
        {
            layoutWindows();
            return true;
        });
}

void PlotWindowsRun::capture(const std::string& title, const std::string& name)
{
    add(0.0,
        [title]
        {
            // Whole on the screen (X reads no pixels past its edges), on top of the others.
            const auto window = findScreenWindow(title);
            const auto root = rootWindow();
            if (!window || !root)
                return false;
            const int x = std::max(0, std::min(window->x, root->width - window->width));
            const int y = std::max(0, std::min(window->y, root->height - window->height));
            return placeWindow(window->id, x, y);
        });
    add(repaint,
        [this, title, name]
        {
            const auto window = findScreenWindow(title);
            if (!window)
                return false;
            savePicture(window->id, name);
            return true;
        });
}

void PlotWindowsRun::savePicture(uintptr_t windowId, const std::string& name)
{
    const auto picture = prefix.getSiblingFile(prefix.getFileName() + "-" + name + ".png");
    saveWindowPicture(windowId, picture);
    written.push_back(picture);
}

double PlotWindowsRun::secondsNeeded() const
{
    double seconds = 1.0;
    for (const Step& step : steps)
        seconds += step.delay;
    return seconds;
}

void PlotWindowsRun::poll()
{
    const auto now = Clock::now();
    if (!started)
    {
        started = true;
        due = now + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(steps.front().delay));
    }
    if (finished() || now < due)
        return;
    if (!trying)
    {
        trying = true;
        firstTry = now;
    }
    bool done = false;
    try
    {
        done = steps[next].action();
    }
    catch (const std::exception& e)
    {
        trouble.push_back("step " + std::to_string(next) + ": " + e.what());
        done = true;
    }
    if (!done && std::chrono::duration<double>(now - firstTry).count() > patience)
    {
        const auto& failure = steps[next].failure;
        trouble.push_back("step " + std::to_string(next) + " of " + std::to_string(steps.size()) +
                          ": " + (failure ? failure() : "the plug-in did not answer in time"));
        done = true;
    }
    if (!done)
        return;
    trying = false;
    if (++next < steps.size())
        due = now + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(steps[next].delay));
}

} // namespace korvat
