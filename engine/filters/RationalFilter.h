#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/dsp/IirDesign.h"
#include "engine/graph/Filter.h"

namespace korvat
{

// Runs cascades of IIR sections over time-domain blocks in transposed direct form II: either one
// cascade shared by all channels (every frame's channels filtered together, channel by channel
// innermost) or one cascade per channel. Samples enter and leave as floats; coefficients,
// registers and the values between the sections are double precision. Single precision does not
// hold the de-emphasis filter's 5 Hz poles at high rates: at 300 kHz and above its rounded
// coefficients put a pole outside the unit circle, and float registers leave errors of -20 dB and
// worse in the output already at 192 kHz.
//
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

    // Delay registers, double precision: section j, register l, channel c is at(j, l, c), so one
    // register row of one section holds the channels contiguously.
    struct Registers
    {
        std::array<int64_t, 3> extents{}; // sections, registers per section, channels
        std::vector<double> values;

        double* row(int64_t section, int64_t reg)
        {
            return values.data() + (section * extents[1] + reg) * extents[2];
        }
    };

    std::vector<std::vector<IirSection>> cascades;
    Registers state;

private:
    void processShared(const float* input, int64_t inputStride, int64_t frames);
    void processPerChannel(const float* input, int64_t inputStride, int64_t frames);

    // One frame's channels between the shared cascade's sections.
    std::vector<double> frameIn;
    std::vector<double> frameOut;
};

} // namespace korvat
