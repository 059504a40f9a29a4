#pragma once

#include <atomic>

#include "engine/dsp/ArrayBuffer.h"
#include "engine/dsp/Fft.h"
#include "engine/dsp/Matrix.h"
#include "engine/parallel/ParFilter.h"

namespace korvat {

// Short-time transform out: turns the spectral frames of OverlapAddInHann (after whatever
// spectral processing lies between) back into time-domain blocks. Each frame is transformed back
// to N samples, its zero-padding regions at both ends are faded by the two halves of a Hann taper
// of L = N - 2B samples (so the frame is weighted by a Tukey window, flat over the 2B windowed
// samples), scaled by gain / N and overlap-added; the frame's advance worth of samples goes out
// as one block. With nothing between the two transforms the output is the input times gain,
// delayed by the latency OverlapAddInHann reports. Processing that spreads a frame into the
// padding is faded instead of cut off.
//
// Threading: formats, start and stop on the thread that builds and starts the graph;
// preProcess and postProcess on the thread that delivers the frame; run on that thread and on
// every pool worker at once, each taking whole channels from nextChannel and touching only its
// own row of output, its own scratch row of fft and its own row of the frame. gain is written by
// the control thread (the processor's gain setting) while the tasks read it.
class OverlapAddOutTukey : public ParFilter
{
public:
    // pool null: the per-channel inverse transforms run on the calling thread.
    explicit OverlapAddOutTukey(ParPool* pool);

    bool fftSizeChanged(AudioNodeBase* from) override;
    void start(AudioNodeBase* from) override;

    void preProcess() override;
    void run() override;
    void postProcess() override;

    Matrix output;        // nchOut x N: the current frame in the time domain, tapered and scaled
    Matrix overlap;       // nchOut x N accumulator; column 0 is the next sample to go out
    ArrayBuffer<1> taper; // t[i] = 0.5 - 0.5 cos(2 pi i / L), i < L
    Fft fft;
    // Linear output gain, 1 at construction. Any thread may store into it; it applies from the
    // next frame without a ramp, and the channels of the frame being transformed may see the old
    // or the new value. Relaxed ordering suffices: nothing else is published with it.
    std::atomic<float> gain{1.0f};
    std::atomic<int> nextChannel{0};

protected:
    // Start with or without the taper (the untapered variant has none), then the start goes on
    // to the other port.
    void startTransform(AudioNodeBase* from, bool tapered);

private:
    // Sizes fixed at start; the per-frame work uses these, never the live port formats.
    int size = 0;        // N
    int hop = 0;         // B: capacity of the out port's block
    int channels = 0;    // channels transformed and sent
    int outChannels = 0; // interleave stride of the out port's block
    int advance = 0;     // c of the frame being processed, limited to the hop; 0 skips the frame
};

} // namespace korvat
