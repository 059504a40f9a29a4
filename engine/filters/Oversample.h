#pragma once

#include "engine/graph/Filter.h"

namespace korvat {

// Raises the sample rate of a spectral stream by an integer factor without touching its content:
// each spectrum goes into the low bins of a spectrum `factor` times as long whose upper bins are
// zero, so the inverse transform downstream yields the same signal at `factor` times the rate.
// The bin spacing fs/N is unchanged, so every bin keeps its frequency. The values are multiplied
// by the factor: the output transform scales its inverse by 1/N of the larger N, and the signal
// keeps its level.
//
// Formats: the out port has `factor` times the in port's fs, n and fftSize. Formats arriving at
// the out port are divided back (integer division for n and fftSize).
//
// Threading: the owner of the graph serialises setFactor, format changes, start and processing;
// no lock is taken.
class Oversample : public Filter
{
public:
    // Stores a new factor and re-sends the out port's rate and transform size, which travel on
    // downstream. A factor below 1 is refused (returns false, nothing changes); otherwise returns
    // what the out port's setters returned.
    bool setFactor(int newFactor);
    int getFactor() const { return factor; }

    bool nChanged(AudioNodeBase* from) override;
    bool nchChanged(AudioNodeBase* from) override;
    bool fsChanged(AudioNodeBase* from) override;
    bool fftSizeChanged(AudioNodeBase* from) override;
    void processFrame(Frame frame, unsigned advance, AudioNodeBase* from) override;
    void start(AudioNodeBase* from) override;

private:
    // While the out port runs, keeps its buffer the size of its format with every value zero, so
    // that the bins above the copied ones are zero whatever changed. Called after a format
    // change, never while a frame is being processed.
    void fitOutBuffer();

    int factor = 1;
};

} // namespace korvat
