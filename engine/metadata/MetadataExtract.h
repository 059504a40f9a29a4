#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/graph/AudioNode.h"
#include "engine/metadata/StepEstimator.h"
#include "engine/parallel/RingFields.h"

namespace korvat {

// The array's status words ride in the least significant bit of channels 0 to
// 79: at scale s, sample x of channel c gives q = floor(x s + 0.5) and bit b of
// word k is q & 1 of channel 16k + b. Word 0 is the model id, word 1 the
// temperature in degrees Celsius times 256 (signed).
constexpr int metadataWords = 5;
constexpr int metadataChannels = 16 * metadataWords;
// 2^23: a 24-bit device's samples map to their integers.
constexpr double fullScale24Bit = 8388608.0;

// floor(scaled + 0.5) as a 32-bit integer; 0 for NaN, infinities and values
// out of range.
int32_t carrierInteger(double scaled);

// The newest frames of a metadata tap and the scale they decode at.
//
// Threading: the tap's producer thread writes one half of `frames` and then
// publishes it through `latest` (samples are stored and loaded as ring fields,
// so a concurrent read never tears a sample); readers (a metadata thread, the audio thread
// of an injector) read the half `latest` points to. The producer refills that half two blocks
// later: decodeWord alone sees a complete frame only when it finishes within one block period,
// decodeWords and decodeTemperature always do (they read again when the producer may have
// overtaken them). `scale` is written by the start and by the metadata thread and read by
// decoders.
class Metadata
{
public:
    // Reads of one frame before decodeWords gives up.
    static constexpr int readAttempts = 3;

    explicit Metadata(int marker) : marker(marker) {}

    // Word k (0 ... 4) from the newest frame; bits whose channel is missing are
    // 0, and so is every bit before the first frame.
    uint16_t decodeWord(int k) const;

    // Words 0 ... words.size() - 1 (at most five), all from one and the same frame, the newest
    // when the read began (all 0 before the first frame). A read during which the producer may
    // have refilled that frame's half is tried again; false, and `words` left as they were, when
    // none of readAttempts reads was whole. Lock-free and without allocation: audio-thread safe.
    bool decodeWords(std::span<uint16_t> words) const
    {
        return decodeWords(words, [](int) {});
    }

    // The array temperature in degrees Celsius from one whole frame: word 1 over 256 when word 0
    // is the marker, else 25; nothing when no whole frame could be read.
    std::optional<double> decodeTemperature() const
    {
        return decodeTemperature([](int) {});
    }

    // The same two, calling afterChannel(c) each time channel c has been read: the seam through
    // which a test runs the producer in the middle of a read.
    template <typename AfterChannel>
    bool decodeWords(std::span<uint16_t> words, AfterChannel&& afterChannel) const;
    template <typename AfterChannel>
    std::optional<double> decodeTemperature(AfterChannel&& afterChannel) const;

    int marker;
    std::atomic<float*> latest{nullptr};
    std::vector<float> frames;
    std::atomic<double> scale{1.0};
    // Two counts per frame the producer writes: odd from before it touches the half until that
    // half is published, even after. Written by the producer only.
    std::atomic<uint64_t> frameWrites{0};

private:
    // The carrier bit of channel i of a frame at scale s.
    static int carrierBit(const float* frame, int i, double s)
    {
        return carrierInteger(loadRingField(frame[i]) * s) & 1;
    }
};

template <typename AfterChannel>
bool Metadata::decodeWords(std::span<uint16_t> words, AfterChannel&& afterChannel) const
{
    const int count = static_cast<int>(std::min<size_t>(words.size(), metadataWords));
    std::array<uint16_t, metadataWords> read{};
    for (int attempt = 0; attempt < readAttempts; ++attempt)
    {
        // `before` rounded down to even is 2j: write j has ended, and `latest` gives its frame
        // or a newer one.
        const uint64_t before = frameWrites.load(std::memory_order_acquire);
        const float* frame = latest.load(std::memory_order_acquire);
        const int limit = frame != nullptr ? static_cast<int>(frames.size() / 2) : 0;
        const double s = scale.load(std::memory_order_relaxed);
        read.fill(0);
        for (int i = 0; i < 16 * count && i < limit; ++i)
        {
            read[static_cast<size_t>(i / 16)] |=
                static_cast<uint16_t>(carrierBit(frame, i, s) << (i % 16));
            afterChannel(i);
        }
        // A sample that a later write stored, once loaded here, brings along the count that
        // write began with. The half read is refilled by the second write after the frame's
        // own, which begins by counting to 2j + 3 or more: below that, the frame was read whole.
        const uint64_t after = frameWrites.load(std::memory_order_relaxed);
        if (after - (before & ~uint64_t{1}) < 3)
        {
            std::copy_n(read.begin(), count, words.begin());
            return true;
        }
    }
    return false;
}

template <typename AfterChannel>
std::optional<double> Metadata::decodeTemperature(AfterChannel&& afterChannel) const
{
    std::array<uint16_t, 2> words{};
    if (!decodeWords(words, afterChannel))
        return std::nullopt;
    if (static_cast<int16_t>(words[0]) != marker)
        return 25.0;
    // Word 1 counts steps of 1/256 degree.
    return static_cast<float>(static_cast<int16_t>(words[1]) * 0.00390625f);
}

// Taps a node's in port: keeps the last frame of every block and, when
// collecting, a ring of the most recent channel 0 samples for the scale
// estimate. Its only peer is the in port; blocks are not passed on.
class MetadataExtract : public AudioNode, public Metadata
{
public:
    static constexpr int ringSize = 2048;

    MetadataExtract(int modelId, float defaultScale, bool collect);

    void start(AudioNodeBase* from) override;
    void process(Block block, AudioNodeBase* from) override;

    // Copies the ring, oldest sample first, once at least ringSize samples have
    // been collected since the start; false before that. The producer may go
    // on writing meanwhile: the copy is the ring as it is at that moment.
    bool copyRing(std::array<float, ringSize>& oldestFirst);

    bool collect;
    double defaultScale;
    std::array<float, ringSize> ring{};
    std::atomic<int64_t> count{0};
    StepEstimator estimator;
};

} // namespace korvat
