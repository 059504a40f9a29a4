#include "engine/metadata/MetadataExtract.h"

#include <algorithm>
#include <cmath>

namespace korvat {

int32_t carrierInteger(double scaled)
{
    const double q = std::floor(scaled + 0.5);
    // NaN, infinities and values beyond 32 bits carry no bit.
    if (!(std::abs(q) < 2147483648.0))
        return 0;
    return static_cast<int32_t>(q);
}

uint16_t Metadata::decodeWord(int k) const
{
    float* frame = latest.load(std::memory_order_acquire);
    if (frame == nullptr)
        return 0;
    const int limit = static_cast<int>(frames.size() / 2);
    const double s = scale.load(std::memory_order_relaxed);
    uint16_t word = 0;
    for (int i = 16 * k; i < 16 * k + 16 && i < limit; ++i)
        word |= static_cast<uint16_t>(carrierBit(frame, i, s) << (i % 16));
    return word;
}

MetadataExtract::MetadataExtract(int modelId, float defaultScale, bool collect)
    : Metadata(modelId), collect(collect), defaultScale(defaultScale), estimator(1024)
{
}

void MetadataExtract::start(AudioNodeBase* from)
{
    latest.store(nullptr, std::memory_order_release);
    frames.assign(2 * static_cast<size_t>(std::max(nch, 0)), 0.0f);
    count.store(0, std::memory_order_relaxed);
    scale.store(defaultScale, std::memory_order_relaxed);
    activate(from);
}

void MetadataExtract::process(Block block, AudioNodeBase*)
{
    if (block.frames == 0 || nch == 0 || frames.empty())
        return;

    if (collect)
    {
        for (int64_t f = 0; f < block.frames; ++f)
        {
            const int64_t i = count.load(std::memory_order_relaxed);
            std::atomic_ref<float>(ring[static_cast<size_t>(i % ringSize)])
                .store(block.data[f * block.nch], std::memory_order_relaxed);
            count.fetch_add(1, std::memory_order_release);
        }
    }

    // Always fill the half that latest does not point to, then publish it. A reader may still
    // hold that half (published two blocks ago): the count, odd from here on until the half is
    // published, reaches every reader that loads one of the samples stored below.
    const uint64_t writes = frameWrites.load(std::memory_order_relaxed);
    frameWrites.store(writes + 1, std::memory_order_release);
    const size_t half = frames.size() / 2;
    float* first = frames.data();
    float* target = latest.load(std::memory_order_relaxed) == first ? first + half : first;
    // The halves were sized at start; a wider block contributes only the
    // channels they hold.
    const int64_t channels = std::min<int64_t>(static_cast<int64_t>(half), block.nch);
    const float* last = block.data + (block.frames - 1) * block.nch;
    for (int64_t c = 0; c < channels; ++c)
        storeRingField(target[c], last[c]);
    latest.store(target, std::memory_order_release);
    frameWrites.store(writes + 2, std::memory_order_release);
}

bool MetadataExtract::copyRing(std::array<float, ringSize>& oldestFirst)
{
    const int64_t collected = count.load(std::memory_order_acquire);
    if (collected < ringSize)
        return false;
    const int64_t split = collected % ringSize;
    for (int64_t i = 0; i < ringSize; ++i)
        oldestFirst[static_cast<size_t>(i)] =
            std::atomic_ref<float>(ring[static_cast<size_t>((split + i) % ringSize)])
                .load(std::memory_order_relaxed);
    return true;
}

} // namespace korvat
