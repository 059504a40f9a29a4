#pragma once

#include "engine/dsp/ArrayBuffer.h"
#include "engine/dsp/ArrayView.h"
#include "engine/dsp/Matrix.h"

namespace korvat {

// Per-band state of a level-weighted smoothing over time: the array core keeps one
// row per ERB band and blends each frame's values with the previous smoothed ones
// (the blending rule lives with the core). Built at the core's construction and
// touched only by the band that owns a row, so pool threads working on different
// bands never share an element.
struct Smoother
{
    // rows bands of cols values each, at sample rate fs (Hz) with time constant
    // seconds. The coefficient is exp(-(rows - 1) / (fs * seconds)) in single
    // precision: the band count stands in for the hop between updates. A time
    // constant of 0 (or a product fs * seconds that is not positive, or NaN)
    // means no smoothing, coefficient 0.
    Smoother(int rows, int cols, float fs, float seconds);

    // The band level used at the previous update, one per row; zero-filled.
    ArrayBuffer<1> levels;
    // The previous smoothed values, rows x cols; zero-filled.
    Matrix state;
    // Weight of the previous smoothed values, in [0, 1].
    float coefficient = 0.0f;
};

// Smooths the rows of `rows` (rows x cols) across rows in place, weighted per row
// by q (one weight per row) with the recursion coefficient b in [0, 1]: a forward
// pass row[i] = (b q[i-1] row[i-1] + (1 - b) q[i] row[i]) / (b q[i-1] + (1 - b) q[i])
// over the already smoothed predecessor, then a backward pass of the same form from
// row rows-2 towards row 0, so row rows-2 and the last row keep their forward
// values. A row whose two weights sum to 0 becomes 0. Fewer than two rows: nothing
// happens.
void smoothAcrossRows(float b, const ArrayView<2>& rows, const ArrayView<1>& q);

} // namespace korvat
