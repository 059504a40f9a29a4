#pragma once

#include "engine/dsp/IirDesign.h"
#include "engine/dsp/Matrix.h"
#include "engine/dsp/SplitView.h"
#include "engine/encoder/CalibrationData.h"

namespace korvat
{

// |H(i 2 pi f)| of H(s) = (s^2 + w4^2) / ((s + w1)(s + w2)(s + w3)(s + w4)) with w1 ... w4 =
// 2 pi (20.6, 107.7, 737.9, 12194) Hz: the weighting of capsule noise by its audibility, flat
// below 20 Hz, falling above, with a zero at 12194 Hz. 0 for f <= 0.
double noiseWeighting(double f);

// Encoding error in dB of a table channel above which the channel is faded and counted as
// unusable.
inline constexpr float usableLimitDb = -4.0f;

// The noise model of an array encoder, from which the array core derives each band's usable
// order: for every ambisonic channel c and bin j < bins, the amplitude of the capsules' own noise
// after encoding, weighted by its audibility relative to 1000 Hz:
//   the gain of equal, independent capsule noise through the channel's encoder row (the root of
//   its summed squared magnitudes), 0 (unusable) for channels above first order whose encoding
//   error at the table row nearest to the bin's wavenumber exceeds -4 dB and for every channel
//   but the omni at bin 0; times the model's capsule noise density at the bin's frequency
//   (interpolated log-log between its entries, extrapolated from the first and last segments)
//   and the square root of the bin width; times noiseWeighting(f) / noiseWeighting(1000); and,
//   when the encoder's table had the chain's de-emphasis term divided out (deemphasis set), times
//   that term's magnitude at the bin (bins from 1 on).
// encoder: bins x channels x capsules, with any strides (one encoder matrix per bin). celsius
// gives the wavenumbers of the bins. Returns channels rows x bins columns.
Matrix encoderNoise(const SplitView<3>& encoder, int bins, double fs, int fftSize, float celsius,
                    const MicSpec& spec, const ZeroPoleGain* deemphasis);

} // namespace korvat
