#include "engine/filters/OverlapAddOutTukey.h"

#include <algorithm>
#include <cmath>

namespace korvat {

OverlapAddOutTukey::OverlapAddOutTukey(ParPool* pool) : ParFilter(pool) {}

bool OverlapAddOutTukey::fftSizeChanged(AudioNodeBase*)
{
    // A frame size arriving at the in port sets the block length of the out port; the out port
    // stays a time-domain stream.
    return out.setN(in.n, this);
}

void OverlapAddOutTukey::start(AudioNodeBase* from)
{
    startTransform(from, true);
}

void OverlapAddOutTukey::startTransform(AudioNodeBase* from, bool tapered)
{
    size = in.fftSize;
    hop = std::min(out.n, size);
    channels = std::min(in.nch, out.nch);
    outChannels = out.nch;
    fft = Fft(size, channels);

    const int taperLength = tapered ? std::max(0, size - 2 * in.n) : 0;
    taper.resize(taperLength);
    for (int i = 0; i < taperLength; ++i)
        taper.view(i) = 0.5f - 0.5f * std::cos(6.2831855f * static_cast<float>(i) /
                                               static_cast<float>(taperLength));
    output = Matrix(outChannels, size);
    overlap = Matrix(outChannels, size);
    advance = 0;
    Filter::start(from);
}

void OverlapAddOutTukey::preProcess()
{
    nextChannel.store(0, std::memory_order_relaxed);
    const Frame& frame = in.lastFrame;
    // An advance beyond the out port's block is cut to the block (the accumulator and the block
    // hold no more); a frame without the bins of this size cannot be transformed back and is
    // skipped like the first frame after a start.
    const bool usable = frame.bins >= size / 2 + 1 && frame.binStride == 1 && size > 0;
    advance = usable ? static_cast<int>(std::min<unsigned>(in.lastAdvance, hop)) : 0;
}

void OverlapAddOutTukey::run()
{
    if (advance == 0)
        return;
    const Frame& frame = in.lastFrame;
    const int rows = static_cast<int>(std::min<int64_t>(channels, frame.nch));
    const int half = static_cast<int>(taper.view.extents[0] / 2);
    const float* t = taper.view.data;
    for (;;)
    {
        const int ch = nextChannel.fetch_add(1, std::memory_order_relaxed);
        if (ch >= rows)
            return;
        float* row = output.row(ch);
        fft.inverseRow(ch, frame.re + ch * frame.channelStride, frame.im + ch * frame.channelStride,
                       row);
        for (int k = 0; k < half; ++k)
        {
            row[k] *= t[k];
            row[size - half + k] *= t[half + k];
        }
        const float scale =
            (1.0f / static_cast<float>(size)) * gain.load(std::memory_order_relaxed);
        for (int k = 0; k < size; ++k)
            row[k] *= scale;
    }
}

void OverlapAddOutTukey::postProcess()
{
    const int c = advance;
    if (c != 0)
    {
        const int rows = static_cast<int>(std::min<int64_t>(channels, in.lastFrame.nch));
        float* block = out.buffer.data();
        for (int ch = 0; ch < rows; ++ch)
        {
            const float* current = output.row(ch);
            float* pending = overlap.row(ch);
            for (int j = 0; j < c; ++j)
                block[static_cast<int64_t>(j) * outChannels + ch] = current[j] + pending[j];
            // Drop the c samples just sent, then add the rest of this frame.
            std::copy(pending + c, pending + size, pending);
            std::fill(pending + size - c, pending + size, 0.0f);
            for (int j = 0; j < size - c; ++j)
                pending[j] += current[c + j];
        }
    }
    out.process(Block{c, outChannels, out.buffer.data()}, this);
}

} // namespace korvat
