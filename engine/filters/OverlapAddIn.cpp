#include "engine/filters/OverlapAddIn.h"

#include <algorithm>

namespace korvat
{

OverlapAddIn::OverlapAddIn(float padding, ParPool* pool) : OverlapAddInHann(padding, pool) {}

Latency OverlapAddIn::latency()
{
    if (!(in.fs > 0.0))
        return {0.0, false};
    return {0.0, true};
}

void OverlapAddIn::start(AudioNodeBase* from)
{
    startTransform(from, false);
}

void OverlapAddIn::preProcess()
{
    nextChannel.store(0, std::memory_order_relaxed);
    const Block& block = in.lastBlock;
    const int frames = static_cast<int>(block.frames);
    // A block longer than the in port's n is refused like an empty one: the frame goes out with
    // advance 0 and nothing changes.
    currentFrames = frames > 0 && frames <= blockCapacity && frames <= size ? frames : 0;
    if (currentFrames == 0)
        return;

    // Columns from the block's end up to n are cleared, so a block shorter than the one before
    // leaves none of its samples behind; the columns from n on are never written.
    const int64_t stride = block.nch;
    const int cleared = std::min(std::max(blockCapacity, currentFrames), size);
    for (int ch = 0; ch < channels; ++ch)
    {
        float* row = frame.row(ch);
        if (ch < stride)
            for (int i = 0; i < currentFrames; ++i)
                row[i] = block.data[i * stride + ch];
        else
            std::fill(row, row + currentFrames, 0.0f);
        std::fill(row + currentFrames, row + cleared, 0.0f);
    }
}

void OverlapAddIn::postProcess()
{
    out.emitFrame(static_cast<unsigned>(currentFrames));
}

} // namespace korvat
