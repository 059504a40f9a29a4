/*
 * Designs the upsampler's low-pass taps and builds Resample. windowedSinc makes a normalised
 * windowed sinc. The constructor hands the 64-tap, factor-2 response to the Interp and links in,
 * interp, resample4 and out in that order.
 */
#include "engine/filters/Resample.h"

#include <cmath>

#include "engine/graph/Graph.h"

namespace korvat {

ArrayBuffer<1> windowedSinc(int taps, int factor)
{
    ArrayBuffer<1> h(taps > 0 ? taps : 0);
    if (taps <= 0 || factor <= 0)
        return h;
    const float inverseFactor = 1.0f / static_cast<float>(factor);
    const float windowStep = 1.0f / static_cast<float>(taps + 2);
    float sum = 0.0f;
    for (int i = 0; i < taps; ++i)
    {
        // Centred index: with 64 taps, t runs from -31.5 to 31.5, so no tap lands on the sinc's
        // centre; s == 0 happens only for an odd tap count.
        const float t = static_cast<float>(i) - static_cast<float>(taps - 1) * 0.5f;
        const float s = inverseFactor * t * 3.1415927f;
        const float sinc = s == 0.0f ? 1.0f : std::sin(s) / s;
        h.view.data[i] = (std::cos(windowStep * t * 6.2831855f) + 1.0f) * 0.5f * sinc;
        sum += h.view.data[i];
    }
    // Dividing by the sum gives the filter unit gain at DC.
    const float scale = 1.0f / sum;
    for (int i = 0; i < taps; ++i)
        h.view.data[i] *= scale;
    return h;
}

namespace {

ArrayBuffer<1> upsamplerTaps()
{
    return windowedSinc(64, 2);
}

} // namespace

Resample::Resample() : interp(upsamplerTaps().view, 2)
{
    connectChain({&in, &interp, &resample4, &out});
}

std::unique_ptr<Resample> makeResample()
{
    return std::make_unique<Resample>();
}

} // namespace korvat
