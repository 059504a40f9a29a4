#pragma once

#include <array>
#include <cstdint>

#include "engine/graph/Filter.h"
#include "engine/metadata/MetadataExtract.h"

namespace korvat
{

// The carrier bits of five status words: bit b of word k for channel 16k + b.
std::array<int, metadataChannels> carrierBits(const std::array<uint16_t, metadataWords>& words);

// Writes the array's status words back into the least significant bits of a
// resampled signal, so that a recording of the raw signals still carries them:
// every sample moves to the nearest point of the grid 2/s (halfway points move
// up) and takes its channel's metadata bit; channels from 80 on get bit 0.
// Runs on the thread that drives its chain.
class MetadataInject : public Filter
{
public:
    explicit MetadataInject(Metadata* source) : source(source) {}

    void process(Block block, AudioNodeBase* from) override;

    // Sets bits from the five words of the source's newest frame, all read from that one frame;
    // keeps the last block's bits when the producer overtook every read. afterChannel: the seam
    // of Metadata::decodeWords.
    template <typename AfterChannel> void takeBits(AfterChannel&& afterChannel)
    {
        std::array<uint16_t, metadataWords> words{};
        if (source->decodeWords(words, afterChannel))
            bits = carrierBits(words);
    }

    Metadata* source;
    std::array<int, metadataChannels> bits{};
};

// The status words an array sends: word 0 its model id, word 1 its temperature in degrees
// Celsius times 256 (signed, rounded to the nearest step and held to -128 ... 127.99609375),
// words 2 to 4 zero.
std::array<uint16_t, metadataWords> arrayStatusWords(int modelId, double celsius);

// One frame of `channels` samples at scale s: every sample moves to the nearest point of the grid
// 2/s (halfway points move up) and takes bits[c] as its carrier bit; channels from 80 on take
// bit 0. in and out may be the same frame.
void injectCarrierBits(const float* in, float* out, int64_t channels,
                       const std::array<int, metadataChannels>& bits, double scale);

} // namespace korvat
