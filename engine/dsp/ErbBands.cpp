#include "engine/dsp/ErbBands.h"

#include <cmath>
#include <numbers>

namespace korvat {

namespace {

// Rounded ERB numbers of the bins, kept as doubles so that a non-finite value
// (negative frequencies far below the scale's pole) never goes through an
// integer conversion; such a bin simply opens a band of its own.
template <typename Visit> void walkBins(int count, double binHz, double scale, Visit visit)
{
    double f = 0.0;
    for (int i = 0; i < count; ++i)
    {
        visit(i, erbNumber(f) * scale);
        f += binHz;
    }
}

} // namespace

double erbBandwidth(double f)
{
    return 24.7 + 0.107939 * f;
}

double erbNumber(double f)
{
    return 21.4 * std::log10(1.0 + 0.00437 * f);
}

std::vector<int> erbBandMap(int count, double binHz, double scale)
{
    std::vector<int> band;
    if (count <= 0)
        return band;
    band.resize(static_cast<size_t>(count));
    int current = -1;
    double previous = 0.0;
    walkBins(count, binHz, scale,
             [&](int i, double position)
             {
                 const double rounded = std::floor(position + 0.5);
                 if (i == 0 || rounded != previous)
                     ++current;
                 previous = rounded;
                 band[static_cast<size_t>(i)] = current;
             });
    return band;
}

namespace {

// Resizes the three cross-fade outputs and fills them with the "no neighbour"
// value, so that every bin not handled explicitly reads (0, 1, 0).
void resetWeights(int count, std::vector<int>& neighbour, std::vector<float>& ownWeight,
                  std::vector<float>& neighbourWeight)
{
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    neighbour.assign(n, 0);
    ownWeight.assign(n, 1.0f);
    neighbourWeight.assign(n, 0.0f);
}

} // namespace

void erbBandWeights(int count, double binHz, double scale, std::vector<int>& band,
                    std::vector<int>& neighbour, std::vector<float>& ownWeight,
                    std::vector<float>& neighbourWeight)
{
    band = erbBandMap(count, binHz, scale);
    resetWeights(count, neighbour, ownWeight, neighbourWeight);
    if (band.empty())
        return;

    const int bands = band.back() + 1;
    size_t first = 0;
    while (first < band.size())
    {
        const int b = band[first];
        size_t end = first;
        while (end < band.size() && band[end] == b)
            ++end;
        const size_t size = end - first;
        if (size > 1)
        {
            for (size_t j = first; j < end; ++j)
            {
                // Centre of the bin relative to the band's centre, in band widths.
                const float g =
                    (static_cast<float>(j - first) + 0.5f) / static_cast<float>(size) - 0.5f;
                const int other = g > 0.0f ? b + 1 : b - 1;
                if (other < 0 || other >= bands)
                    continue;
                const float own = (std::cos(std::numbers::pi_v<float> * g) + 1.0f) / 2.0f;
                neighbour[j] = other;
                ownWeight[j] = own;
                neighbourWeight[j] = 1.0f - own;
            }
        }
        first = end;
    }
}

void erbBandWeightsContinuous(int count, double binHz, double scale, std::vector<int>& band,
                              std::vector<int>& neighbour, std::vector<float>& ownWeight,
                              std::vector<float>& neighbourWeight)
{
    band = erbBandMap(count, binHz, scale);
    resetWeights(count, neighbour, ownWeight, neighbourWeight);
    if (band.empty())
        return;

    const int bands = band.back() + 1;
    walkBins(count, binHz, scale,
             [&](int i, double position)
             {
                 const size_t j = static_cast<size_t>(i);
                 // Offset from the centre of the rounded ERB number, in [-0.5, 0.5).
                 const double offset = position - std::floor(position + 0.5);
                 if (!std::isfinite(offset))
                     return;
                 const int other = offset >= 0.0 ? band[j] + 1 : band[j] - 1;
                 if (other < 0 || other >= bands)
                     return;
                 const double own = (std::cos(std::numbers::pi * offset) + 1.0) / 2.0;
                 neighbour[j] = other;
                 ownWeight[j] = static_cast<float>(own);
                 neighbourWeight[j] = static_cast<float>(1.0 - own);
             });
}

} // namespace korvat
