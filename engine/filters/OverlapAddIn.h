#pragma once

#include "engine/filters/OverlapAddInHann.h"

namespace korvat
{

// Short-time transform in without a window: each block's F samples go unweighted into columns
// 0 ... F - 1 of a zero-padded transform of size N (the size rule of OverlapAddInHann), and the
// frame goes out with F as its advance. No centring, no window, no memory of the previous block:
// with OverlapAddOut after it, whatever spectral filter lies between (its impulse response no
// longer than N - F + 1 samples) is applied as a linear convolution by overlap-add, and with
// nothing between the output is the input, undelayed. Not a partner for OverlapAddOutTukey, whose
// taper would fade the samples at the start of the frame.
//
// Threading: as OverlapAddInHann.
class OverlapAddIn : public OverlapAddInHann
{
public:
    OverlapAddIn(float padSeconds, ParPool* pool);

    // 0 s: the frame starts with the block it holds. Invalid while no rate is known.
    Latency latency() override;
    void start(AudioNodeBase* from) override;

    void preProcess() override;
    void postProcess() override;
};

} // namespace korvat
