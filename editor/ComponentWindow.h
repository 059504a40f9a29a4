#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

namespace korvat
{

// A desktop window of one diagnostic plot, owned through one of the editor's window slots (a
// pointer to a ComponentWindow pointer): the window puts itself into its slot and deletes the
// window that was there before. The slot's owner deletes the window it holds; the close button
// takes the window out of its slot and has it deleted once the close button's callback has
// returned. The window owns its content (a plot), which may be replaced or removed at any time.
//
// Threading: message thread only.
class ComponentWindow : public juce::DocumentWindow,
                        public std::enable_shared_from_this<ComponentWindow>
{
public:
    // A light grey window with all three title-bar buttons, the system's own title bar and a
    // resize corner, on the desktop and visible, in slot.
    ComponentWindow(ComponentWindow** slot, const juce::String& title);
    // Deletes the content; leaves the slot alone.
    ~ComponentWindow() override;

    // Takes the window out of its slot, hides it and deletes its content at once; the window
    // itself is deleted when the message loop next runs (or, should that never happen, when the
    // message queue is let go).
    void closeButtonPressed() override;

private:
    ComponentWindow** slot;

    JUCE_DECLARE_NON_COPYABLE(ComponentWindow)
};

} // namespace korvat
