/*
 * Tests for VlkLookAndFeel: its colour overrides checked against a plain LookAndFeel_V4, the
 * static current-default bookkeeping across several instances, the fonts it hands out, popup item
 * sizes, and the pixels of its drawing routines. The drawing tests render into a transparent ARGB
 * image through juce::Graphics and then sample colours or alpha, so any pixel with nonzero alpha
 * was painted by the routine under test. The default-instance test needs no VlkLookAndFeel alive
 * when it starts, so every other test destroys its instance before returning.
 */
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "editor/VlkLookAndFeel.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

juce::Image blankImage(int width, int height)
{
    // The last argument clears the image, so every pixel starts at alpha 0; the checks below rely
    // on that to tell painted pixels from untouched ones.
    return juce::Image(juce::Image::ARGB, width, height, true);
}

// Largest alpha of any pixel in the rectangle.
int maxAlpha(const juce::Image& image, juce::Rectangle<int> area)
{
    // Starts at 0, so an empty rectangle returns 0, which the checks read as nothing drawn.
    int most = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            most = std::max(most, static_cast<int>(image.getPixelAt(x, y).getAlpha()));
    return most;
}

void expectColourNear(juce::Colour actual, juce::Colour expected)
{
    // A tolerance of 2 per channel absorbs rounding from anti-aliasing and alpha blending.
    EXPECT_NEAR(actual.getAlpha(), expected.getAlpha(), 2);
    EXPECT_NEAR(actual.getRed(), expected.getRed(), 2);
    EXPECT_NEAR(actual.getGreen(), expected.getGreen(), 2);
    EXPECT_NEAR(actual.getBlue(), expected.getBlue(), 2);
}

TEST(VlkLookAndFeel, ColourScheme)
{
    struct Case
    {
        int id;
        juce::uint32 argb;
    };
    // Each id is matched exactly against a full ARGB value, alpha included.
    const Case cases[] = {{juce::ResizableWindow::backgroundColourId, 0xff222222},
                          {juce::Slider::thumbColourId, 0xffd3d3d3},
                          {juce::Slider::trackColourId, 0xffd3d3d3},
                          {juce::Slider::textBoxTextColourId, 0xff000000},
                          {juce::Slider::textBoxBackgroundColourId, 0xffd3d3d3},
                          {juce::Slider::rotarySliderFillColourId, 0xffd3d3d3},
                          {juce::ComboBox::textColourId, 0xff000000},
                          {juce::ComboBox::backgroundColourId, 0xffd3d3d3},
                          {juce::Label::textColourId, 0xffffffff},
                          {juce::PopupMenu::backgroundColourId, 0xffd3d3d3},
                          {juce::PopupMenu::highlightedBackgroundColourId, 0xff222222},
                          {juce::PopupMenu::textColourId, 0xff000000},
                          {juce::PopupMenu::highlightedTextColourId, 0xffffffff},
                          {juce::TextButton::buttonColourId, 0xff555555},
                          {juce::TextButton::buttonOnColourId, 0xffd3d3d3}};
    VlkLookAndFeel laf;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(laf.findColour(c.id).getARGB(), c.argb);
    }

    // Everything else is LookAndFeel_V4's dark scheme.
    juce::LookAndFeel_V4 plain;
    // Ids the scheme leaves alone; comparing them with a fresh LookAndFeel_V4 keeps the test
    // independent of V4's actual values.
    const int untouched[] = {juce::Slider::backgroundColourId, juce::Label::outlineColourId,
                             juce::ComboBox::outlineColourId, juce::TextButton::textColourOffId};
    for (int id : untouched)
        EXPECT_EQ(laf.findColour(id), plain.findColour(id)) << id;
}

TEST(VlkLookAndFeel, NewestInstanceIsTheDefaultUntilTheDefaultGoes)
{
    // Captured before any instance exists, so the end of the test can check that JUCE's own
    // object, not a copy, is restored.
    auto& juceOwn = juce::LookAndFeel::getDefaultLookAndFeel();
    // Precondition: no VlkLookAndFeel is alive from an earlier test; otherwise this assertion
    // stops the test.
    ASSERT_EQ(VlkLookAndFeel::getCurrentDefault(), nullptr);

    auto first = std::make_unique<VlkLookAndFeel>();
    EXPECT_EQ(VlkLookAndFeel::getCurrentDefault(), first.get());
    auto second = std::make_unique<VlkLookAndFeel>();
    EXPECT_EQ(VlkLookAndFeel::getCurrentDefault(), second.get());

    // Destroying an instance that is not the default leaves the default alone.
    first.reset();
    EXPECT_EQ(VlkLookAndFeel::getCurrentDefault(), second.get());
    // The newest instance takes over again, while second is still alive.
    first = std::make_unique<VlkLookAndFeel>();

    // Destroying the default hands back JUCE's own, although another instance lives on.
    first.reset();
    // Once the default is destroyed there is no fallback to the still-living second instance.
    EXPECT_EQ(VlkLookAndFeel::getCurrentDefault(), nullptr);
    EXPECT_EQ(&juce::LookAndFeel::getDefaultLookAndFeel(), &juceOwn);
    second.reset();
    // Destroying the last, non-default instance changes nothing.
    EXPECT_EQ(&juce::LookAndFeel::getDefaultLookAndFeel(), &juceOwn);
}

TEST(VlkLookAndFeel, EveryFontUsesTheEmbeddedTypeface)
{
    VlkLookAndFeel laf;
    juce::ComboBox box;
    juce::Slider slider;
    // Each widget kind has a fixed height, independent of the widget passed in.
    const struct
    {
        const char* what;
        juce::Font font;
        float height;
    } cases[] = {{"combo box", laf.getComboBoxFont(box), 14.0f},
                 {"slider popup", laf.getSliderPopupFont(slider), 14.0f},
                 {"popup menu", laf.getPopupMenuFont(), 15.0f}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_FLOAT_EQ(c.font.getHeight(), c.height);
        EXPECT_EQ(c.font.getTypefaceName(), "Comfortaa");
        EXPECT_EQ(c.font.getTypefaceStyle(), "SemiBold");
    }

    // A label chooses the size, never the typeface.
    for (float height : {9.0f, 15.0f, 18.0f, 31.5f})
    {
        juce::Label label;
        // An italic font is set so that only the height is seen to carry over; the typeface name
        // is replaced.
        label.setFont(juce::Font(height, juce::Font::italic));
        const auto font = laf.getLabelFont(label);
        EXPECT_FLOAT_EQ(font.getHeight(), height);
        EXPECT_EQ(font.getTypefaceName(), "Comfortaa");
    }
}

TEST(VlkLookAndFeel, PopupMenuItemsAreFourFifthsOfTheBaseHeight)
{
    VlkLookAndFeel laf;
    const struct
    {
        const char* text;
        bool separator;
        int standardHeight;
    } cases[] = {{"1st order", false, 21}, {"raw", false, 30}, {"x", false, 0},
                 {"", true, 10},           {"", true, 0},      {"", true, 45}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.standardHeight);
        int baseWidth = 0;
        int baseHeight = 0;
        // The qualified call reaches the base class version, giving the reference size that the
        // override scales.
        laf.juce::LookAndFeel_V4::getIdealPopupMenuItemSize(c.text, c.separator, c.standardHeight,
                                                            baseWidth, baseHeight);
        int width = 0;
        int height = 0;
        laf.getIdealPopupMenuItemSize(c.text, c.separator, c.standardHeight, width, height);
        EXPECT_EQ(width, baseWidth);
        // For example, a base height of 21 gives 0.8 x 21 = 16.8, rounded to 17; a base of 0 gives
        // 0, clamped to 1.
        EXPECT_EQ(height, std::max(1, static_cast<int>(std::lround(0.8 * baseHeight))));
    }

    // The two cases with known base heights: an item of 21 and a separator of 10 / 10.
    int width = 0;
    int height = 0;
    laf.getIdealPopupMenuItemSize("a", false, 21, width, height);
    EXPECT_EQ(height, 17);
    laf.getIdealPopupMenuItemSize("", true, 10, width, height);
    // The expected 1 is the lower bound of the clamp above.
    EXPECT_EQ(height, 1);
}

class PopupItemDrawing : public ::testing::Test
{
protected:
    // Draws one 200 x 20 item onto a transparent image.
    juce::Image draw(const juce::String& text, bool active, bool highlighted, bool ticked,
                     bool separator = false)
    {
        // A transparent 200 x 20 image, so only what the item draws gets alpha.
        auto image = blankImage(200, 20);
        juce::Graphics g(image);
        // A bright green colour passed as the text colour; the black and white checks below would
        // fail if it were applied.
        const juce::Colour ignored(0xff00ff00);
        // Arguments after the flags: no submenu, a shortcut text and no icon.
        laf.drawPopupMenuItem(g, {0, 0, 200, 20}, separator, active, highlighted, ticked, false,
                              text, "Ctrl+X", nullptr, &ignored);
        return image;
    }

    VlkLookAndFeel laf;
};

TEST_F(PopupItemDrawing, TickIsADotTwelvePixelsFromTheLeft)
{
    // Ticked but not highlighted, so the dot shows in its normal colour on a transparent
    // background.
    const auto ticked = draw("5th order", true, false, true);
    // Diameter min(0.25 * 20, 16) = 5 around (12, 10): the four pixels at the centre are
    // fully inside, pixels 3 away are outside.
    for (const auto& p : {juce::Point<int>(11, 9), juce::Point<int>(12, 9),
                          juce::Point<int>(11, 10), juce::Point<int>(12, 10)})
        expectColourNear(ticked.getPixelAt(p.x, p.y), juce::Colours::black);
    // Each point lies 3 or more pixels from the centre (12, 10), beyond the 2.5 px radius.
    for (const auto& p : {juce::Point<int>(8, 10), juce::Point<int>(15, 10),
                          juce::Point<int>(12, 6), juce::Point<int>(12, 13)})
        EXPECT_EQ(ticked.getPixelAt(p.x, p.y).getAlpha(), 0) << p.toString();

    // On the highlight the dot takes the highlighted text's colour, so it stays visible.
    const auto onHighlight = draw("5th order", true, true, true);
    expectColourNear(onHighlight.getPixelAt(12, 10), juce::Colours::white);
    // x = 4 lies outside the dot, where only the highlight fill is seen.
    expectColourNear(onHighlight.getPixelAt(4, 10), juce::Colour(0xff222222));

    // Without the tick nothing is drawn left of the text area, which starts at x = 24.
    const auto plain = draw("5th order", true, false, false);
    // Columns 0 to 23 stay empty because the text area starts at x = 24.
    EXPECT_EQ(maxAlpha(plain, {0, 0, 24, 20}), 0);
    // Alpha above 200 shows the text was actually drawn.
    EXPECT_GT(maxAlpha(plain, {24, 0, 176, 20}), 200);
}

TEST_F(PopupItemDrawing, InactiveTextIsHalfTransparentAndHighlightFillsTheItem)
{
    const auto active = draw("raw", true, false, false);
    const auto inactive = draw("raw (bus too narrow)", false, false, false);
    const int activeAlpha = maxAlpha(active, {24, 0, 176, 20});
    const int inactiveAlpha = maxAlpha(inactive, {24, 0, 176, 20});
    // Active text reaches full opacity on at least one glyph pixel.
    EXPECT_EQ(activeAlpha, 255);
    // 128 is about half of 255, so inactive text is drawn at half alpha.
    EXPECT_NEAR(inactiveAlpha, 128, 2);

    const auto highlighted = draw("raw", true, true, false);
    // Opposite corners of the item both carry the fill, so the highlight covers the whole
    // rectangle.
    expectColourNear(highlighted.getPixelAt(1, 1), juce::Colour(0xff222222));
    expectColourNear(highlighted.getPixelAt(198, 18), juce::Colour(0xff222222));
    // The highlighted text is white on it: some pixel is much lighter than the fill.
    int lightest = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 24; x < 200; ++x)
            lightest = std::max(lightest, static_cast<int>(highlighted.getPixelAt(x, y).getRed()));
    EXPECT_GT(lightest, 200);
}

TEST_F(PopupItemDrawing, SeparatorIsAFaintLineThroughTheMiddle)
{
    const auto image = draw("", true, false, false, true);
    // A 1-px line centred on y = 10 covers half of rows 9 and 10.
    const int lineAlpha = maxAlpha(image, {0, 9, 200, 2});
    EXPECT_GT(lineAlpha, 20);
    // An upper bound of 79 keeps the line faint, never fully opaque.
    EXPECT_LE(lineAlpha, 77 + 2);
    // Rows 0 to 7 and 12 to 19 stay empty, so the line is no thicker than rows 8 to 11.
    EXPECT_EQ(maxAlpha(image, {0, 0, 200, 8}), 0);
    EXPECT_EQ(maxAlpha(image, {0, 12, 200, 8}), 0);
}

TEST(VlkLookAndFeel, DisabledLabelDrawsTextAndOutlineAtHalfAlpha)
{
    VlkLookAndFeel laf;
    juce::Label label({}, "Resolution");
    // Attached so that the label's colour lookups go through laf.
    label.setLookAndFeel(&laf);
    label.setColour(juce::Label::outlineColourId, juce::Colours::red);
    label.setBounds(0, 0, 120, 30);

    // Each call toggles the enabled state and draws into a fresh image, so the two results are
    // independent.
    auto render = [&](bool enabled)
    {
        label.setEnabled(enabled);
        auto image = blankImage(120, 30);
        juce::Graphics g(image);
        laf.drawLabel(g, label);
        return image;
    };
    const auto enabled = render(true);
    const auto disabled = render(false);
    // Detaches the label once rendering is done, so it no longer points at laf.
    label.setLookAndFeel(nullptr);

    // Text: the white glyph pixels inside the border.
    const juce::Rectangle<int> inside(4, 4, 112, 22);
    EXPECT_EQ(maxAlpha(enabled, inside), 255);
    EXPECT_NEAR(maxAlpha(disabled, inside), 128, 2);

    // Outline: the middle of the top edge, a 1-px stroke on the bounds' edge.
    const auto enabledEdge = enabled.getPixelAt(60, 0);
    const auto disabledEdge = disabled.getPixelAt(60, 0);
    EXPECT_GT(enabledEdge.getAlpha(), 100);
    EXPECT_GT(enabledEdge.getRed(), 200);
    // The disabled outline pixel has about half the enabled one's alpha.
    EXPECT_NEAR(disabledEdge.getAlpha(), enabledEdge.getAlpha() / 2.0, 2.0);
}

TEST(VlkLookAndFeel, ComboBoxIsARoundedFieldWithADownArrow)
{
    VlkLookAndFeel laf;
    juce::ComboBox box;
    auto image = blankImage(100, 30);
    juce::Graphics g(image);
    // A 100 x 30 box, not pressed, with the button area at x 70, y 0, 30 x 30.
    laf.drawComboBox(g, 100, 30, false, 70, 0, 30, 30, box);

    const juce::Colour field(0xffd3d3d3);
    expectColourNear(image.getPixelAt(4, 15), field);
    expectColourNear(image.getPixelAt(50, 2), field);
    // The corner pixel stays transparent because the field is rounded.
    EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0); // rounded corner
    // The arrow spans x 84..92 at y 11 and narrows to x 88 at y 19.
    expectColourNear(image.getPixelAt(87, 12), juce::Colours::black);
    expectColourNear(image.getPixelAt(88, 12), juce::Colours::black);
    // Points left of the arrow and below its tip show the field colour.
    expectColourNear(image.getPixelAt(80, 15), field);
    expectColourNear(image.getPixelAt(88, 22), field);
}

TEST(VlkLookAndFeel, LinearSliderIsATrackAndAThumb)
{
    VlkLookAndFeel laf;
    juce::Slider slider;
    const juce::Colour grey(0xffd3d3d3);
    // Taken from laf, which the colour test shows leaves this id at the V4 value.
    const auto outline = laf.findColour(juce::Slider::backgroundColourId);
    // Every style is drawn the same way.
    for (auto style :
         {juce::Slider::LinearHorizontal, juce::Slider::LinearVertical, juce::Slider::LinearBar})
    {
        auto image = blankImage(200, 40);
        juce::Graphics g(image);
        // Slider position 100 between 10 and 190, so the thumb is centred at x = 100.
        laf.drawLinearSlider(g, 10, 0, 180, 40, 100.0f, 10.0f, 190.0f, style, slider);
        // Track: y 17..23 across x 10..190; the thumb: x 92..108, y 10..30.
        expectColourNear(image.getPixelAt(30, 20), grey);
        expectColourNear(image.getPixelAt(170, 18), grey);
        EXPECT_EQ(image.getPixelAt(30, 14).getAlpha(), 0);
        EXPECT_EQ(image.getPixelAt(5, 20).getAlpha(), 0);
        expectColourNear(image.getPixelAt(100, 12), grey);
        expectColourNear(image.getPixelAt(100, 27), grey);
        EXPECT_EQ(image.getPixelAt(100, 8).getAlpha(), 0);
        EXPECT_EQ(image.getPixelAt(100, 31).getAlpha(), 0);
        // Its outline on the left edge, x = 92, in the base scheme's slider background.
        const auto edge = image.getPixelAt(92, 20);
        // The anti-aliased edge pixel is roughly the average of the thumb fill and the outline,
        // within 30.
        EXPECT_NEAR(edge.getRed(), (grey.getRed() + outline.getRed()) / 2, 30);
    }
}

TEST(VlkLookAndFeel, ButtonsRoundOnlyTheirFreeCorners)
{
    VlkLookAndFeel laf;
    // Opaque red, so alpha alone shows whether a pixel is covered.
    const juce::Colour red(0xffc00000);
    const struct
    {
        int connected;
        bool topLeftSquare;
        bool bottomRightSquare;
    } cases[] = {{0, false, false},
                 {juce::Button::ConnectedOnLeft, true, false},
                 {juce::Button::ConnectedOnRight | juce::Button::ConnectedOnTop, true, true},
                 {juce::Button::ConnectedOnBottom, false, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.connected);
        juce::TextButton button;
        button.setBounds(0, 0, 100, 30);
        // Connected edges are bit flags; top or left squares the top-left corner, right or bottom
        // squares the bottom-right one.
        button.setConnectedEdges(c.connected);
        auto image = blankImage(100, 30);
        {
            // The inner scope ends the Graphics before the pixels are read.
            juce::Graphics g(image);
            laf.drawButtonBackground(g, button, red, false, false);
        }
        // A pixel at (1, 1) is opaque only when that corner is square; a rounded corner leaves it
        // transparent or faint.
        EXPECT_EQ(image.getPixelAt(1, 1).getAlpha() > 200, c.topLeftSquare);
        EXPECT_EQ(image.getPixelAt(98, 28).getAlpha() > 200, c.bottomRightSquare);
        // The centre is fully covered in every case.
        EXPECT_EQ(image.getPixelAt(50, 15).getAlpha(), 255);
    }

    // Disabled: half alpha.
    juce::TextButton button;
    button.setBounds(0, 0, 100, 30);
    button.setEnabled(false);
    auto image = blankImage(100, 30);
    {
        juce::Graphics g(image);
        laf.drawButtonBackground(g, button, red, false, false);
    }
    // A disabled button is drawn at about half alpha.
    EXPECT_NEAR(image.getPixelAt(50, 15).getAlpha(), 128, 2);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
