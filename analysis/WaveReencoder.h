#pragma once

#include "engine/dsp/ArrayView.h"
#include "engine/dsp/Matrix.h"
#include "engine/encoder/ShTable.h"

namespace korvat
{

// Turns the one or two plane waves found in a first-order group into the group's re-encoding
// block: a real 4 x H matrix (H = (order + 1)^2 - 4) that maps the group's values b = (W, Y, Z, X)
// onto the higher-order channels h[n] = sum_c b[c] block[c][n] (ACN 4 + n, SN3D) of the waves'
// directions. The waves' complex amplitudes are the least-squares fit of their first-order
// harmonics to the group, with W weighted by 1/sqrt(3) against the dipoles (the weighting that
// whitens a diffuse field, whose W carries three times the power of each dipole in SN3D); the
// block re-encodes those amplitudes with the waves' higher-order harmonics, so a group that holds
// exactly those waves comes out as their exact higher-order channels (up to the harmonic table's
// interpolation).
//
// Threading: the scratch rows make an object usable by one thread at a time.
class WaveReencoder
{
public:
    // order >= 1; shEntries: elevation rows of the harmonic table (at least 2).
    WaveReencoder(int order, int shEntries);

    // The block of a record: zeros for kind 0, oneWave for kind 1 (directions[0]), twoWaves for
    // kind 2. block is 4 x H.
    void matrixFor(const float directions[2][3], int kind, const ArrayView<2>& block);

    // One wave from directions[0]: block[c][n] = (3/4) y~[c] y[4 + n], y~ = (1/3, y, z, x) of the
    // direction and y its harmonics.
    void oneWave(const float directions[2][3], const ArrayView<2>& block);

    // Two waves from directions[0] and directions[1]. Two directions so close that their
    // first-order harmonics are linearly dependent in single precision give the one-wave block of
    // directions[0].
    void twoWaves(const float directions[2][3], const ArrayView<2>& block);

    // 4 x S scratch: the harmonic rows of the waves (one or two used), W replaced by 1/sqrt(3).
    Matrix harmonics;
    // (order, shEntries, SN3D).
    ShTable table;

private:
    void waveBlock(const float directions[2][3], int waves, const ArrayView<2>& block);
};

} // namespace korvat
