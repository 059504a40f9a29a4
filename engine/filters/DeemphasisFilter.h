#pragma once

#include "engine/filters/RationalFilter.h"

namespace korvat
{

// The input chains' output stage: a third-order Butterworth high-pass at highPassHz combined with
// a first-order de-emphasis term that rises by 6 dB per octave below deemphasisHz, unity gain at
// the Nyquist frequency. Designed anew at every start for the sample rate then in force and run
// as one cascade shared by every channel. A start without a usable rate (none set yet) leaves the
// filter without a cascade, so blocks are not handed on until a start with a rate.
//
// Threading: as RationalFilter.
class DeemphasisFilter : public RationalFilter
{
public:
    DeemphasisFilter(float highPassHz, float deemphasisHz);

    void start(AudioNodeBase* from) override;

    float highPassHz;
    float deemphasisHz;
};

} // namespace korvat
