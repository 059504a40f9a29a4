/*
 * Builds the editor's look around the embedded typeface. The constructor sets the colour scheme
 * and installs the instance as JUCE's default, and the destructor gives the default back only
 * while this instance still holds it. Each draw override reads its colours through findColour
 * rather than fixed values, so colours set later on the look-and-feel (or, for labels, on the
 * label) are honoured. Every font method goes through fontOfHeight, which falls back to JUCE's
 * default typeface when the embedded one is missing.
 */
#include "editor/VlkLookAndFeel.h"

#include <algorithm>
#include <cstddef>

#include "editor/BinaryData.h"

namespace korvat
{

namespace
{

// lightGrey fills controls and menus, darkGrey fills buttons that are off, and windowGrey is both
// the window background and the menu highlight.
const juce::Colour lightGrey(0xffd3d3d3);
const juce::Colour darkGrey(0xff555555);
const juce::Colour windowGrey(0xff222222);

// Height of the fonts that JUCE makes from a bare typeface; the combo box and slider fonts
// keep it.
constexpr float defaultFontHeight = 14.0f;
// Used only by getPopupMenuFont.
constexpr float popupMenuFontHeight = 15.0f;

} // namespace

// fontOfHeight checks this pointer for null before using it, so a failed load only changes the
// typeface and nothing else.
VlkLookAndFeel::VlkLookAndFeel()
    : typeface(juce::Typeface::createSystemTypefaceFor(
          BinaryData::ComfortaaSemiBold_ttf,
          static_cast<std::size_t>(BinaryData::ComfortaaSemiBold_ttfSize)))
{
    setColour(juce::ResizableWindow::backgroundColourId, windowGrey);
    setColour(juce::Slider::thumbColourId, lightGrey);
    setColour(juce::Slider::trackColourId, lightGrey);
    setColour(juce::Slider::textBoxTextColourId, juce::Colours::black);
    setColour(juce::Slider::textBoxBackgroundColourId, lightGrey);
    setColour(juce::Slider::rotarySliderFillColourId, lightGrey);
    setColour(juce::ComboBox::textColourId, juce::Colours::black);
    setColour(juce::ComboBox::backgroundColourId, lightGrey);
    setColour(juce::Label::textColourId, juce::Colours::white);
    setColour(juce::PopupMenu::backgroundColourId, lightGrey);
    setColour(juce::PopupMenu::highlightedBackgroundColourId, windowGrey);
    setColour(juce::PopupMenu::textColourId, juce::Colours::black);
    setColour(juce::PopupMenu::highlightedTextColourId, juce::Colours::white);
    // From here on, components and menus without a look-and-feel of their own are drawn by this
    // instance.
    juce::LookAndFeel::setDefaultLookAndFeel(this);
    setColour(juce::TextButton::buttonColourId, darkGrey);
    setColour(juce::TextButton::buttonOnColourId, lightGrey);
}

VlkLookAndFeel::~VlkLookAndFeel()
{
    // Reset only while this instance is still the default, so destroying an older instance leaves
    // a newer instance's install in place.
    if (&juce::LookAndFeel::getDefaultLookAndFeel() == this)
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

VlkLookAndFeel* VlkLookAndFeel::getCurrentDefault()
{
    // dynamic_cast gives null when the default is JUCE's own look-and-feel or any other class.
    return dynamic_cast<VlkLookAndFeel*>(&juce::LookAndFeel::getDefaultLookAndFeel());
}

juce::Font VlkLookAndFeel::fontOfHeight(float height) const
{
    // Should the embedded font ever fail to load, JUCE's default typeface stands in.
    if (typeface == nullptr)
        return juce::Font(height);
    juce::Font font(typeface);
    font.setHeight(height);
    return font;
}

void VlkLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button,
                                          const juce::Colour& backgroundColour, bool highlighted,
                                          bool down)
{
    const auto bounds = button.getLocalBounds().toFloat().reduced(0.5f, 0.5f);

    // Keyboard focus raises saturation by 30 %, and without focus it is cut by 10 %; disabled
    // buttons are drawn at half alpha. A pressed button then moves 0.2 towards its contrasting
    // colour and a hovered one 0.05, with pressed taking precedence over hovered.
    auto base =
        backgroundColour.withMultipliedSaturation(button.hasKeyboardFocus(true) ? 1.3f : 0.9f)
            .withMultipliedAlpha(button.isEnabled() ? 1.0f : 0.5f);
    if (down)
        base = base.contrasting(0.2f);
    else if (highlighted)
        base = base.contrasting(0.05f);
    g.setColour(base);

    constexpr float cornerSize = 12.0f;
    const bool left = button.isConnectedOnLeft();
    const bool right = button.isConnectedOnRight();
    const bool top = button.isConnectedOnTop();
    const bool bottom = button.isConnectedOnBottom();
    // A corner stays rounded only when neither of its two sides joins a neighbour. For example, a
    // button connected on the right only keeps its top-left and bottom-left corners rounded.
    if (left || right || top || bottom)
    {
        // Square corners where the button joins a neighbour.
        juce::Path path;
        path.addRoundedRectangle(bounds.getX(), bounds.getY(), bounds.getWidth(),
                                 bounds.getHeight(), cornerSize, cornerSize, !(left || top),
                                 !(right || top), !(left || bottom), !(right || bottom));
        g.fillPath(path);
    }
    else
    {
        g.fillRoundedRectangle(bounds, cornerSize);
    }
}

void VlkLookAndFeel::drawPopupMenuItem(juce::Graphics& g, const juce::Rectangle<int>& area,
                                       bool isSeparator, bool isActive, bool isHighlighted,
                                       bool isTicked, bool /*hasSubMenu*/, const juce::String& text,
                                       const juce::String& /*shortcutKeyText*/,
                                       const juce::Drawable* /*icon*/,
                                       const juce::Colour* /*textColour*/)
{
    const auto x = area.getX();
    const auto y = area.getY();
    const auto w = area.getWidth();
    const auto h = area.getHeight();
    const auto textColour = findColour(juce::PopupMenu::textColourId);

    // A separator is a 1-pixel line across the item's full width at its vertical middle, at 30 %
    // of the text colour, and nothing else is drawn for it.
    if (isSeparator)
    {
        const auto middle = static_cast<float>(y + h / 2);
        g.setColour(textColour.withAlpha(0.3f));
        g.drawLine(static_cast<float>(x), middle, static_cast<float>(x + w), middle, 1.0f);
        return;
    }

    if (isHighlighted)
    {
        g.setColour(findColour(juce::PopupMenu::highlightedBackgroundColourId));
        g.fillRect(area);
    }

    // Active items are written in the highlight's text colour when highlighted, inactive ones
    // at half alpha.
    const auto itemColour =
        !isActive
            ? textColour.withMultipliedAlpha(0.5f)
            : (isHighlighted ? findColour(juce::PopupMenu::highlightedTextColourId) : textColour);

    if (isTicked)
    {
        // The tick is a dot centred 12 px from the item's left edge, in the text's colour so
        // that it stays visible on the highlight (the selected item is highlighted whenever
        // a combo box opens its list).
        const float diameter = std::min(0.25f * static_cast<float>(h), 16.0f);
        // This differs from itemColour only for inactive items, whose dot keeps the full text
        // colour while their text is at half alpha.
        g.setColour(isHighlighted && isActive ? itemColour : textColour);
        g.fillEllipse(static_cast<float>(x) + 12.0f - diameter / 2.0f,
                      static_cast<float>(y) + static_cast<float>(h) / 2.0f - diameter / 2.0f,
                      diameter, diameter);
    }

    g.setColour(itemColour);

    g.setFont(getPopupMenuFont());
    // The text is centred in the item minus a 24-px left column kept for the tick dot, and is
    // shortened with an ellipsis when it is too wide.
    g.drawText(text, juce::Rectangle<int>(x + 24, y, w - 24, h), juce::Justification::centred,
               true);
}

juce::Font VlkLookAndFeel::getPopupMenuFont()
{
    return fontOfHeight(popupMenuFontHeight);
}

void VlkLookAndFeel::getIdealPopupMenuItemSize(const juce::String& text, bool isSeparator,
                                               int standardMenuItemHeight, int& idealWidth,
                                               int& idealHeight)
{
    juce::LookAndFeel_V4::getIdealPopupMenuItemSize(text, isSeparator, standardMenuItemHeight,
                                                    idealWidth, idealHeight);
    // The base class's height is cut to 80 % and rounded, but never below 1 px: a 25-px row
    // becomes 20 px, and a 1-px height stays 1.
    idealHeight = std::max(1, juce::roundToInt(0.8f * static_cast<float>(idealHeight)));
}

void VlkLookAndFeel::drawComboBox(juce::Graphics& g, int width, int height, bool /*isButtonDown*/,
                                  int /*buttonX*/, int /*buttonY*/, int /*buttonW*/,
                                  int /*buttonH*/, juce::ComboBox& /*box*/)
{
    g.setColour(findColour(juce::ComboBox::backgroundColourId));
    // The whole component is filled; the button rectangle JUCE passes is ignored, and the arrow is
    // placed from the box width instead.
    g.fillRoundedRectangle(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 6.0f);

    // A downward arrow of half-width 4, centred 12 px from the right edge.
    const auto right = static_cast<float>(width);
    const auto middle = static_cast<float>(height) / 2.0f;
    juce::Path arrow;
    arrow.addTriangle(right - 16.0f, middle - 4.0f, right - 8.0f, middle - 4.0f, right - 12.0f,
                      middle + 4.0f);
    g.setColour(findColour(juce::ComboBox::textColourId));
    g.fillPath(arrow);
}

juce::Font VlkLookAndFeel::getComboBoxFont(juce::ComboBox& /*box*/)
{
    return fontOfHeight(defaultFontHeight);
}

void VlkLookAndFeel::drawLabel(juce::Graphics& g, juce::Label& label)
{
    constexpr float cornerSize = 5.0f;
    const auto bounds = label.getLocalBounds().toFloat();
    g.setColour(label.findColour(juce::Label::backgroundColourId));
    g.fillRoundedRectangle(bounds, cornerSize);

    // While the editor is open, it draws the text, so only the background and outline are drawn
    // here. An enabled label being edited is outlined at full alpha, while a disabled one is
    // outlined in its background colour, the last colour set.
    if (!label.isBeingEdited())
    {
        const float alpha = label.isEnabled() ? 1.0f : 0.5f;
        const auto font = getLabelFont(label);
        g.setColour(label.findColour(juce::Label::textColourId).withMultipliedAlpha(alpha));
        g.setFont(font);
        const auto textArea = getLabelBorderSize(label).subtractedFrom(label.getLocalBounds());
        // As many lines as whole font heights fit in the text area, at least 1: a 40-px area with
        // a 14-px font allows 2.
        const int lines = std::max(
            1, static_cast<int>(static_cast<float>(textArea.getHeight()) / font.getHeight()));
        g.drawFittedText(label.getText(), textArea, label.getJustificationType(), lines,
                         label.getMinimumHorizontalScale());
        g.setColour(label.findColour(juce::Label::outlineColourId).withMultipliedAlpha(alpha));
    }
    else if (label.isEnabled())
    {
        g.setColour(label.findColour(juce::Label::outlineColourId));
    }

    g.drawRoundedRectangle(bounds, cornerSize, 1.0f);
}

juce::Font VlkLookAndFeel::getLabelFont(juce::Label& label)
{
    // Keeps each label's own font height but draws it with the embedded typeface.
    return fontOfHeight(label.getFont().getHeight());
}

void VlkLookAndFeel::drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height,
                                      float sliderPos, float /*minSliderPos*/,
                                      float /*maxSliderPos*/, juce::Slider::SliderStyle /*style*/,
                                      juce::Slider& /*slider*/)
{
    // The track is a 6-px bar across the full slider width, centred vertically. The thumb is a 16
    // x 20 rectangle centred on sliderPos, and the style and range arguments are ignored.
    const int centreY = y + height / 2;

    g.setColour(findColour(juce::Slider::trackColourId));
    g.fillRoundedRectangle(static_cast<float>(x), static_cast<float>(centreY - 3),
                           static_cast<float>(width), 6.0f, 3.0f);

    const juce::Rectangle<float> thumb(sliderPos - 8.0f, static_cast<float>(centreY - 10), 16.0f,
                                       20.0f);
    g.setColour(findColour(juce::Slider::thumbColourId));
    g.fillRoundedRectangle(thumb, 4.0f);
    // The thumb's outline uses Slider::backgroundColourId, which the constructor leaves at
    // LookAndFeel_V4's value.
    g.setColour(findColour(juce::Slider::backgroundColourId));
    g.drawRoundedRectangle(thumb, 4.0f, 1.0f);
}

juce::Font VlkLookAndFeel::getSliderPopupFont(juce::Slider& /*slider*/)
{
    return fontOfHeight(defaultFontHeight);
}

} // namespace korvat
