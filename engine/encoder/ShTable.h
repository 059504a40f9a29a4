#pragma once

#include <complex>

#include "engine/dsp/ArrayView.h"
#include "engine/dsp/Matrix.h"
#include "engine/encoder/Direction.h"

namespace korvat
{

// Real spherical harmonics as the whole engine uses them: ACN channel order, no Condon-Shortley
// phase, SN3D normalisation unless N3D is asked for. Channel c has order n = floor(sqrt(c)) and
// degree m = c - n(n + 1); its harmonic is N(n, |m|) P_n^|m|(z) cos(m phi) for m >= 0 and
// N(n, |m|) P_n^|m|(z) sin(|m| phi) for m < 0. The scalar functions keep no state and may be
// called from any thread.

// Order and degree of an ACN channel; negative channels give (0, 0).
void acnToOrderDegree(int acn, int& n, int& m);

// Associated Legendre function P_n^m(x) for m >= 0 without the (-1)^m factor, so it is never
// negative near the poles: legendre(1, 1, 0) = 1. Zero for n < m.
double legendre(int n, int m, double x);

// sqrt(2 (n - m)! / (n + m)!), exactly 1 for m = 0.
double sn3dFactor(int n, int m);

// sn3dFactor(n, m) * sqrt(2n + 1).
double n3dFactor(int n, int m);

// P_n^m(z) e^{i m phi} for m >= 0. At the poles, and for a vector with no horizontal part, the
// azimuth is undefined and the phase factor is taken as 1.
std::complex<double> complexHarmonic(int n, int m, const Direction& d);

// The SN3D real harmonic of an ACN channel at a unit direction.
double realSphericalHarmonic(const Direction& d, int acn);

// The N3D real harmonic: realSphericalHarmonic times sqrt(2n + 1).
double realSphericalHarmonicN3d(const Direction& d, int acn);

// Normalisation selectors of ShTable.
constexpr int shSn3d = 0;
constexpr int shN3d = 1;

// Precomputed harmonic factors from which the harmonic vector of any direction follows by two
// linear interpolations: the Legendre part on rows at equal steps of z from -1 to +1, the azimuth
// part on rows at equal steps of phi from -pi to +pi. Accuracy is set by the entry count; the
// interpolation is linear in z and in phi.
//
// Immutable after construction: any number of threads may call lookup on one table at once.
class ShTable
{
public:
    // order >= 0 (the table has (order + 1)^2 columns); entries >= 2 elevation rows (fewer are
    // raised to 2); normalisation shSn3d, shN3d, or anything else for plain Legendre values.
    ShTable(int order, int entries, int normalisation);

    // Writes the interpolated harmonics of d for the first out.extents[0] channels, at most the
    // table's column count. A direction off the unit sphere is clamped onto the table (|z| > 1
    // reads the pole rows, a NaN component reads the first row) so the lookup never leaves it.
    void lookup(const Direction& d, const ArrayView<1>& out) const;

    // lookup followed by out[c] *= scale, bit for bit, in one pass over the rows.
    void lookupScaled(const Direction& d, float scale, const ArrayView<1>& out) const;

    // lookupScaled of count directions with their scales, each into its own row of `channels`
    // floats (at most the table's column count) from out on: bit for bit what lookupScaled
    // writes, with the grid positions of up to eight directions found side by side.
    void lookupScaledMany(const Direction* d, const float* scales, int count, int64_t channels,
                          float* out) const;

    // lookupScaledMany of two lists at once: counts[h] directions d[h] with their scales[h] into
    // rows of `channels` floats from out[h] on, for h = 0 and 1; bit for bit what two
    // lookupScaledMany calls write. With AVX-512 the grid positions of eight directions of each
    // list are found side by side in one register.
    void lookupScaledPair(const Direction* const d[2], const float* const scales[2],
                          const int counts[2], int64_t channels, float* const out[2]) const;

    // Where a direction falls on the two grids: the rows either side and the weight of the
    // upper one.
    struct Position
    {
        int64_t azimuthLo, azimuthHi;
        float azimuthWeight;
        int64_t elevationLo, elevationHi;
        float elevationWeight;
    };

    // The positions the lookups use for count directions. The azimuth position is
    // (atan2(y, x) / (2 pi) + 1/2) (R - 1) and the elevation position (z + 1) / 2 (entries - 1),
    // clamped onto the grid (a NaN position reads row 0). On processors with AVX2 the arc tangent
    // comes from a polynomial accurate to a few units in the last place; wherever that leaves a
    // position within 1e-3 of a row, where a rounding could move it across the row, the library's
    // atan2f decides, so the rows are always those of the library's angle and the weight differs
    // from it by float rounding only.
    void positions(const Direction* d, int count, Position* out) const;

    // The order implied by the column count.
    int order() const;

    // Row i holds N(n, |m|) P_n^|m|(z_i) for every channel at z_i = 2i / (entries - 1) - 1.
    Matrix elevation;
    // R = floor(entries * 3.14 + 0.5) rows; row k holds, at phi_k = -pi + 2 pi k / (R - 1), 1 for
    // m = 0, sin(|m| phi_k) for m < 0 and cos(m phi_k) for m > 0.
    Matrix azimuth;
};

} // namespace korvat
