#pragma once

#include <complex>

#include "engine/dsp/ArrayBuffer.h"
#include "engine/dsp/ArrayView.h"
#include "engine/dsp/Fft.h"
#include "engine/dsp/Matrix.h"
#include "engine/dsp/SplitBuffer.h"

namespace korvat
{

// Smoothing of the re-encoding matrices that the plane-wave analysis derives bin by bin from
// single frames. The matrices of a frame are a dense float array bins x A, one row per bin
// (bins = fftSize / 2 + 1), A = 4 groups ((order + 1)^2 - 4) entries per bin. After every frame
// the analysis runs, in this order: MatrixTimeSmoother (a level-weighted blend with the previous
// frame), BinSmoother (a forward and a backward one-pole pass across the bins) and
// LifterSmoother (each entry's values over the lowest bins cut to a short span of time).
//
// Threading: every object belongs to one analysis engine and is used only on the thread that runs
// its frames. Everything is allocated at construction; smoothing allocates nothing.

// Blends every bin's matrices with the previous frame's smoothed matrices, weighted by the signal
// level of both frames: with a = exp(-hop / (fs seconds)), wp = a L' and wc = (1 - a) L (L the
// frame's level at the bin, L' the previous frame's), each divided by wp + wc,
// M := wp M' + wc M. In steady sound this is a one-pole smoothing with time constant `seconds`.
// The weights depend only on the ratio of the two levels, so a signal smooths the same at any
// gain. Two silent frames in a row give the plain average; a bin whose level is not a finite
// number (NaN or infinity in the input) keeps its previous matrices and level.
class MatrixTimeSmoother
{
public:
    // fftSize N >= 2 (bins = N/2 + 1); hop >= 1, the samples between successive frames; groups
    // >= 1 first-order groups per bin; order >= 1; fs > 0 in Hz; seconds >= 0, the time constant
    // (0: no smoothing). Throws std::invalid_argument for anything else.
    MatrixTimeSmoother(int fftSize, int hop, int groups, int order, float fs, float seconds);

    // frame: bins rows of interleaved complex values whose first 4 groups values are the groups
    // (W, Y, Z, X each); the level of a bin is the sum of the W magnitudes of its groups.
    // matrices: bins x A. Throws std::invalid_argument when the extents do not fit.
    void smooth(const ArrayView<2, std::complex<float>>& frame, const ArrayView<2>& matrices);

    // The current frame's level per bin.
    ArrayBuffer<1> level;
    // The previous frame's level per bin (unsmoothed); zero at construction.
    ArrayBuffer<1> previousLevel;
    // The previous frame's smoothed matrices, bins x A; zero at construction.
    Matrix previousMatrices;
    // a, the weight of the previous frame in steady sound.
    float coefficient;
    int groups;
};

// Forward and backward one-pole smoothing of the matrices across bins. The coefficient of bin i
// is exp(-1 / (i width)) up to 2500 Hz and stays at the last such value above; bins 0, N/2 - 1
// and N/2 have coefficient 0. Forward: row i := c[i] row i-1 + (1 - c[i]) row i for i = 1 ...
// R-1; backward: row f := c[f] row f+1 + (1 - c[f]) row f for f = R-3 down to 0.
class BinSmoother
{
public:
    // fftSize N >= 2, fs > 0 in Hz, width >= 0 (0: no smoothing). Throws std::invalid_argument
    // for anything else.
    BinSmoother(int fftSize, float fs, float width);

    // matrices: R rows (bins) of any width, R at most N/2 + 1. Fewer than two rows: unchanged.
    // Throws std::invalid_argument for more rows than coefficients.
    void smooth(const ArrayView<2>& matrices) const;

    // N/2 + 1 coefficients.
    ArrayBuffer<1> c;
};

// Smooths each matrix entry across the lowest bins by liftering: the entry's values over bins
// 0 ... T/2 are taken as a real, even spectrum, transformed to time, cut to the K/2 samples on
// either side of time zero (the span of the analysis window's zero padding, so the re-encoding
// filters stay short), and transformed back. A flat row stays flat.
class LifterSmoother
{
public:
    // transformLength T: 0 makes an inactive lifter; otherwise a length the transform accepts
    // (a power of two of at least 32). width K: at least 2 for an active lifter (K/2 = 0 would
    // keep time zero only and flatten every row to its mean). rows: the rows it smooths.
    // Throws std::invalid_argument for anything else.
    LifterSmoother(int transformLength, int width, int rows);

    // Lifters values[r][0 ... T/2] in place; values has at least T/2 + 1 columns and r is below
    // the lifter's row count. Nothing happens for an inactive lifter.
    void smoothRow(const ArrayView<2>& values, int r);

    // smoothRow for every row of values (at most the lifter's row count).
    void smoothRows(const ArrayView<2>& values);

    bool active() const { return fft.n != 0; }

    // K.
    int width;
    // rows x (T/2 + 1): the spectrum rows.
    SplitBuffer<2> spectrum;
    // rows x T: the time rows.
    Matrix time;
    Fft fft;
};

// Rescales a tensor of re-encoding blocks, bins x groups x 4 x H (H = (P + 1)^2 - 4 for order P):
// for every bin and every order n = 2 ... P, the entries of the order's columns n^2 - 4 ...
// n^2 + 2n - 4 over all groups and rows are scaled so that their sum of squares is 3; an order
// whose sum of squares is below 1e-22 stays as it is. (In SN3D every order of a plane wave's
// harmonics carries the same energy, so the target is the same for every order.)
void normaliseOrderEnergy(const ArrayView<4>& tensor);

} // namespace korvat
