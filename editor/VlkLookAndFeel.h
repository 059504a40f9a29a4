#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace korvat
{

// The editor's look: the embedded Comfortaa SemiBold typeface for every font it hands out,
// light grey controls on a near-black window, and flatter buttons, popup menu items, combo
// boxes, labels and linear sliders than LookAndFeel_V4 draws. Colours not set here keep
// LookAndFeel_V4's dark scheme.
//
// While an instance exists it is JUCE's default look-and-feel (the newest instance wins), so
// menus and windows without a look-and-feel of their own are drawn by it too. Destroying the
// instance that is the default hands the default back to JUCE's own.
//
// Threading: message thread only, like every JUCE look-and-feel.
class VlkLookAndFeel : public juce::LookAndFeel_V4
{
public:
    VlkLookAndFeel();
    ~VlkLookAndFeel() override;

    // The current default look-and-feel when it is one of these, else null.
    static VlkLookAndFeel* getCurrentDefault();

    void drawButtonBackground(juce::Graphics& g, juce::Button& button,
                              const juce::Colour& backgroundColour, bool highlighted,
                              bool down) override;

    void drawPopupMenuItem(juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator,
                           bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                           const juce::String& text, const juce::String& shortcutKeyText,
                           const juce::Drawable* icon, const juce::Colour* textColour) override;
    juce::Font getPopupMenuFont() override;
    void getIdealPopupMenuItemSize(const juce::String& text, bool isSeparator,
                                   int standardMenuItemHeight, int& idealWidth,
                                   int& idealHeight) override;

    void drawComboBox(juce::Graphics& g, int width, int height, bool isButtonDown, int buttonX,
                      int buttonY, int buttonW, int buttonH, juce::ComboBox& box) override;
    juce::Font getComboBoxFont(juce::ComboBox& box) override;

    void drawLabel(juce::Graphics& g, juce::Label& label) override;
    juce::Font getLabelFont(juce::Label& label) override;

    void drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                          float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle style,
                          juce::Slider& slider) override;
    juce::Font getSliderPopupFont(juce::Slider& slider) override;

private:
    // A font of the given height (pixels) on `typeface`.
    juce::Font fontOfHeight(float height) const;

    // Made from the embedded TrueType data; shared by every font handed out.
    juce::Typeface::Ptr typeface;
};

} // namespace korvat
