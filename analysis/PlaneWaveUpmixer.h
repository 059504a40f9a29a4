#pragma once

#include <complex>

#include "analysis/PlaneWaveEngine.h"
#include "engine/dsp/SplitBuffer.h"

namespace korvat
{

// A PlaneWaveEngine that also applies its re-encoding matrices: from a frame of first-order
// groups it makes a frame of ambisonic spectra of the engine's order (ACN, SN3D). Channels 0 to 3
// of the output are the sum of the input's groups; channels 4 to S - 1 are every bin's groups
// times the bin's smoothed matrix.
//
// Threading: as the engine's; process runs on one thread at a time and allocates nothing.
class PlaneWaveUpmixer : public PlaneWaveEngine
{
public:
    // The engine's parameters and errors.
    PlaneWaveUpmixer(int hop, int padLength, int inputs, int groups, int order, float fs,
                     float smoothingSeconds, float binSmoothing, float separationAngle,
                     int shEntries, float lifterHz, float ringSeconds);

    // Runs PlaneWaveEngine::process on `in` (which the encoder may rewrite), then writes `out`:
    // bins rows of at least S interleaved complex values, of which channels 0 ... S - 1 are
    // written. Throws std::invalid_argument, before touching anything, when an extent does not
    // fit.
    void process(const ArrayView<2, std::complex<float>>& in,
                 const ArrayView<2, std::complex<float>>& out, const SplitView<3>& encoder);

    // A bin's first-order input (4 groups values) and higher-order output (H values).
    SplitBuffer<1> firstOrder;
    SplitBuffer<1> higherOrder;
};

} // namespace korvat
