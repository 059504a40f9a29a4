// JUCE declares its X window system only to sources that ask for its X headers; this source is
// compiled on its own (no unity batch, no precompiled header) so that the request is seen.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

#include "tools/testhost/platform/XDisplay.h"

namespace korvat
{

namespace
{

// No colon: Xlib and XCB refuse the name before they open a socket or look up a host.
constexpr const char* unusableDisplay = "none";

} // namespace

std::optional<std::string> givenDisplay()
{
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0' || std::string(name) == unusableDisplay)
        return std::nullopt;
    return std::string(name);
}

void keepAwayFromDisplaysNotGiven()
{
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0')
        setenv("DISPLAY", unusableDisplay, 1);
}

bool hostHasDisplayConnection()
{
    auto* windows = juce::XWindowSystem::getInstance();
    return windows != nullptr && windows->getDisplay() != nullptr;
}

} // namespace korvat
