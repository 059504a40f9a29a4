#pragma once

#include <vector>

#include "engine/dsp/ArrayBuffer.h"
#include "engine/dsp/IirDesign.h"
#include "engine/graph/Filter.h"

namespace korvat
{

// Runs cascades of IIR sections over time-domain blocks in transposed direct form II: either one
// cascade shared by all channels (single precision, every frame's channels filtered as one
// vector) or one cascade per channel (double-precision arithmetic, float registers).
//
// Threading: process runs on the thread that pushes the blocks and takes no lock. setSections and
// start reallocate the cascades and registers and must not overlap a block being filtered (the
// graph's owner serialises them).
class RationalFilter : public Filter
{
public:
    // Copies the cascades; the registers follow at the next prepareState.
    void setSections(const std::vector<std::vector<IirSection>>& newCascades);

    // Sizes the registers for the current cascades and the in port's channel count, zeroes them,
    // then lets the start go on through the other port.
    void prepareState(AudioNodeBase* from);

    // Filters the block into the out port's buffer and hands it on. Nothing is handed on before
    // the first start, when the block's channel count differs from the registers', or when the
    // per-channel path has fewer cascades than channels. A block longer than the out buffer is
    // filtered and handed on in pieces that fit it.
    void process(Block block, AudioNodeBase* from) override;

    std::vector<std::vector<IirSection>> cascades;
    // Delay registers: section j, register l, channel c is state(j, l, c), so one register row of
    // one section holds the channels contiguously.
    ArrayBuffer<3> state;

private:
    void processShared(const float* input, int64_t inputStride, int64_t frames);
    void processPerChannel(const float* input, int64_t inputStride, int64_t frames);
};

} // namespace korvat
