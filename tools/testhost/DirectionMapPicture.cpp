/*
 * Renders a HemisphereImages map into a fixed 1360 x 860 picture. It fills the background, writes
 * each hemisphere's decayed image pixel by pixel into its disc, then draws the grid, marks, spots,
 * colour scale, legend, title and caption over it with JUCE graphics. picturePoint and paintImage
 * share one projection (screen x from -y, screen y from -x, radius sqrt(1 - |z|)), so marks and
 * spots are placed on the same geometry the images are painted with. mapColour turns a level in dB
 * below the map's level into a colour for both the images and the scale bar, so the two agree.
 * Only drawDirectionMap needs calling; the helpers rely on its layout constants.
 */
#include "tools/testhost/DirectionMapPicture.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

#include "editor/BinaryData.h"

namespace korvat
{

namespace
{

// The picture's layout, in pixels.
constexpr int pictureWidth = 1360;
constexpr int pictureHeight = 860;
constexpr float discRadius = 230.0f;
constexpr float discTop = 200.0f;
// Worked out: the upper disc is centred at x 340 and the lower at 950, with 150 px between their
// rims, both at y 430 and spanning y 200 to 660. The colour bar starts at x 1275, and its labels
// end by x 1343, inside the width.
constexpr float upperCentreX = 110.0f + discRadius;
constexpr float lowerCentreX = upperCentreX + 2.0f * discRadius + 150.0f;
constexpr float discCentreY = discTop + discRadius;
constexpr float scaleX = lowerCentreX + discRadius + 95.0f;
constexpr float scaleWidth = 20.0f;

const juce::Colour background(0xff23262b);
const juce::Colour textColour(0xffe4e6ea);
const juce::Colour dimText(0xffa4a9b2);
const juce::Colour gridColour = juce::Colours::white.withAlpha(0.28f);
const juce::Colour spotColour(0xff3ee0e8);

// The typeface is built from the embedded font data once, on the first call, and kept for the
// process; if it cannot be created, the default typeface at the requested height is returned
// instead.
juce::Font fontOfHeight(float height)
{
    static const juce::Typeface::Ptr typeface = juce::Typeface::createSystemTypefaceFor(
        BinaryData::ComfortaaSemiBold_ttf,
        static_cast<size_t>(BinaryData::ComfortaaSemiBold_ttfSize));
    if (typeface == nullptr)
        return juce::Font(height);
    juce::Font font(typeface);
    font.setHeight(height);
    return font;
}

// Equal-area radius of an elevation's ring: sqrt(1 - |sin e|).
float ringRadius(double elevationDegrees)
{
    // Elevation 0 gives 1 (the rim) and 90 gives 0 (the centre); the grid's rings at 30 and 60
    // degrees come out at 0.707 and 0.366 of the disc radius.
    return static_cast<float>(
        std::sqrt(1.0 - std::abs(std::sin(elevationDegrees * radiansPerDegree))));
}

// The unit point of an azimuth on a disc seen from above, front up and left to the left.
juce::Point<float> azimuthPoint(double azimuthDegrees)
{
    // Azimuth 0 gives (0, -1), up on screen since screen y grows downwards; 90 gives (-1, 0), to
    // the left; -45 gives (0.707, -0.707), up and to the right.
    const double a = azimuthDegrees * radiansPerDegree;
    return {static_cast<float>(-std::sin(a)), static_cast<float>(-std::cos(a))};
}

// One hemisphere's image: every screen pixel of the disc takes the map's energy at its place,
// interpolated between the four nearest pixel centres, in colour.
void paintImage(juce::Image& picture, const HemisphereImages& map, int h, float centreX,
                float rangeDb)
{
    const int s = map.size();
    const ArrayView<3>& images = map.decayed.view;
    // The floor keeps the division in the dB formula finite when the map's level is zero.
    const float level = std::max(map.level, 1e-30f);
    const juce::Image::BitmapData pixels(picture, juce::Image::BitmapData::readWrite);
    const int left = static_cast<int>(centreX - discRadius), top = static_cast<int>(discTop);
    const int span = static_cast<int>(2.0f * discRadius);
    // Neighbours past the map's edge repeat the edge pixel, so interpolation near the rim never
    // indexes outside the s x s image.
    const auto value = [&](int r, int c)
    { return images(h, std::clamp(r, 0, s - 1), std::clamp(c, 0, s - 1)); };
    for (int y = top; y < top + span; ++y)
        for (int x = left; x < left + span; ++x)
        {
            // The screen's x runs along u (the map's rows), its y along v (the columns).
            const float u = (static_cast<float>(x) + 0.5f - centreX) / discRadius;
            const float v = (static_cast<float>(y) + 0.5f - discCentreY) / discRadius;
            // Pixels of the bounding square outside the unit disc keep the background colour.
            if (u * u + v * v > 1.0f)
                continue;
            // Puts pixel centres on whole numbers: u = -1 gives -0.5 and u = 1 gives s - 0.5. With
            // s = 64 and u = 0, row is 31.5, halfway between rows 31 and 32, so fr = 0.5 weighs
            // them equally.
            const float row = (u + 1.0f) * 0.5f * static_cast<float>(s) - 0.5f;
            const float column = (v + 1.0f) * 0.5f * static_cast<float>(s) - 0.5f;
            const int r0 = static_cast<int>(std::floor(row)),
                      c0 = static_cast<int>(std::floor(column));
            const float fr = row - static_cast<float>(r0), fc = column - static_cast<float>(c0);
            const float energy =
                (1.0f - fr) * ((1.0f - fc) * value(r0, c0) + fc * value(r0, c0 + 1)) +
                fr * ((1.0f - fc) * value(r0 + 1, c0) + fc * value(r0 + 1, c0 + 1));
            // Zero energy becomes minus infinity, which mapColour shows as the bottom of its ramp.
            const float decibels = energy > 0.0f ? 10.0f * std::log10(energy / level)
                                                 : -std::numeric_limits<float>::infinity();
            pixels.setPixelColour(x, y, mapColour(decibels, rangeDb));
        }
}

void drawGrid(juce::Graphics& g, float centreX, bool upper)
{
    const juce::Point<float> centre(centreX, discCentreY);
    g.setColour(gridColour);
    for (const double elevation : {30.0, 60.0})
    {
        // Each ring's screen radius comes from the same equal-area formula as the projection, so
        // the rings pass through the pixels of that elevation.
        const float r = ringRadius(elevation) * discRadius;
        g.drawEllipse(centreX - r, discCentreY - r, 2.0f * r, 2.0f * r, 1.0f);
    }
    for (int azimuth = 0; azimuth < 360; azimuth += 30)
    {
        const juce::Point<float> p = azimuthPoint(azimuth);
        // Spokes at multiples of 90 degrees (front, left, back, right) get 1.6 times the alpha and
        // a wider line than the others.
        g.setColour(azimuth % 90 == 0 ? gridColour.withMultipliedAlpha(1.6f) : gridColour);
        // Spokes start at 35% of the 60-degree ring's radius, about 29 px from the centre, leaving
        // the zenith or nadir clear.
        g.drawLine(juce::Line<float>(centre + p * (ringRadius(60.0) * discRadius * 0.35f),
                                     centre + p * discRadius),
                   azimuth % 90 == 0 ? 1.2f : 0.8f);
    }
    g.setColour(juce::Colour(0xff9aa0aa));
    g.drawEllipse(centreX - discRadius, discCentreY - discRadius, 2.0f * discRadius,
                  2.0f * discRadius, 1.6f);

    // Azimuths around the rim, elevations along the spoke at -45 degrees.
    g.setFont(fontOfHeight(13.0f));
    g.setColour(dimText);
    // Twelve labels from -150 to 180 degrees, 20 px outside the rim; the left half reads positive
    // and the right half negative, as azimuthDegreesOf reports them.
    for (int azimuth = -150; azimuth <= 180; azimuth += 30)
    {
        const juce::Point<float> p = centre + azimuthPoint(azimuth) * (discRadius + 20.0f);
        g.drawText(juce::String(azimuth) + juce::String::fromUTF8("\xc2\xb0"),
                   juce::Rectangle<float>(60.0f, 16.0f).withCentre(p),
                   juce::Justification::centred);
    }
    // The four sides named next to their azimuths: front and back above and below, left and
    // right under their labels.
    g.setColour(textColour);
    g.setFont(fontOfHeight(13.0f));
    // The 17 px offsets move each side's name off its azimuth label so the two texts do not
    // overlap.
    const auto side = [&](const char* name, double azimuth, juce::Point<float> offset)
    {
        const juce::Point<float> p = centre + azimuthPoint(azimuth) * (discRadius + 20.0f) + offset;
        g.drawText(name, juce::Rectangle<float>(60.0f, 16.0f).withCentre(p),
                   juce::Justification::centred);
    };
    side("front", 0.0, {0.0f, -17.0f});
    side("back", 180.0, {0.0f, 17.0f});
    side("left", 90.0, {0.0f, 17.0f});
    side("right", -90.0, {0.0f, 17.0f});
    g.setColour(juce::Colours::white.withAlpha(0.7f));
    g.setFont(fontOfHeight(12.0f));
    for (const double elevation : {30.0, 60.0})
    {
        const juce::Point<float> p =
            centre + azimuthPoint(-45.0) * (ringRadius(elevation) * discRadius + 2.0f);
        // The lower disc labels the same rings with negative elevations, since a ring's radius
        // depends only on |sin e|.
        g.drawText(juce::String(upper ? elevation : -elevation, 0) +
                       juce::String::fromUTF8("\xc2\xb0"),
                   juce::Rectangle<float>(p.x + 2.0f, p.y - 14.0f, 40.0f, 14.0f),
                   juce::Justification::left);
    }
}

void drawMarks(juce::Graphics& g, const MapPicture& picture)
{
    for (const MapMark& mark : picture.marks)
    {
        const juce::Point<float> p = picturePoint(mark.direction);
        // A wide black ring under a narrow white one, and a black copy of the label 1 px off, keep
        // each mark readable on both dark and bright parts of the image.
        const float r = 9.0f;
        g.setColour(juce::Colours::black.withAlpha(0.8f));
        g.drawEllipse(p.x - r, p.y - r, 2.0f * r, 2.0f * r, 4.0f);
        g.setColour(juce::Colours::white);
        g.drawEllipse(p.x - r, p.y - r, 2.0f * r, 2.0f * r, 2.0f);
        g.setFont(fontOfHeight(15.0f));
        const juce::Rectangle<float> label(p.x + r + 2.0f, p.y - r - 14.0f, 24.0f, 16.0f);
        g.setColour(juce::Colours::black.withAlpha(0.8f));
        g.drawText(mark.label, label.translated(1.0f, 1.0f), juce::Justification::left);
        g.setColour(juce::Colours::white);
        g.drawText(mark.label, label, juce::Justification::left);
    }
    for (const MapSpot& spot : picture.spots)
    {
        const juce::Point<float> p = picturePoint(spot.direction);
        const float arm = 7.0f;
        // The same dark-under-light pairing is used for the spot crosses: a 3.5 px black stroke
        // drawn first, then the 1.6 px coloured stroke.
        for (const auto& [colour, width] :
             {std::pair{juce::Colours::black.withAlpha(0.8f), 3.5f}, std::pair{spotColour, 1.6f}})
        {
            g.setColour(colour);
            g.drawLine(p.x - arm, p.y, p.x + arm, p.y, width);
            g.drawLine(p.x, p.y - arm, p.x, p.y + arm, width);
        }
    }
}

void drawScale(juce::Graphics& g, float rangeDb)
{
    const juce::Rectangle<float> bar(scaleX, discTop, scaleWidth, 2.0f * discRadius);
    // One 1 px row per pixel of the 460 px bar, each coloured at its middle. Row 0 is at -rangeDb
    // * 0.5 / 460, near 0 dB, and the last row is near -rangeDb, so the bar reads top (loud) to
    // bottom (quiet).
    const int steps = static_cast<int>(bar.getHeight());
    for (int i = 0; i < steps; ++i)
    {
        const float decibels =
            -rangeDb * (static_cast<float>(i) + 0.5f) / static_cast<float>(steps);
        g.setColour(mapColour(decibels, rangeDb));
        g.fillRect(bar.getX(), bar.getY() + static_cast<float>(i), bar.getWidth(), 1.0f);
    }
    g.setColour(juce::Colour(0xff9aa0aa));
    g.drawRect(bar, 1.0f);
    g.setFont(fontOfHeight(13.0f));
    // For the default 30 dB range, ticks fall at 0, 10, 20 and 30 dB, at 0, 153, 307 and 460 px
    // down. The 0.01 slack keeps the last tick when float additions overshoot slightly.
    const float tick = rangeDb > 20.0f ? 10.0f : 5.0f;
    for (float decibels = 0.0f; decibels <= rangeDb + 0.01f; decibels += tick)
    {
        const float y = bar.getY() + bar.getHeight() * decibels / rangeDb;
        g.setColour(juce::Colour(0xff9aa0aa));
        g.drawLine(bar.getRight(), y, bar.getRight() + 5.0f, y, 1.0f);
        g.setColour(textColour);
        // Ticks are printed as negative numbers, and 0 as plain 0, never as -0.
        g.drawText(juce::String(decibels > 0.0f ? -decibels : 0.0f, 0),
                   juce::Rectangle<float>(bar.getRight() + 8.0f, y - 8.0f, 40.0f, 16.0f),
                   juce::Justification::left);
    }
    g.setColour(dimText);
    g.setFont(fontOfHeight(13.0f));
    g.drawText("dB re level",
               juce::Rectangle<float>(bar.getX() - 30.0f, bar.getY() - 30.0f, 100.0f, 16.0f),
               juce::Justification::centred);
}

void drawLegend(juce::Graphics& g, const MapPicture& picture)
{
    // The legend starts 72 px under the discs, at y 732, with one line every 22 px.
    float y = discTop + 2.0f * discRadius + 72.0f;
    const float x = 60.0f;
    g.setFont(fontOfHeight(14.0f));
    const auto degrees = juce::String::fromUTF8("\xc2\xb0");
    for (const MapMark& mark : picture.marks)
    {
        g.setColour(juce::Colours::white);
        g.drawEllipse(x + 2.0f, y + 2.0f, 12.0f, 12.0f, 1.8f);
        g.setColour(textColour);
        g.drawText(mark.label + ": simulated wave from azimuth " +
                       juce::String(azimuthDegreesOf(mark.direction), 1) + degrees + ", elevation " +
                       juce::String(elevationDegreesOf(mark.direction), 1) + degrees,
                   juce::Rectangle<float>(x + 24.0f, y, 560.0f, 16.0f), juce::Justification::left);
        y += 22.0f;
    }
    // The spots beside the marks, or in their place when there are none.
    float spotY = discTop + 2.0f * discRadius + 72.0f;
    // With marks present, the spots form a second column at x 640; otherwise they take the marks'
    // column at x 60.
    const float spotX = picture.marks.empty() ? x : 640.0f;
    for (size_t i = 0; i < picture.spots.size(); ++i)
    {
        const MapSpot& spot = picture.spots[i];
        g.setColour(spotColour);
        g.drawLine(spotX + 2.0f, spotY + 8.0f, spotX + 14.0f, spotY + 8.0f, 1.6f);
        g.drawLine(spotX + 8.0f, spotY + 2.0f, spotX + 8.0f, spotY + 14.0f, 1.6f);
        g.setColour(textColour);
        // Spots are numbered from 1 in their vector's order, the same numbering writeDirectionMap
        // prints.
        g.drawText("spot " + juce::String(static_cast<int>(i) + 1) + ": azimuth " +
                       juce::String(azimuthDegreesOf(spot.direction), 1) + degrees + ", elevation " +
                       juce::String(elevationDegreesOf(spot.direction), 1) + degrees + ", " +
                       juce::String(spot.decibels, 1) + " dB",
                   juce::Rectangle<float>(spotX + 24.0f, spotY, 560.0f, 16.0f),
                   juce::Justification::left);
        spotY += 22.0f;
    }
}

} // namespace

double azimuthDegreesOf(const Direction& d)
{
    // atan2 gives -180 to 180 degrees, with 0 on +x (front) and 90 on +y (left).
    return std::atan2(double(d.y), double(d.x)) / radiansPerDegree;
}

double elevationDegreesOf(const Direction& d)
{
    // The clamp keeps asin defined when rounding pushes z just past 1 or -1.
    return std::asin(std::clamp(double(d.z), -1.0, 1.0)) / radiansPerDegree;
}

juce::Colour mapColour(float decibels, float rangeDb)
{
    // A perceptually even ramp from black through purple, red and orange to pale yellow (after
    // the "inferno" colour map of matplotlib), read at equal steps.
    static const juce::uint32 ramp[] = {0xff000004, 0xff1f0c48, 0xff550f6d, 0xff88226a, 0xffba3655,
                                        0xffe35933, 0xfff98c0a, 0xfff9c932, 0xfffcffa4};
    constexpr int last = static_cast<int>(std::size(ramp)) - 1;
    // t is 1 at 0 dB and 0 at -rangeDb; the negated test also sends NaN and minus infinity to 0.
    float t = 1.0f + decibels / rangeDb;
    if (!(t > 0.0f))
        t = 0.0f;
    t = std::min(t, 1.0f) * static_cast<float>(last);
    // Scaled by 8, t picks a pair of neighbouring entries. With rangeDb 30 and -10 dB, t = 0.667 *
    // 8 = 5.33, a third of the way from entry 5 to entry 6. At t = 8 the index stays 7 with
    // fraction 1, reaching the last entry without reading past the table.
    const int i = std::min(static_cast<int>(t), last - 1);
    return juce::Colour(ramp[i]).interpolatedWith(juce::Colour(ramp[i + 1]),
                                                  t - static_cast<float>(i));
}

juce::Point<float> picturePoint(const Direction& d)
{
    // The projection of the maps: u = -y t, v = -x t, t = 1 / sqrt(1 + |z|).
    const float t = 1.0f / std::sqrt(1.0f + std::abs(d.z));
    // Elevation 0 (z = 0) goes to the lower disc, as the lower hemisphere's title states.
    const float centreX = d.z > 0.0f ? upperCentreX : lowerCentreX;
    // For d = (1, 0, 0), front on the horizon, t = 1 and the point is (centreX, 200), the top of
    // the disc; d = (0, 0, 1) lands on the upper disc's centre.
    return {centreX - d.y * t * discRadius, discCentreY - d.x * t * discRadius};
}

juce::Image drawDirectionMap(const HemisphereImages& map, const MapPicture& picture)
{
    juce::Image image(juce::Image::RGB, pictureWidth, pictureHeight, true);
    {
        juce::Graphics g(image);
        g.fillAll(background);
    }
    paintImage(image, map, HemisphereImages::upperImage, upperCentreX, picture.rangeDb);
    paintImage(image, map, HemisphereImages::lowerImage, lowerCentreX, picture.rangeDb);

    juce::Graphics g(image);
    drawGrid(g, upperCentreX, true);
    drawGrid(g, lowerCentreX, false);
    drawMarks(g, picture);
    drawScale(g, picture.rangeDb);
    drawLegend(g, picture);

    g.setColour(textColour);
    g.setFont(fontOfHeight(24.0f));
    g.drawText("Direction map", juce::Rectangle<float>(60.0f, 18.0f, 600.0f, 28.0f),
               juce::Justification::left);
    g.setFont(fontOfHeight(14.0f));
    g.setColour(dimText);
    // Caption lines sit 19 px apart from y 52; four of them end by y 127, above the hemisphere
    // titles at y 134.
    float y = 52.0f;
    for (const juce::String& line : picture.caption)
    {
        g.drawText(line, juce::Rectangle<float>(60.0f, y, 1100.0f, 18.0f),
                   juce::Justification::left);
        y += 19.0f;
    }
    g.setColour(textColour);
    g.setFont(fontOfHeight(16.0f));
    const auto degrees = juce::String::fromUTF8("\xc2\xb0");
    g.drawText("Upper hemisphere (elevation above 0" + degrees + ")",
               juce::Rectangle<float>(upperCentreX - discRadius, discTop - 66.0f, 2.0f * discRadius,
                                      20.0f),
               juce::Justification::centred);
    g.drawText("Lower hemisphere (elevation 0" + degrees + " and below)",
               juce::Rectangle<float>(lowerCentreX - discRadius, discTop - 66.0f, 2.0f * discRadius,
                                      20.0f),
               juce::Justification::centred);
    return image;
}

} // namespace korvat
