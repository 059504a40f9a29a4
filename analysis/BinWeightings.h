#pragma once

#include "engine/dsp/ArrayBuffer.h"

namespace korvat
{

// Per-bin weights of the direction maps: every plane wave a map deposits counts with the weight of
// the frequency bin it was found in (bin i at i binHz Hz). A weight vector is a rank-1 buffer of
// one weight per bin. Pure functions: any thread.

// The A-weighting magnitude of IEC 61672 at f Hz, normalised to 1 at 1 kHz (the curve's +2.0 dB
// offset as the factor 1.2589): 0 at 0 Hz, a peak of about 1.16 near 2.5 kHz, falling at both
// ends. For |f| up to some 1e6 Hz (the single-precision f^4 term overflows beyond).
float aWeighting(float f);

// count weights: w[i] = aWeighting(i binHz). w[0] = 0, so the DC bin never counts.
ArrayBuffer<1> aWeightingWeights(float binHz, int count);

// The three frequency bands of a three-band map: second-order Butterworth filters designed on a
// 40 kHz grid (matched z-transform, IirDesign.h), whatever the rate of the bins.
enum BandType
{
    lowBand = 0, // low-pass at 800 Hz: 1 at 0 Hz, 0.7052 at 800 Hz
    middleBand =
        1,        // high-pass at 800 Hz then low-pass at 4000 Hz: 0 at 0 Hz, peak 0.949 at 1.72 kHz
    highBand = 2, // high-pass at 4000 Hz: 0 at 0 Hz, 0.7082 at 4000 Hz, 1 at 20 kHz
};

// count weights: w[i] = |H(e^{j omega_i})| of the band's filter at omega_i = i binHz pi / 20000
// radians per sample. Bins at and above 20 kHz, the design grid's Nyquist frequency, take the
// band's value there (0 for the low and middle bands, 1 for the high band): evaluated further
// round the unit circle the filter would repeat its shape mirrored (a 40 kHz bin would count
// fully in the low band). Any other band type gives weights of 1.
ArrayBuffer<1> bandWeights(float binHz, int count, int bandType);

// count weights of 1.
ArrayBuffer<1> flatWeights(int count);

} // namespace korvat
