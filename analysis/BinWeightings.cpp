/*
 * Builds the per-bin weight vectors of the direction maps. A-weighting samples the IEC curve at
 * each bin's frequency, band weights take the magnitude of a Butterworth cascade on the unit
 * circle, and flat weights are all 1. Each builder gets a buffer of the right length from
 * weightVector, which rejects negative counts, and then fills it bin by bin.
 */
#include "analysis/BinWeightings.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>

#include "engine/dsp/IirDesign.h"

namespace korvat
{

namespace
{

// pi / 20000: radians per sample per Hz on the 40 kHz design grid.
constexpr double radiansPerHz = 0.00015707963267948965;
constexpr double lowCutoff = std::numbers::pi / 25.0; // 800 Hz on the grid
constexpr double highCutoff = std::numbers::pi / 5.0; // 4000 Hz on the grid

// A count of 0 gives an empty buffer; only a negative count throws.
ArrayBuffer<1> weightVector(int count)
{
    if (count < 0)
        throw std::invalid_argument("bin weights: the bin count must not be negative");
    return ArrayBuffer<1>(count);
}

// The middle band's two sections multiply: the high-pass removes what lies below 800 Hz and the
// low-pass what lies above 4000 Hz. An unknown band type leaves h as constructed.
ZeroPoleGain bandFilter(int bandType)
{
    ZeroPoleGain h;
    switch (bandType)
    {
    case lowBand:
        h.cascade(butterworth(lowCutoff, 2, false));
        break;
    case middleBand:
        h.cascade(butterworth(lowCutoff, 2, true));
        h.cascade(butterworth(highCutoff, 2, false));
        break;
    case highBand:
        h.cascade(butterworth(highCutoff, 2, true));
        break;
    default:
        break;
    }
    return h;
}

} // namespace

float aWeighting(float f)
{
    // IEC 61672: R(f) = 12194^2 f^4 / ((f^2 + 20.6^2) sqrt((f^2 + 107.7^2)(f^2 + 737.9^2))
    // (f^2 + 12194^2)), with f^2, the numerator and the last factor in single precision.
    constexpr float f4Squared = 148693632.0f; // 12194^2
    const float f2 = f * f;
    const float numerator = f4Squared * (f2 * f2);
    const float highFactor = f2 + f4Squared;
    const double square = f2;
    // The constants 424.36, 11599.29 and 544496.41 are the formula's 20.6^2, 107.7^2 and 737.9^2.
    const double denominator = (square + 424.36) *
                               std::sqrt((square + 11599.29) * (square + 544496.41)) *
                               static_cast<double>(highFactor);
    const float r = static_cast<float>(static_cast<double>(numerator) / denominator);
    return r * 1.2589f;
}

ArrayBuffer<1> aWeightingWeights(float binHz, int count)
{
    ArrayBuffer<1> w = weightVector(count);
    for (int i = 0; i < count; ++i)
        w.view(i) = aWeighting(static_cast<float>(i) * binHz);
    return w;
}

ArrayBuffer<1> bandWeights(float binHz, int count, int bandType)
{
    ArrayBuffer<1> w = weightVector(count);
    const ZeroPoleGain h = bandFilter(bandType);
    for (int i = 0; i < count; ++i)
    {
        // The product is formed in float, as in aWeightingWeights, and only then widened. Example:
        // binHz 10 and i 3000 give 30000 Hz and 4.71 rad, which the clamp holds at pi, the 20 kHz
        // value.
        const double hz = static_cast<float>(i) * binHz;
        const double omega = std::min(hz * radiansPerHz, std::numbers::pi);
        w.view(i) = static_cast<float>(std::abs(h.evaluate(std::polar(1.0, omega))));
    }
    return w;
}

ArrayBuffer<1> flatWeights(int count)
{
    ArrayBuffer<1> w = weightVector(count);
    std::fill(w.storage.begin(), w.storage.end(), 1.0f);
    return w;
}

} // namespace korvat
