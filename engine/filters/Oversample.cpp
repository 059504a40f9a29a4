#include "engine/filters/Oversample.h"

#include <algorithm>
#include <cstddef>

namespace korvat {

bool Oversample::setFactor(int newFactor)
{
    if (newFactor < 1)
        return false;
    factor = newFactor;
    bool accepted = true;
    if (in.fs != 0.0)
    {
        accepted = out.setFs(static_cast<double>(factor) * in.fs, this);
        if (accepted && in.fftSize != 0)
            accepted = out.setFftSize(factor * in.fftSize, factor * in.n, this);
    }
    fitOutBuffer();
    return accepted;
}

bool Oversample::nChanged(AudioNodeBase* from)
{
    const bool accepted = from == &in ? out.setN(in.n * factor, this) : in.setN(out.n / factor, this);
    fitOutBuffer();
    return accepted;
}

bool Oversample::nchChanged(AudioNodeBase* from)
{
    const bool accepted = Filter::nchChanged(from);
    fitOutBuffer();
    return accepted;
}

bool Oversample::fsChanged(AudioNodeBase* from)
{
    if (from == &in)
        return out.setFs(in.fs * factor, this);
    return in.setFs(out.fs / factor, this);
}

bool Oversample::fftSizeChanged(AudioNodeBase* from)
{
    const bool accepted = from == &in
                              ? out.setFftSize(in.fftSize * factor, in.n * factor, this)
                              : in.setFftSize(out.fftSize / factor, out.n / factor, this);
    fitOutBuffer();
    return accepted;
}

void Oversample::start(AudioNodeBase* from)
{
    otherPort(from).start(this);
    // Zeroes the upper bins for the whole run, also when the out port was already running with
    // older contents.
    fitOutBuffer();
}

void Oversample::fitOutBuffer()
{
    if (!out.active)
        return;
    const size_t size = out.fftSize != 0 ? static_cast<size_t>(out.fftSize / 2 + 1) *
                                               static_cast<size_t>(out.nch) * 2
                                         : static_cast<size_t>(out.n) * static_cast<size_t>(out.nch);
    out.buffer.assign(size, 0.0f);
}

void Oversample::processFrame(Frame frame, unsigned advance, AudioNodeBase*)
{
    const int64_t outBins = out.fftSize / 2 + 1;
    const int64_t outNch = out.nch;
    // A stopped or time-domain out port has no spectrum to send.
    if (out.fftSize == 0 || out.buffer.size() != static_cast<size_t>(outBins * outNch * 2))
        return;
    // A frame wider than the out format (a format change not yet settled) is cut, never
    // written past the buffer.
    {
        float* re = out.buffer.data();
        float* im = re + outNch * outBins;
        const int64_t channels = std::min<int64_t>({frame.nch, in.nch, outNch});
        const int64_t bins = std::min(frame.bins, outBins);
        // The output transform scales by 1/N of its size, factor times the in size: the
        // spectrum is raised by the factor, so the signal keeps its level at the higher rate.
        const float gain = static_cast<float>(factor);
        for (int64_t c = 0; c < channels; ++c)
        {
            const float* srcRe = frame.re + c * frame.channelStride;
            const float* srcIm = frame.im + c * frame.channelStride;
            float* dstRe = re + c * outBins;
            float* dstIm = im + c * outBins;
            for (int64_t k = 0; k < bins; ++k)
            {
                dstRe[k] = srcRe[k * frame.binStride] * gain;
                dstIm[k] = srcIm[k * frame.binStride] * gain;
            }
        }
    }
    out.emitFrame(advance * static_cast<unsigned>(factor));
}

} // namespace korvat
