#pragma once

#include <vector>

namespace korvat {

// Equivalent-rectangular-bandwidth scale after Glasberg & Moore (1990),
// "Derivation of auditory filter shapes from notched-noise data", Hear. Res. 47.
// Frequencies in Hz.

// Bandwidth of the auditory filter centred at f, in Hz.
double erbBandwidth(double f);

// Position of f on the ERB-rate scale (number of ERBs below f).
double erbNumber(double f);

// Groups FFT bins into bands one ERB wide (scaled by `scale`): bin i lies at
// i * binHz and is assigned the ERB number rounded half up; runs of bins with the
// same rounded number form one band. Bands are numbered 0, 1, 2, ... without
// gaps, so the band count is the last entry + 1. Empty for count <= 0.
std::vector<int> erbBandMap(int count, double binHz, double scale);

// The bands of erbBandMap together with a raised-cosine cross-fade between
// neighbouring bands: weight 1 at a band's centre, 0.5 at its edges. The position
// of a bin inside its band is measured in bins. A bin that has no neighbour on
// its side (a one-bin band, the lower half of the first band, the upper half of
// the last) gets neighbour 0 with weights (1, 0).
void erbBandWeights(int count, double binHz, double scale, std::vector<int>& band,
                    std::vector<int>& neighbour, std::vector<float>& ownWeight,
                    std::vector<float>& neighbourWeight);

// As erbBandWeights, but the position inside a band is the fractional part of
// the unrounded ERB number rather than a bin count.
void erbBandWeightsContinuous(int count, double binHz, double scale, std::vector<int>& band,
                              std::vector<int>& neighbour, std::vector<float>& ownWeight,
                              std::vector<float>& neighbourWeight);

} // namespace korvat
