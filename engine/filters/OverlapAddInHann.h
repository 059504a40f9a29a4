#pragma once

#include <atomic>

#include "engine/dsp/ArrayBuffer.h"
#include "engine/dsp/Fft.h"
#include "engine/dsp/Matrix.h"
#include "engine/parallel/ParFilter.h"

namespace korvat {

// 0 for 0, 2 for 1, otherwise the smallest power of two not below value.
int nextPowerOfTwo(int value);

// Short-time transform in: turns time-domain blocks into spectral frames, one frame per block.
// Each frame holds the previous block times the rising half of a Hann window of twice the block
// length followed by the current block times the falling half, centred in a zero-padded transform
// of size N = nextPowerOfTwo(2B + ceil(padSeconds * fs)), B being the hop. The padding leaves room
// for the spectral processing that follows to spread in time without wrapping; the two window
// halves that each sample receives over its two frames add up to exactly 1, so
// OverlapAddOutTukey reconstructs the input delayed by P + B samples, P = (N - 2B) / 2.
//
// The frame goes out with the length of the previous block as its advance. A start counts as a
// silent block of the hop's length: the first frame holds B zero columns and the falling half of
// the first block and goes out with advance B, so the first block is reconstructed whole, like
// every other, and the first output block already stands at the reported latency.
//
// Threading: formats, start and stop on the thread that builds and starts the graph;
// preProcess and postProcess on the thread that delivers the block; run on that thread and on
// every pool worker at once, each taking whole channels from nextChannel. Each channel touches
// only its own row of frame, its own scratch row of fft and its own rows of the out buffer.
class OverlapAddInHann : public ParFilter
{
public:
    // padSeconds: minimum zero padding (the chains pass 0.003 s). pool null: the per-channel
    // transforms run on the calling thread.
    OverlapAddInHann(float padSeconds, ParPool* pool);

    // P + B samples at the in port's rate; invalid while no rate is known.
    Latency latency() override;
    bool nChanged(AudioNodeBase* from) override;
    bool fsChanged(AudioNodeBase* from) override;
    bool fftSizeChanged(AudioNodeBase* from) override;
    void start(AudioNodeBase* from) override;

    void preProcess() override;
    void run() override;
    void postProcess() override;

    // Recomputes N from node's n and fs (node is the port that reported the change) and offers
    // it to the out port; nothing happens while either is 0.
    bool updateFftSize(AudioNode& node);

    Matrix frame;           // nch x N time-domain frame; zero outside the written columns
    int previousFrames = 0; // frames of the previous block; the hop after start
    float padSeconds;
    ArrayBuffer<1> window; // rising half-window for the current block, capacity = in port's n
    Fft fft;
    std::atomic<int> nextChannel{0};

protected:
    // Start with or without the window (the unwindowed variant has none), then the start goes
    // on to the other port.
    void startTransform(AudioNodeBase* from, bool windowed);

    // Sizes fixed at start; the per-block work uses these, never the live port formats, so a
    // format change while running cannot make it write past its buffers.
    int size = 0;          // N
    int padding = 0;       // P
    int channels = 0;      // rows of frame that are transformed and sent
    int outChannels = 0;   // channel count of the out port's planes
    int blockCapacity = 0; // the in port's n: the longest block taken
    int currentFrames = 0; // F of the block being processed; 0 for an empty or refused block

private:
    AudioNode& reportingPort(AudioNodeBase* from);
};

} // namespace korvat
