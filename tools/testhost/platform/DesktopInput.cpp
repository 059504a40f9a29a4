/*
 * Implements the header's X11 calls with Xlib and the XTest extension. Each public function builds
 * its own local Connection, which opens the default display, checks for XTest and closes the
 * display when the function returns, so no state is kept between calls. screenWindows reads the
 * root's children from XQueryTree and keeps the viewable ones in the order it returns them.
 * findScreenWindow scans that list from the end to get the topmost match. The event and placement
 * functions flush before returning so the queued requests go out before the display closes.
 */
#include "tools/testhost/platform/DesktopInput.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "tools/testhost/platform/WindowCapture.h"

namespace korvat
{

namespace
{

struct Connection
{
    // A null display leaves hasTest false, so callers may check either field to detect failure.
    Connection() : display(XOpenDisplay(nullptr))
    {
        installXErrorHandler();
        int event = 0, error = 0, major = 0, minor = 0;
        // The null check short-circuits, so XTestQueryExtension is never called without a display.
        hasTest = display != nullptr &&
                  XTestQueryExtension(display, &event, &error, &major, &minor) != 0;
    }
    ~Connection()
    {
        if (display != nullptr)
            XCloseDisplay(display);
    }
    // Copying is deleted so the destructor closes each display exactly once.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* display;
    bool hasTest = false;
};

// The window's WM_NAME as its bytes (JUCE stores it as UTF-8, which XFetchName does not return).
std::string titleOf(Display* display, Window window)
{
    XTextProperty name{};
    std::string title;
    if (XGetWMName(display, window, &name) != 0 && name.value != nullptr)
    {
        // Only 8-bit properties are copied as raw bytes; 16- or 32-bit ones give an empty title.
        if (name.format == 8)
            title.assign(reinterpret_cast<const char*>(name.value), name.nitems);
        XFree(name.value);
    }
    return title;
}

} // namespace

std::vector<ScreenWindow> screenWindows()
{
    std::vector<ScreenWindow> found;
    Connection c;
    if (c.display == nullptr)
        return found;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // On failure nothing is returned to free, and the result is an empty list.
    if (XQueryTree(c.display, DefaultRootWindow(c.display), &root, &parent, &children, &count) == 0)
        return found;
    for (unsigned i = 0; i < count; ++i)
    {
        XWindowAttributes a{};
        // Unreadable, unmapped or hidden-by-ancestor windows are skipped.
        if (XGetWindowAttributes(c.display, children[i], &a) == 0 || a.map_state != IsViewable)
            continue;
        ScreenWindow w;
        w.id = children[i];
        w.x = a.x;
        w.y = a.y;
        w.width = a.width;
        w.height = a.height;
        w.overrideRedirect = a.override_redirect != 0;
        w.title = titleOf(c.display, children[i]);
        found.push_back(w);
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

std::optional<ScreenWindow> findScreenWindow(const std::string& title)
{
    const std::vector<ScreenWindow> windows = screenWindows();
    // The last match in bottom-first order is the topmost; for two windows titled "A" at indices 1
    // and 4, the one at 4 is returned.
    for (auto w = windows.rbegin(); w != windows.rend(); ++w)
        if (w->title == title)
            return *w;
    return std::nullopt;
}

bool movePointer(int x, int y)
{
    Connection c;
    if (!c.hasTest)
        return false;
    XTestFakeMotionEvent(c.display, DefaultScreen(c.display), x, y, CurrentTime);
    // Without the flush, the fake event could be dropped when the destructor closes the display.
    XFlush(c.display);
    return true;
}

bool pressButton(int button, bool down, bool withAlt)
{
    Connection c;
    if (!c.hasTest)
        return false;
    // Keycode 0 means no key maps to left Alt; the button is then sent without it.
    const KeyCode alt = XKeysymToKeycode(c.display, XK_Alt_L);
    if (withAlt && alt != 0)
        XTestFakeKeyEvent(c.display, alt, True, CurrentTime);
    XTestFakeButtonEvent(c.display, static_cast<unsigned>(button), down ? True : False,
                         CurrentTime);
    // Alt is released only after the button event, so that event is seen with the modifier held.
    if (withAlt && alt != 0)
        XTestFakeKeyEvent(c.display, alt, False, CurrentTime);
    XFlush(c.display);
    return true;
}

bool placeWindow(uintptr_t id, int x, int y)
{
    Connection c;
    // Moving and raising need only a display, not XTest.
    if (c.display == nullptr)
        return false;
    XMoveWindow(c.display, static_cast<Window>(id), x, y);
    XRaiseWindow(c.display, static_cast<Window>(id));
    XFlush(c.display);
    return true;
}

std::optional<ScreenWindow> rootWindow()
{
    Connection c;
    if (c.display == nullptr)
        return std::nullopt;
    ScreenWindow w;
    // x and y stay 0; the size is that of the default screen.
    w.id = DefaultRootWindow(c.display);
    w.width = DisplayWidth(c.display, DefaultScreen(c.display));
    w.height = DisplayHeight(c.display, DefaultScreen(c.display));
    return w;
}

} // namespace korvat
