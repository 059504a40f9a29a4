#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvat
{

// The X11 side of driving a plug-in's windows as a user does, for the test host: pointer and
// key events sent through the X test extension (as if from the real mouse and keyboard, so they
// reach whichever window is under the pointer, the plug-in's own included), and the top-level
// windows on screen found by title or kind. Uses the default display ($DISPLAY); each call opens
// its own connection. Every function returns false or nothing when there is no display or no
// test extension.

// A top-level window on screen, in root coordinates.
struct ScreenWindow
{
    uintptr_t id = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::string title;
    // Placed by its program, past any window manager: menus, tooltips.
    bool overrideRedirect = false;
};

// The viewable top-level windows, bottom of the stack first.
std::vector<ScreenWindow> screenWindows();

// The topmost viewable top-level window with this title.
std::optional<ScreenWindow> findScreenWindow(const std::string& title);

// Moves the pointer to (x, y) on the root window.
bool movePointer(int x, int y);
// Presses (down) or releases a pointer button (1 left, 2 middle, 3 right), with the left Alt key
// held around it when withAlt.
bool pressButton(int button, bool down, bool withAlt = false);

// Puts a top-level window at (x, y) on top of the others.
bool placeWindow(uintptr_t id, int x, int y);

// The root window and its size.
std::optional<ScreenWindow> rootWindow();

} // namespace korvat
