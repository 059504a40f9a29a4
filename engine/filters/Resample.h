#pragma once

#include <memory>

#include "engine/dsp/ArrayBuffer.h"
#include "engine/filters/Conv.h"
#include "engine/filters/Resample_4.h"
#include "engine/graph/Filter.h"

namespace korvat {

// Low-pass impulse response of `taps` taps with its cut-off at 1 / (2 factor) of the sample
// rate and unit sum: a sinc under a raised-cosine window over taps + 2 points, which reaches
// zero 1.5 taps beyond each end. Symmetric about (taps - 1) / 2. Single precision.
ArrayBuffer<1> windowedSinc(int taps, int factor);

// Variable-ratio resampler for signals below about 88 kHz: an Interp first doubles the rate
// with the 64-tap windowedSinc(64, 2), so that the six-point interpolator of the Resample_4
// after it works on a signal whose content lies in the lower half of its band.
//
// Accuracy: with a producer that keeps the read position in range, tones up to 15 kHz at a
// 44.1 kHz input come out within 2e-3 of full scale of the ideally resampled signal, delayed by
// the reported latency (15.75 input frames for the upsampler, 3.5 frames at the doubled rate for
// the interpolator).
//
// Inner chain: in -> interp (rate x 2) -> resample4 -> out. The out port's rate and block length
// come from downstream; the in port asks upstream for the block length the Resample_4 needs,
// halved.
//
// Threading: as its members; formats, start and stop on the thread that builds and starts the
// graph, process on the thread that delivers the blocks.
class Resample : public ContainerFilter
{
public:
    Resample();

    Interp interp;
    Resample_4 resample4;
};

std::unique_ptr<Resample> makeResample();

} // namespace korvat
