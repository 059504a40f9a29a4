#pragma once

#include "engine/dsp/SplitView.h"
#include "engine/encoder/Direction.h"

namespace korvat {

// Plane-wave direction estimation for one frequency bin of an ambisonic spectrum
// (ACN, SN3D, no Condon-Shortley phase).
//
// A first-order group is four complex values (W, Y, Z, X); one plane wave of complex
// amplitude a from the unit direction d contributes a * (1, d.y, d.z, d.x) to it.
// Two plane waves with distinct directions and phases are separated in closed form;
// the amplitude found for each is |a| * |sin(phase difference)|, which equals |a|
// only when the phases are 90 degrees apart. A group that cannot be split that way
// (one wave, waves in phase, waves too close together, numerical trouble) is
// described by one wave along its active intensity Re(conj(W) * (X, Y, Z)), whose
// amplitude is the square root of the intensity's length: |a| for a single wave.
//
// Every function here is free of allocation and shared state and may run on any
// thread; the array core calls planeWaveDirections per bin on pool threads.

// The Lorentzian form <a, b> = a_Y b_Y + a_Z b_Z + a_X b_X - a_W b_W of two first-order
// groups (W, Y, Z, X); the first-order vector of a single plane wave is a null vector of it.
inline float lorentzProduct(const float a[4], const float b[4])
{
    return a[1] * b[1] + a[2] * b[2] + a[3] * b[3] - a[0] * b[0];
}

// The most waves planeWaveDirections can return (two in each of the eight sectors
// of a fifth-order input).
inline constexpr int maxPlaneWaves = 16;

// Smallest accepted square of the determinant of the two unit coefficient pairs of
// a split, i.e. of the sine of the angle between them (about 7.6 degrees); nearer
// to parallel, the split is refused. The two solvers keep their own constants.
inline constexpr float twoWaveSeparation = 0.01744356f;
inline constexpr float twoWaveSeparationInterleaved = 0.017444445f;

// Splits an ambisonic vector x of order 1 to 5 (length (order + 1)^2, dense planes)
// into at most maxPlaneWaves plane waves: a fixed sector matrix turns x into groups
// of four first-order-like values, one per spatial sector, and each group yields
// two waves (when their directions are separated by more than acos(cosThreshold))
// or one wave along its intensity, or none when its intensity is below 1e-15.
// Waves are packed from index 0 and the count is returned; for a group that yields
// fewer than two waves the unused amplitude slots it covers read 0.
//
// Orders 2 to 5 use 4, 6, 6 and 8 sectors; order 1 is one group read as it is.
// A length of 1 (order 0), or any length that is not a square of 2 to 6, gives 0
// waves and writes nothing.
int planeWaveDirections(const SplitView<1>& x, float cosThreshold, float amplitudes[maxPlaneWaves],
                        Direction directions[maxPlaneWaves]);

// planeWaveDirections of two vectors at once, with the results of two calls: the waves of x[i]
// in amplitudes[i] and directions[i], their count in counts[i]. With AVX-512 and vectors of one
// order, both are solved in the lanes of one register, which takes little longer than one.
void planeWaveDirectionsPair(const SplitView<1> x[2], float cosThreshold,
                             float amplitudes[2][maxPlaneWaves],
                             Direction directions[2][maxPlaneWaves], int counts[2]);

// Splits one first-order group, given as real and imaginary parts (W, Y, Z, X), into
// two plane waves. Returns false when the group does not hold two separable waves;
// the outputs are then partly written and carry no meaning.
bool solveTwoPlaneWaves(const float re[4], const float im[4], float amplitudes[2],
                        Direction directions[2]);

// The per-group step of planeWaveDirections: returns 2 (both waves written), 1 (the
// intensity wave in slot 0, amplitudes[1] = 0) or 0 (both amplitudes 0).
int planeWaveGroup(const float re[4], const float im[4], float cosThreshold, float amplitudes[2],
                   Direction directions[2]);

// The interleaved twin of solveTwoPlaneWaves: group holds W, Y, Z, X as (real,
// imaginary) pairs; directions are (x, y, z) per wave.
bool solveTwoPlaneWavesInterleaved(const float group[8], float amplitudes[2],
                                   float directions[2][3]);

// planeWaveGroup on interleaved input; directions holds (x, y, z) of wave 0, then of wave 1.
int planeWaveGroupInterleaved(const float group[8], float cosThreshold, float amplitudes[2],
                              float directions[6]);

} // namespace korvat
