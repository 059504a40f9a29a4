#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/graph/AudioNode.h"
#include "engine/metadata/StepEstimator.h"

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
// publishes it through `latest` (samples are stored and loaded as relaxed
// atomics, so a concurrent read is never torn); readers (a metadata thread, the audio thread
// of an injector) read the half `latest` points to. A reader that finishes
// within one block period sees a complete frame. `scale` is written by the
// start and by the metadata thread and read by decoders.
class Metadata
{
public:
    explicit Metadata(int marker) : marker(marker) {}

    // Word k (0 ... 4) from the newest frame; bits whose channel is missing are
    // 0, and so is every bit before the first frame.
    uint16_t decodeWord(int k) const;

    int marker;
    std::atomic<float*> latest{nullptr};
    std::vector<float> frames;
    std::atomic<double> scale{1.0};
};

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
