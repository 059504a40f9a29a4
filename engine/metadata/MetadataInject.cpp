#include "engine/metadata/MetadataInject.h"

#include <algorithm>
#include <cmath>

namespace korvat {

void MetadataInject::process(Block block, AudioNodeBase*)
{
    const double s = source->scale.load(std::memory_order_relaxed);
    const float inverse = static_cast<float>(1.0 / s);

    for (int k = 0; k < metadataWords; ++k)
    {
        const uint16_t word = source->decodeWord(k);
        for (int b = 0; b < 16; ++b)
            bits[static_cast<size_t>(16 * k + b)] = (word >> b) & 1;
    }

    // The block must fit the out port's buffer; anything beyond it is dropped
    // rather than written past the buffer.
    const int64_t outChannels = out.nch;
    const int64_t capacityFrames =
        outChannels > 0 ? static_cast<int64_t>(out.buffer.size()) / outChannels : 0;
    const int64_t frames = std::min(block.frames, capacityFrames);
    const int64_t channels = std::min(block.nch, outChannels);
    float* target = out.buffer.data();
    for (int64_t f = 0; f < frames; ++f)
    {
        for (int64_t c = 0; c < channels; ++c)
        {
            const int32_t half = carrierInteger(block.data[f * block.nch + c] * s / 2.0);
            int64_t q = 2 * static_cast<int64_t>(half);
            if (c < metadataChannels)
                q |= bits[static_cast<size_t>(c)];
            target[f * outChannels + c] = static_cast<float>(q) * inverse;
        }
    }
    out.process(Block{frames, outChannels, target}, this);
}

} // namespace korvat
