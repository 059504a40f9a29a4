// GoogleTest entry point for the JUCE-based tests: JUCE's message manager and
// GUI subsystems live for the whole run.
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

// Last: Xlib's macros (None, Status, ...) would clash with names in the headers above.
#include <X11/Xlib.h>

namespace
{

// The tests' windows go on a bare X server (Xvfb without a window manager), where JUCE names
// atoms that only a window manager creates (WM_PROTOCOLS among them) and the server answers with
// protocol errors (BadAtom, by the dozen per window). Xlib's default handler ends the process on
// the first one; here they are ignored: a desktop with a window manager never raises them.
int ignoreXError(Display*, XErrorEvent*)
{
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    XSetErrorHandler(ignoreXError);
    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
