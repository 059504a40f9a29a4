#pragma once

#include <complex>
#include <vector>

#include "engine/dsp/ArrayView.h"

namespace korvat
{

// Removes a stationary tone of known angle per row from the real parts of a stream of rows of
// complex values (one row per step of time, each column an independent channel). Each row is
// rotated by a phasor that turns by the tone's angle per row, so that the tone becomes constant;
// a long and a short running sum of the rotated values are kept per column, and every value loses
// the tone that the long sum predicts: for a real tone A cos(a t + phi) the long sum over its
// length approaches (A / 2) e^{-i phi}, and twice its conjugate turned by the phasor is the tone
// itself in the real part (the imaginary part receives the matching quadrature term). At an
// angle that is a multiple of pi (a constant, or a tone at half the row rate) the tone is real in
// every row and its two halves are one: the long sum approaches A cos(phi) and its conjugate,
// once, is the tone. A sudden rise of the short sum's level (more than twice the long one's,
// scaled to the same length) freezes the long sum for the short sum's length, so that a transient
// does not enter the estimate.
//
// The long sum builds up over its first longLength rows and decays geometrically afterwards; the
// prediction is always the long sum over longLength, so that during the build-up the tone is
// removed in proportion to the rows seen (a sum of fewer rows predicts a correspondingly smaller
// share of the tone) and the values are never over-corrected.
//
// Threading: one thread at a time; the object keeps its state between calls.
class ToneCanceller
{
public:
    // columns: values used per row. angle: radians per row. r: the long sum's rate,
    // longLength = (int)(1 / r), shortLength = longLength / 10. An r that is not positive and
    // finite, an r above 1 and an angle that is not finite give longLength 0: the canceller
    // leaves every array as it is. A longLength below 10 has no short sum and never holds.
    ToneCanceller(int columns, double angle, double r);

    // Processes the rows of `rows` (rows x row stride) in place; each row's first `columns`
    // values (at most the row's length) are used. Nothing happens without rows or with
    // longLength 0.
    void process(const ArrayView<2, std::complex<float>>& rows);

    std::complex<float> phasor{1.0f, 0.0f};
    std::complex<float> step;
    std::vector<std::complex<float>> longSum;
    std::vector<std::complex<float>> shortSum;
    int columns;
    int longCount = 0;
    int shortCount = 0;
    int longLength;
    int shortLength;
    int holdRows = 0;
    // 2: the long sum holds one of the tone's two conjugate halves, and the prediction is twice
    // its conjugate; 1 at an angle that is a multiple of pi, where it holds the whole tone.
    int toneHalves;
};

} // namespace korvat
