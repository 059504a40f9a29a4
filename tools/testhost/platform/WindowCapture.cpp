/*
 * Reads an on-screen X window's pixels into 0xAARRGGBB values and tests whether it holds a window
 * two levels down. Each call opens its own display connection, which DisplayConnection closes when
 * the call returns. Both calls first install the process-wide error handler, so an X error such as
 * a bad window id makes the Xlib call fail instead of ending the process.
 */
#include "tools/testhost/platform/WindowCapture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cstdio>
#include <vector>

namespace korvat
{

namespace
{

// The exchange lets only the first caller install the handler, even when several threads call at
// once.
std::atomic<bool> handlerInstalled{false};

int reportXError(Display* display, XErrorEvent* event)
{
    char text[128] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    std::fprintf(stderr, "X error ignored: %s (request %d.%d, resource 0x%lx)\n", text,
                 event->request_code, event->minor_code, event->resourceid);
    // Returning lets Xlib carry on, and the request that failed reports the failure through its
    // own return value.
    return 0;
}

struct DisplayConnection
{
    Display* display = XOpenDisplay(nullptr);
    ~DisplayConnection()
    {
        if (display != nullptr)
            XCloseDisplay(display);
    }
};

// The position and width of a colour mask's bits.
struct Channel
{
    int shift = 0;
    int bits = 0;
};

// Example: mask 0xff0000 gives shift 16 and bits 8, and mask 0 gives shift 0 and bits 0. Counting
// stops at the first zero above the lowest set bit.
Channel channelOf(unsigned long mask)
{
    Channel c;
    if (mask == 0)
        return c;
    while ((mask & 1) == 0)
    {
        mask >>= 1;
        ++c.shift;
    }
    while ((mask & 1) != 0)
    {
        mask >>= 1;
        ++c.bits;
    }
    return c;
}

uint32_t to8Bits(unsigned long pixel, const Channel& c)
{
    const unsigned long value = (pixel >> c.shift) & ((1ul << c.bits) - 1);
    // Wider channels keep their top 8 bits, so a 10-bit 1023 gives 1023 >> 2 = 255. Narrower ones
    // are scaled to the full range, so a 5-bit 31 gives 255 and a 5-bit 16 gives 16 * 255 / 31 =
    // 131.
    if (c.bits >= 8)
        return static_cast<uint32_t>(value >> (c.bits - 8));
    return static_cast<uint32_t>(value * 255 / ((1ul << c.bits) - 1));
}

// The children of a window, bottom of the stack first; none when it cannot be read.
std::vector<Window> childrenOf(Display* display, Window window)
{
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0)
        return {};
    // The ids are copied before XFree, so the vector owns them.
    std::vector<Window> all(children, children + count);
    if (children != nullptr)
        XFree(children);
    return all;
}

} // namespace

void installXErrorHandler()
{
    if (!handlerInstalled.exchange(true))
        XSetErrorHandler(reportXError);
}

std::optional<bool> holdsEmbeddedWindow(uintptr_t windowId)
{
    installXErrorHandler();
    DisplayConnection connection;
    if (connection.display == nullptr)
        return std::nullopt;
    // Answers true at the first child that has children of its own. A child whose tree cannot be
    // read counts as having none.
    for (const Window child : childrenOf(connection.display, static_cast<Window>(windowId)))
        if (!childrenOf(connection.display, child).empty())
            return true;
    return false;
}

bool captureWindow(uintptr_t windowId, CapturedWindow& out, std::string& error)
{
    installXErrorHandler();
    DisplayConnection connection;
    if (connection.display == nullptr)
    {
        error = "no X display";
        return false;
    }
    const auto window = static_cast<Window>(windowId);
    XWindowAttributes attributes{};
    // XGetImage needs a viewable window, so unmapped windows are rejected here with a clearer
    // reason.
    if (XGetWindowAttributes(connection.display, window, &attributes) == 0 ||
        attributes.map_state != IsViewable || attributes.width <= 0 || attributes.height <= 0)
    {
        error = "the window is not on screen";
        return false;
    }
    if (attributes.visual == nullptr || attributes.visual->c_class != TrueColor ||
        attributes.depth < 24)
    {
        error = "the window's visual is not 24- or 32-bit true colour";
        return false;
    }

    // ZPixmap gives one packed value per pixel, which XGetPixel unpacks with the visual's masks
    // below.
    XImage* image = XGetImage(connection.display, window, 0, 0,
                              static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr)
    {
        error = "the window's pixels could not be read";
        return false;
    }
    const Channel red = channelOf(attributes.visual->red_mask);
    const Channel green = channelOf(attributes.visual->green_mask);
    const Channel blue = channelOf(attributes.visual->blue_mask);
    out.width = attributes.width;
    out.height = attributes.height;
    // The product is taken in size_t so that a large window does not overflow int.
    out.pixels.resize(static_cast<size_t>(out.width) * out.height);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
        {
            const unsigned long pixel = XGetPixel(image, x, y);
            out.pixels[static_cast<size_t>(y) * out.width + x] =
                0xff000000u | to8Bits(pixel, red) << 16 | to8Bits(pixel, green) << 8 |
                to8Bits(pixel, blue);
        }
    XDestroyImage(image);
    return true;
}

} // namespace korvat
