#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvat
{

// The X11 side of the test host's editor screenshots, kept away from JUCE's own headers.

// Makes X protocol errors non-fatal for the whole process: each is written to the standard error
// stream and ignored. Xlib's default handler exits the process, and a console host that puts a
// window on a bare X server (no window manager, as under Xvfb) meets such errors routinely.
// Idempotent; call on the message thread before any window goes on screen.
void installXErrorHandler();

// The pixels of a window on screen, children included, as 0xAARRGGBB, row by row.
struct CapturedWindow
{
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
};

// Reads back the window with the given X id from the default display ($DISPLAY). Returns false
// with the reason in `error` when there is no display, no such viewable window, or a visual
// other than 24- or 32-bit true colour.
bool captureWindow(uintptr_t windowId, CapturedWindow& out, std::string& error);

// Whether the window with the given X id holds a window two levels down: a plug-in editor's own
// window, which JUCE's host embeds (XEmbed) in a window of its own inside the editor's top-level
// window. False when there is no such window; nothing when the display cannot be opened.
std::optional<bool> holdsEmbeddedWindow(uintptr_t windowId);

} // namespace korvat
