#pragma once

#include <optional>
#include <string>

namespace korvat
{

// The X display this process was given, as the host's windows and the plug-in module's JUCE see
// it.

// The display DISPLAY names; nothing when it is unset or empty.
std::optional<std::string> givenDisplay();

// JUCE, the plug-in module's copy as much as the host's own, connects to display ":0" when DISPLAY
// is unset or empty, whether or not a window is ever opened: the module's message thread does so
// as soon as the module is loaded, and a run then depends on whatever X server is there (and dies
// with it). When DISPLAY is unset or empty this sets it to a name that no X library can parse, so
// that every connection attempt fails at once, without contacting any server. Call first thing in
// main, before any thread starts (the environment is process-wide).
void keepAwayFromDisplaysNotGiven();

// Whether the host's own JUCE (not the module's, which has its own) holds a connection to the X
// display. JUCE opens it on first use and keeps it; when the server refuses it (no server there,
// its client limit reached by other programs, or no authorisation) JUCE carries on without one,
// and a plug-in editor embedded in a window of the host's then dereferences the missing
// connection. Message thread.
bool hostHasDisplayConnection();

} // namespace korvat
