#pragma once

#include <cstring>
#include <functional>
#include <utility>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace korvat::test
{

// The diagnostic plots' size in their windows.
constexpr int plotSize = 500;

// The window colour behind a plot (a plot window's background).
inline const juce::Colour windowColour{0xffd3d3d3};

// What a plot window shows of a component: the component painted with its children over the
// window's background, at its own size.
inline juce::Image renderPlot(juce::Component& component)
{
    juce::Image image(juce::Image::ARGB, component.getWidth(), component.getHeight(), true);
    juce::Graphics g(image);
    g.fillAll(windowColour);
    component.paintEntireComponent(g, false);
    return image;
}

// Saves a rendering as folder/name.png under the build tree (the test's working directory), for
// people to look at.
inline void saveSnapshot(const juce::Image& image, const juce::String& folder,
                         const juce::String& name)
{
    const auto directory = juce::File::getCurrentWorkingDirectory().getChildFile(folder);
    ASSERT_TRUE(directory.createDirectory());
    const auto file = directory.getChildFile(name + ".png");
    file.deleteFile();
    juce::FileOutputStream stream(file);
    ASSERT_TRUE(stream.openedOk());
    ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(image, stream));
}

// A plot's rendering, in plot-snapshots/.
inline void savePlotImage(const juce::Image& image, const juce::String& name)
{
    saveSnapshot(image, "plot-snapshots", name);
}

// A plot of the given kind on a source, at the plots' size, refreshed once and rendered.
template <typename Plot, typename Source> juce::Image paintedPlot(Source source)
{
    Plot plot(std::move(source));
    plot.setSize(plotSize, plotSize);
    plot.refresh();
    return renderPlot(plot);
}

// Whether two colours agree within `tolerance` in each of red, green and blue.
inline bool sameColour(juce::Colour a, juce::Colour b, int tolerance = 8)
{
    return std::abs(a.getRed() - b.getRed()) <= tolerance &&
           std::abs(a.getGreen() - b.getGreen()) <= tolerance &&
           std::abs(a.getBlue() - b.getBlue()) <= tolerance;
}

// Whether two images of the same size hold the same pixels.
inline bool samePixels(const juce::Image& a, const juce::Image& b)
{
    if (a.getBounds() != b.getBounds() || a.getFormat() != b.getFormat())
        return false;
    const juce::Image::BitmapData da(a, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData db(b, juce::Image::BitmapData::readOnly);
    for (int y = 0; y < a.getHeight(); ++y)
        if (std::memcmp(da.getLinePointer(y), db.getLinePointer(y),
                        static_cast<size_t>(a.getWidth() * da.pixelStride)) != 0)
            return false;
    return true;
}

inline int brightness(juce::Colour c)
{
    return (c.getRed() + c.getGreen() + c.getBlue()) / 3;
}

// Pixels of the area for which `wanted` holds.
inline int countPixels(const juce::Image& image, juce::Rectangle<int> area,
                       const std::function<bool(juce::Colour)>& wanted)
{
    int count = 0;
    area = area.getIntersection(image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            count += wanted(image.getPixelAt(x, y)) ? 1 : 0;
    return count;
}

inline bool isDark(juce::Colour c)
{
    return brightness(c) < 110;
}

// Mostly red, as the plots' red points (anti-aliased over white or black).
inline bool isReddish(juce::Colour c)
{
    return c.getRed() > 120 && c.getRed() > c.getGreen() + 60 && c.getRed() > c.getBlue() + 60;
}

inline bool isBluish(juce::Colour c)
{
    return c.getBlue() > 120 && c.getBlue() > c.getRed() + 60 && c.getBlue() > c.getGreen() + 60;
}

} // namespace korvat::test
