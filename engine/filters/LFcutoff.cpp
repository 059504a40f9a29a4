#include "engine/filters/LFcutoff.h"

#include <algorithm>
#include <complex>

#include "engine/dsp/SpanKernels.h"
#include "engine/encoder/ShTable.h"

namespace korvat
{

LFcutoff::LFcutoff(float cutoff, bool inverted) : cutoffHz(cutoff), invert(inverted) {}

void LFcutoff::start(AudioNodeBase* from)
{
    const int bins = out.fftSize > 0 ? out.fftSize / 2 + 1 : 0;
    const int channels = std::max(std::min(in.nch, out.nch), 0);
    orderResponse.resize(channels, bins);
    const SplitView<2>& g = orderResponse.view;
    // Without a transform size (formats not settled yet) the rows hold no bins: no bin spacing,
    // and nothing to design.
    const float binHz =
        bins > 0 ? static_cast<float>(out.fs) / static_cast<float>(out.fftSize) : 0.0f;
    for (int c = 0; c < channels; ++c)
    {
        float* re = g.re + c * g.strides[0];
        float* im = g.im + c * g.strides[0];
        int order = 0;
        int degree = 0;
        acnToOrderDegree(c, order, degree);
        if (order < 2 || !(binHz > 0.0f))
        {
            // Orders 0 and 1 pass; without a rate the higher orders have no response and
            // pass nothing.
            const float pass = order < 2 ? 1.0f : 0.0f;
            std::fill(re, re + bins, pass);
            std::fill(im, im + bins, 0.0f);
            continue;
        }
        // Bin 0 (f = 0, where 1/f has no value) is 0; the bins above from z = 1 - i n fc / f.
        re[0] = 0.0f;
        im[0] = 0.0f;
        const float n = static_cast<float>(order);
        for (int k = 1; k < bins; ++k)
        {
            const float f = binHz * static_cast<float>(k);
            const float inverseF = 1.0f / f;
            const std::complex<float> z(f * inverseF, -n * cutoffHz * inverseF);
            std::complex<float> response = std::exp(n * std::log(z));
            if (invert)
                response = 1.0f / response;
            re[k] = response.real();
            im[k] = response.imag();
        }
    }
    Filter::start(from);
}

void LFcutoff::processFrame(Frame frame, unsigned advance, AudioNodeBase* from)
{
    if (from != &in)
        return Filter::processFrame(frame, advance, from);
    const SplitView<2>& g = orderResponse.view;
    const int64_t outBins = out.fftSize > 0 ? out.fftSize / 2 + 1 : 0;
    const int64_t outChannels = out.nch;
    // The out port's planes, and the part of them the response covers: a frame whose layout
    // differs from the format at start cannot make the product run past either.
    if (outChannels <= 0 || outBins <= 0 ||
        static_cast<int64_t>(out.buffer.size()) < 2 * outChannels * outBins)
        return;
    const int64_t channels = std::min({frame.nch, g.extents[0], outChannels});
    const int64_t bins = std::min({frame.bins, g.extents[1], outBins});
    float* outRe = out.buffer.data();
    float* outIm = outRe + outChannels * outBins;
    for (int64_t c = 0; c < channels; ++c)
    {
        const SplitView<1> gain = g.row(c);
        const SplitView<1> product{outRe + c * outBins, outIm + c * outBins, {bins}, {1}};
        if (frame.binStride == 1)
        {
            const SplitView<1> x{frame.re + c * frame.channelStride,
                                 frame.im + c * frame.channelStride,
                                 {bins},
                                 {1}};
            complexMultiply(x, gain, product);
        }
        else
        {
            for (int64_t k = 0; k < bins; ++k)
            {
                const int64_t at = c * frame.channelStride + k * frame.binStride;
                const float xr = frame.re[at];
                const float xi = frame.im[at];
                product.re[k] = xr * gain.re[k] - xi * gain.im[k];
                product.im[k] = xr * gain.im[k] + xi * gain.re[k];
            }
        }
        std::fill(product.re + bins, product.re + outBins, 0.0f);
        std::fill(product.im + bins, product.im + outBins, 0.0f);
    }
    std::fill(outRe + channels * outBins, outRe + outChannels * outBins, 0.0f);
    std::fill(outIm + channels * outBins, outIm + outChannels * outBins, 0.0f);
    out.emitFrame(advance);
}

} // namespace korvat
