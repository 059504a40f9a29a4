#pragma once

#include <cstdint>

#include "engine/dsp/ArrayView.h"
#include "engine/dsp/ComplexBuffer.h"
#include "engine/dsp/Matrix.h"
#include "engine/dsp/SplitBuffer.h"
#include "engine/dsp/SplitView.h"

namespace korvat {

// Reads a table of complex responses (rows evenly spaced in wavenumber or frequency, columns
// independent responses) at any evenly stepped row positions.
//
// The constructor turns every column into a spectrum of twice the row resolution by way of the
// time domain: the column (continued past its last row by the edge value) is taken as bins
// 0 ... N/2 of a real N-point spectrum, transformed back, kept over times -N/2 ... N/2 - 1 with
// a raised-cosine continuation of N/4 samples on each side and zeros beyond, and transformed
// forward at 2N points. Fine bin k then lies at table row position k / 2. Three guard rows on
// each side hold the conjugate spectrum at negative frequencies and the edge value, so that the
// six-point interpolator of sample() always has its six points.
//
// Threading: sample() only reads the object and writes the caller's output; any number of
// threads may sample one object at once. Construction allocates and transforms (not for the
// audio thread); sample() allocates nothing.
class TableInterpolator
{
public:
    TableInterpolator() = default;

    // table: rows x columns, any strides. edgeMode 1: positions beyond the table read its last
    // row; any other value: they read 0. A table without rows or columns gives an interpolator
    // whose every output is the edge value (0).
    TableInterpolator(const SplitView<2>& table, int edgeMode);

    TableInterpolator(TableInterpolator&&) noexcept = default;
    TableInterpolator& operator=(TableInterpolator&&) noexcept = default;

    // Output row i := the table read at row position i * rowStep, for every row of out. Positions
    // from table row N/2 on (and negative or NaN positions) give the edge values. Only the
    // table's columns are written: out must have the table's column count.
    void sample(const SplitView<2>& out, float rowStep) const;

    // N: the smallest power of two not below 2 * rows + 94.
    int fftSize = 0;
    // One value per column: what every position beyond the table stands for.
    ComplexBuffer edge;
    // (N + 7) x columns, dense row-major: rows 0 ... 2 conjugates of fine bins 3, 2, 1; rows
    // 3 ... N + 3 fine bins 0 ... N; rows N + 4 ... N + 6 the edge values.
    SplitBuffer<2> fine;
};

// Impulse responses band-limited to the lower half of their band, see bandLimitResponses.
struct BandLimitedResponses
{
    // 2a rows x channels.
    Matrix responses;
    // The tap count of the input.
    int64_t taps = 0;
};

// Band-limits each column of responses (taps x channels) in the frequency domain: zero-padded to
// 2a samples (a = the smallest power of two greater than taps + 95), every bin from a/2 up
// removed, scaled by 1/a (a pass-band gain of 2), and the rows rotated down by three so that
// sample 0 of the input lands on row 3.
BandLimitedResponses bandLimitResponses(const ArrayView<2>& responses);

// Multiplies every element of a in place.
void scaleArray(const ArrayView<2>& a, float factor);

} // namespace korvat
