/*
 * Filters interleaved float blocks through cascades of IIR sections whose registers are double
 * precision. setSections stores the cascades, and prepareState sizes and zeroes the registers for
 * them; process does nothing until prepareState has run. process checks that the channel counts
 * match, cuts the block into pieces that fit the out buffer, runs each piece through the shared or
 * the per-channel path, and hands every piece on. Both paths step each sample through runSection
 * once per section.
 */
#include "engine/filters/RationalFilter.h"

#include <algorithm>
#include <utility>

namespace korvat
{

void RationalFilter::setSections(const std::vector<std::vector<IirSection>>& newCascades)
{
    cascades = newCascades;
}

void RationalFilter::prepareState(AudioNodeBase* from)
{
    size_t sectionCount = 0;
    // Starting at 1 gives every section at least one register, since runSection always reads
    // register 0, even for a section with no coefficients.
    size_t registerCount = 1;
    for (const std::vector<IirSection>& cascade : cascades)
    {
        // The register rows follow the longest cascade and the widest section: cascades of 2 and 3
        // sections with at most 3 coefficients give extents {3, 3, channels}.
        sectionCount = std::max(sectionCount, cascade.size());
        for (const IirSection& section : cascade)
            registerCount = std::max({registerCount, section.a.size(), section.b.size()});
    }
    // A negative channel count gives no registers, and process then refuses every block.
    const int64_t channels = std::max(in.nch, 0);
    state.extents = {static_cast<int64_t>(sectionCount), static_cast<int64_t>(registerCount),
                     channels};
    state.values.assign(sectionCount * registerCount * static_cast<size_t>(channels), 0.0);
    frameIn.assign(static_cast<size_t>(channels), 0.0);
    frameOut.assign(static_cast<size_t>(channels), 0.0);
    Filter::start(from);
}

void RationalFilter::process(Block block, AudioNodeBase*)
{
    if (cascades.empty())
        return;
    const int64_t channels = state.extents[2];
    // One cascade is shared by all channels; two or more mean one cascade per channel, and
    // cascades beyond the channel count are never used.
    const bool perChannel = cascades.size() >= 2;
    // The registers hold exactly `channels` channels and the out buffer is laid out for out.nch:
    // anything else would read or write past them.
    if (channels == 0 || block.nch != channels || out.nch != channels)
        return;
    if (perChannel && static_cast<int64_t>(cascades.size()) < channels)
        return;
    // Capacity is counted in frames: a 1024-float buffer with 2 channels holds 512, so a
    // 1200-frame block goes out as pieces of 512, 512 and 176.
    const int64_t capacity = static_cast<int64_t>(out.buffer.size()) / channels;
    if (capacity == 0)
        return;

    int64_t done = 0;
    // This is a do-while so that an empty block still hands on one empty block.
    do
    {
        const int64_t frames = std::min(capacity, block.frames - done);
        const float* input = block.data + done * block.nch;
        if (perChannel)
            processPerChannel(input, block.nch, frames);
        else
            processShared(input, block.nch, frames);
        out.process(Block{frames, channels, out.buffer.data()}, this);
        done += frames;
    } while (done < block.frames);
}

namespace
{

// One section of the transposed direct form II over `count` channels at once: y := b0 x + s0,
// then s(l - 1) := s(l) + b(l) x - a(l) y for l = 1 ... m - 1 (the last register stays 0).
void runSection(const IirSection& section, double* registers, int64_t registerStride,
                const double* __restrict x, double* __restrict y, int64_t count)
{
    const size_t lb = section.b.size();
    const size_t la = section.a.size();
    // m is at least 1, so register 0 always exists; a[0] is never read, so each section is treated
    // as normalised to a0 = 1.
    const size_t m = std::max({la, lb, size_t{1}});
    const double b0 = lb > 0 ? section.b[0] : 0.0;
    const double* first = registers;
    for (int64_t c = 0; c < count; ++c)
        y[c] = b0 * x[c] + first[c];
    // Ascending order reads register l before step l + 1 overwrites it, so every update uses the
    // values left by the previous sample.
    for (size_t l = 1; l < m; ++l)
    {
        const double bl = l < lb ? section.b[l] : 0.0;
        const double al = l < la ? section.a[l] : 0.0;
        // registerStride is the distance between one section's registers: the channel count in
        // both paths, with the per-channel path offsetting the base by its channel.
        const double* next = registers + static_cast<int64_t>(l) * registerStride;
        double* target = registers + static_cast<int64_t>(l - 1) * registerStride;
        for (int64_t c = 0; c < count; ++c)
            target[c] = next[c] + bl * x[c] - al * y[c];
    }
}

} // namespace

void RationalFilter::processShared(const float* input, int64_t inputStride, int64_t frames)
{
    const int64_t channels = state.extents[2];
    float* output = out.buffer.data();
    const std::vector<IirSection>& sections = cascades.front();
    // x and y swap after each section, so each output becomes the next section's input without a
    // copy, and x ends up holding the result, or the input itself when the cascade is empty.
    double* x = frameIn.data();
    double* y = frameOut.data();

    for (int64_t f = 0; f < frames; ++f)
    {
        const float* in = input + f * inputStride;
        for (int64_t c = 0; c < channels; ++c)
            x[c] = in[c];
        for (size_t j = 0; j < sections.size(); ++j)
        {
            runSection(sections[j], state.row(static_cast<int64_t>(j), 0), channels, x, y,
                       channels);
            std::swap(x, y);
        }
        // Output is written interleaved with stride channels, which process has checked to equal
        // out.nch.
        float* frame = output + f * channels;
        for (int64_t c = 0; c < channels; ++c)
            frame[c] = static_cast<float>(x[c]);
    }
}

void RationalFilter::processPerChannel(const float* input, int64_t inputStride, int64_t frames)
{
    const int64_t channels = state.extents[2];
    float* output = out.buffer.data();

    // Channels form the outer loop: each channel runs the whole piece through its own cascade with
    // a count of 1.
    for (int64_t c = 0; c < channels; ++c)
    {
        const std::vector<IirSection>& sections = cascades[static_cast<size_t>(c)];
        for (int64_t f = 0; f < frames; ++f)
        {
            // Input is interleaved with the block's channel count, which process has checked to
            // equal channels.
            double x = input[f * inputStride + c];
            for (size_t j = 0; j < sections.size(); ++j)
            {
                double y = 0.0;
                // Register l of this section and channel is at row(j, l)[c].
                runSection(sections[j], state.row(static_cast<int64_t>(j), 0) + c, channels, &x, &y,
                           1);
                x = y;
            }
            output[f * channels + c] = static_cast<float>(x);
        }
    }
}

} // namespace korvat
