#include "editor/ComponentWindow.h"

namespace korvat
{

ComponentWindow::ComponentWindow(ComponentWindow** windowSlot, const juce::String& title)
    : juce::DocumentWindow(title, juce::Colours::lightgrey, juce::DocumentWindow::allButtons, true),
      slot(windowSlot)
{
    setUsingNativeTitleBar(true);
    setResizable(true, true);
    setVisible(true);
    ComponentWindow* const previous = *slot;
    *slot = this;
    delete previous;
}

ComponentWindow::~ComponentWindow() = default;

void ComponentWindow::closeButtonPressed()
{
    // Deleting the window here would leave the rest of this callback, and JUCE's code that
    // called it, running on a deleted object. The window leaves its slot at once (nothing else
    // deletes it from now on) and is owned by a message instead, which lets it go when the
    // message loop next runs, outside this callback.
    if (!weak_from_this().expired())
        return; // closing already
    if (*slot == this)
        *slot = nullptr;
    setVisible(false);
    // The plot goes now, not with the window: its timer would go on reading the pool, tracker or
    // core it shows until the message runs, and their owner may be deleted before that.
    clearContentComponent();
    auto closing = std::shared_ptr<ComponentWindow>(this);
    if (!juce::MessageManager::callAsync([closing] {}))
    {
        // The message loop is quitting and takes no more messages: the hidden window is left
        // to the process's end rather than deleted under this callback.
        new std::shared_ptr<ComponentWindow>(std::move(closing));
    }
}

} // namespace korvat
