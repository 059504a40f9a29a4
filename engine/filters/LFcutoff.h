#pragma once

#include "engine/dsp/SplitBuffer.h"
#include "engine/graph/Filter.h"

namespace korvat
{

// Shapes the low-frequency response of an ambisonic spectral stream order by order (ACN):
// channels of orders 0 and 1 pass unchanged, and every channel of order n >= 2 is multiplied by
// (1 - i n fc / f)^n, or by its reciprocal when built inverted. Inverted, each order n >= 2 gets an
// n-th order high-pass with its corner at n fc, which limits the low-frequency gain of the higher
// orders (magnitude (1 + (n fc / f)^2)^(-n/2), phase n atan(n fc / f)); not inverted, the same
// shape boosts them. Bin 0 of every channel of order 2 and above is 0.
//
// Threading: start (which designs the response for the format then in force) and the frames run
// on the thread that drives the graph, never at the same time; no lock.
class LFcutoff : public Filter
{
public:
    // cutoffHz: fc. invert: the reciprocal response (the high-pass).
    LFcutoff(float cutoffHz, bool invert);

    // Multiplies the frame by the response into the out port's buffer and sends it with the same
    // advance. Reads the frame through its own strides; channels and bins beyond the response's
    // (its format at start) are not read, and the out port's bins beyond the frame's are 0.
    void processFrame(Frame frame, unsigned advance, AudioNodeBase* from) override;
    // Designs the response for the out port's rate, transform size and channel count.
    void start(AudioNodeBase* from) override;

    float cutoffHz;
    // channels x (fftSize/2 + 1): the complex gain of every channel at every bin.
    SplitBuffer<2> orderResponse;
    bool invert;
};

} // namespace korvat
