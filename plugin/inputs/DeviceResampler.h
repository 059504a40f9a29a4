#pragma once

#include <memory>

#include "engine/graph/Filter.h"

namespace korvat
{

// The resampler of a device chain from the device's rate (as its buffer tracker measures it) to
// the host's, owned by the chain and made anew whenever the device's rate changes: below a device
// rate of 88200 Hz the two-stage Resample (the rate doubled by a windowed sinc, then the
// six-point interpolator), from there up the six-point Resample_4 alone.
//
// Threading: the thread that builds and formats the chain (under the processor's mutex), while
// no block runs through it.
class DeviceResampler
{
public:
    // Whether the chain uses the two-stage resampler for a device rate.
    static bool twoStageFor(double deviceRate);

    // A new resampler of the kind asked for in place of the current one (which unlinks itself
    // as it goes), linked before -> resampler -> after.
    void replace(bool twoStage, AudioNodeBase* before, AudioNodeBase* after);

    // Whether the current resampler is the two-stage one; false while there is none.
    bool isTwoStage() const;
    Filter* get() const { return resampler.get(); }

private:
    std::unique_ptr<Filter> resampler;
};

} // namespace korvat
