/*
 * Turns status words into per-channel carrier bits and writes them into the least significant bit
 * of each sample. MetadataInject::process reads the scale and the newest bits from its Metadata
 * source, rewrites every frame into the out port's buffer and passes that buffer on.
 */
#include "engine/metadata/MetadataInject.h"

#include <algorithm>
#include <cmath>

namespace korvat
{

std::array<int, metadataChannels> carrierBits(const std::array<uint16_t, metadataWords>& words)
{
    std::array<int, metadataChannels> bits{};
    for (int k = 0; k < metadataWords; ++k)
        for (int b = 0; b < 16; ++b)
            bits[static_cast<size_t>(16 * k + b)] = (words[static_cast<size_t>(k)] >> b) & 1;
    return bits;
}

// Example: 23.5 degrees gives 6016 steps; 200 degrees gives 51200, which is held to 32767.
std::array<uint16_t, metadataWords> arrayStatusWords(int modelId, double celsius)
{
    // NaN carries 0 degrees rather than an undefined conversion.
    const double steps = std::isnan(celsius) ? 0.0 : std::round(celsius * 256.0);
    const auto temperature = static_cast<int16_t>(std::clamp(steps, -32768.0, 32767.0));
    return {static_cast<uint16_t>(modelId), static_cast<uint16_t>(temperature), 0, 0, 0};
}

void injectCarrierBits(const float* in, float* out, int64_t channels,
                       const std::array<int, metadataChannels>& bits, double scale)
{
    const float inverse = static_cast<float>(1.0 / scale);
    for (int64_t c = 0; c < channels; ++c)
    {
        // Halving before rounding lands on even integers: at s = 8 and x = 0.3, x s / 2 = 1.2
        // rounds to 1, so q = 2; bit 1 makes q = 3, which is written back as 0.375.
        const int32_t half = carrierInteger(in[c] * scale / 2.0);
        int64_t q = 2 * static_cast<int64_t>(half);
        if (c < metadataChannels)
            q |= bits[static_cast<size_t>(c)];
        out[c] = static_cast<float>(q) * inverse;
    }
}

void MetadataInject::process(Block block, AudioNodeBase*)
{
    // The scale is read once per block, so every frame of the block is put on the same grid.
    const double s = source->scale.load(std::memory_order_relaxed);
    takeBits([](int) {});

    // The block must fit the out port's buffer; anything beyond it is dropped
    // rather than written past the buffer.
    const int64_t outChannels = out.nch;
    const int64_t capacityFrames =
        outChannels > 0 ? static_cast<int64_t>(out.buffer.size()) / outChannels : 0;
    const int64_t frames = std::min(block.frames, capacityFrames);
    const int64_t channels = std::min(block.nch, outChannels);
    float* target = out.buffer.data();
    for (int64_t f = 0; f < frames; ++f)
        injectCarrierBits(block.data + f * block.nch, target + f * outChannels, channels, bits, s);
    out.process(Block{frames, outChannels, target}, this);
}

} // namespace korvat
