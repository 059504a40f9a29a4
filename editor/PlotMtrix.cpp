/*
 * Paints a rank-2 float array as coloured cells under a black grid. paint reads each element
 * through the view, asks colourFor for its colour and sizes the cells so the array fills the
 * component; colourFor interpolates linearly between seven fixed stops.
 */
#include "editor/PlotMtrix.h"

#include <algorithm>
#include <cmath>

namespace korvat
{

namespace
{

constexpr float colourStops[7][3] = {{0.2081f, 0.1663f, 0.5292f}, {0.0592f, 0.3599f, 0.8684f},
                                     {0.1182f, 0.6141f, 0.8993f}, {0.2166f, 0.7404f, 0.6785f},
                                     {0.4416f, 0.8116f, 0.3499f}, {0.7419f, 0.8734f, 0.1496f},
                                     {0.9932f, 0.9062f, 0.1439f}};

juce::Colour stopColour(int k)
{
    return juce::Colour::fromFloatRGBA(colourStops[k][0], colourStops[k][1], colourStops[k][2],
                                       1.0f);
}

} // namespace

PlotMtrix::PlotMtrix(const ArrayView<2>& matrix) : view(matrix) {}

PlotMtrix::~PlotMtrix() = default;

juce::Colour PlotMtrix::colourFor(float value)
{
    // A negated comparison, so NaN, for which every comparison is false, takes the first stop
    // along with the negatives.
    if (!(value >= 0.0f))
        return stopColour(0);
    const float t = std::min(value, 1.0f) * 6.0f;
    const int k = static_cast<int>(t);
    // Values of 1 and above give t = 6; returning here keeps k + 1 inside the seven stops. Below
    // that, 0.25 gives t = 1.5, k = 1, f = 0.5: halfway between stops 1 and 2.
    if (k >= 6)
        return stopColour(6);
    const float f = t - static_cast<float>(k);
    float rgb[3];
    for (int c = 0; c < 3; ++c)
        rgb[c] = (1.0f - f) * colourStops[k][c] + f * colourStops[k + 1][c];
    return juce::Colour::fromFloatRGBA(rgb[0], rgb[1], rgb[2], 1.0f);
}

void PlotMtrix::setView(const ArrayView<2>& matrix)
{
    view = matrix;
    repaint();
}

void PlotMtrix::paint(juce::Graphics& g)
{
    const int64_t rows = view.extents[0];
    const int64_t cols = view.extents[1];
    // Empty or unset arrays leave the component unpainted.
    if (rows <= 0 || cols <= 0 || view.data == nullptr)
        return;
    const float width = static_cast<float>(getWidth());
    const float height = static_cast<float>(getHeight());
    // Fractional sizes, so the cells tile the whole area; 3 rows in 100 pixels give 33.33 each.
    const float cellHeight = height / static_cast<float>(rows);
    const float cellWidth = width / static_cast<float>(cols);

    for (int64_t i = 0; i < rows; ++i)
        for (int64_t j = 0; j < cols; ++j)
        {
            g.setColour(colourFor(view(i, j)));
            juce::Path cell;
            cell.addRectangle(static_cast<float>(j) * cellWidth, static_cast<float>(i) * cellHeight,
                              cellWidth, cellHeight);
            g.fillPath(cell);
        }

    juce::Path grid;
    // Drawn after all cells so the lines lie over them; rows + 1 lines include both outer edges.
    for (int64_t i = 0; i <= rows; ++i)
    {
        const float y = static_cast<float>(i) * cellHeight;
        grid.startNewSubPath(0.0f, y);
        grid.lineTo(width, y);
    }
    for (int64_t j = 0; j <= cols; ++j)
    {
        const float x = static_cast<float>(j) * cellWidth;
        grid.startNewSubPath(x, 0.0f);
        grid.lineTo(x, height);
    }
    g.setColour(juce::Colours::black);
    g.strokePath(grid, juce::PathStrokeType(1.0f));
}

} // namespace korvat
