#pragma once

#include <atomic>

#include "engine/graph/Filter.h"

namespace korvat {

// Output gain of the chains that pass capsule signals through unencoded. Scales
// time-domain blocks in place; the block after a change carries a linear ramp
// from the old gain to the new one, so a change never steps the signal. The
// first block after a start is scaled flat by the gain set by then: a chain
// starts at the gain it was given (a restored one, say), not with a ramp from
// unity. Spectral frames pass unscaled.
//
// Threading: setGain and getGain may be called from any thread (the message
// thread in the plug-in); process runs on the thread that drives the graph.
// target is atomic; current and started belong to the processing thread, and
// start runs while nothing processes (the graph is stopped).
class Gain : public Filter
{
public:
    // Linear factor; takes effect with the next block. A NaN is refused and
    // leaves the target unchanged.
    void setGain(float gain);
    float getGain() const;

    void process(Block block, AudioNodeBase* from) override;
    void start(AudioNodeBase* from) override;

private:
    std::atomic<float> target{1.0f};
    float current = 1.0f;
    // Set by start until the first block with frames has taken the target.
    bool started = false;
};

// Multiplies count floats in place by factor, eight at a time while eight
// remain, then four, then one.
void scaleInPlace(float* samples, int64_t count, float factor);

} // namespace korvat
