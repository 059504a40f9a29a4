#pragma once

#include <complex>

#include "analysis/MatrixSmoothers.h"
#include "analysis/WaveRecordRing.h"
#include "analysis/WaveReencoder.h"
#include "engine/dsp/ArrayBuffer.h"
#include "engine/dsp/ArrayView.h"
#include "engine/dsp/Matrix.h"
#include "engine/dsp/SplitBuffer.h"
#include "engine/dsp/SplitView.h"

namespace korvat
{

// Short-time plane-wave analysis of first-order ambisonic spectra (ACN, SN3D, no Condon-Shortley
// phase). In every frequency bin each first-order group (W, Y, Z, X) is split into two plane
// waves, or, when that is not possible or they lie closer than the separation angle, described by
// one wave along its active intensity. Every decision is recorded in a ring of WaveRecords (read
// by direction maps) and turned into a real re-encoding block that maps the group onto the higher
// orders (2 up to `order`) of the waves' directions; the blocks are then smoothed over time, across
// bins and by a lifter (MatrixSmoothers.h).
//
// A frame is a matrix of interleaved complex values, one row per bin (bins = fftSize / 2 + 1).
// Each row either already holds the first-order groups in its first 4 groups values, or holds
// the values of `inputs` sensors, which a per-bin complex encoder matrix (4 groups x inputs)
// turns into the groups first. The matrix work goes through OpenBLAS, which must be loaded.
//
// Threading: process runs on one thread at a time and allocates nothing. The ring is written by
// that thread only; readers on other threads use its reader side (WaveRecordRing). Everything
// else, including M, belongs to the processing thread.
class PlaneWaveEngine
{
public:
    // hop >= 1: samples between successive frames (the analysis window is 2 hop long);
    // padLength >= 0: zero padding of each transform frame in samples; the transform size is the
    // smallest power of two not below 2 hop + padLength. inputs >= 4 groups: complex values per
    // bin in the input frame; groups >= 1; order >= 1; fs > 0 (Hz); smoothingSeconds >= 0: time
    // constant of the smoothing over time; binSmoothing >= 0: width factor of the smoothing
    // across bins; separationAngle (radians): two waves closer than this are treated as one;
    // shEntries: elevation rows of the harmonic table; lifterHz: frequency up to which the lifter
    // works (0 or less: no lifter); ringSeconds: how many seconds of frames a reader of the ring
    // may lag behind (at least one frame).
    //
    // The lifter works on T = min(fftSize, P) bins, P the smallest power of two not below
    // floor(2 lifterHz / fs fftSize), and keeps K = T padLength / fftSize samples around time
    // zero. Throws std::invalid_argument naming the parameter when a value is out of range,
    // including a lifter of fewer than 32 bins or with K below 2 (too little padding), and
    // std::runtime_error when OpenBLAS is not loaded.
    PlaneWaveEngine(int hop, int padLength, int inputs, int groups, int order, float fs,
                    float smoothingSeconds, float binSmoothing, float separationAngle,
                    int shEntries, float lifterHz, float ringSeconds);

    // Analyses one frame: bins rows of at least `inputs` interleaved complex values. With an
    // encoder (bins x 4 groups x inputs, dense, or empty), first replaces the first 4 groups
    // values of every row by the encoder's matrix of that bin times the row's `inputs` values.
    // Then appends a frame of bins x groups records to the ring (bins 0 and N/2 are not analysed
    // and stay kind 0), writes M and smooths it. Throws std::invalid_argument, before touching
    // anything, when the extents do not fit.
    void process(const ArrayView<2, std::complex<float>>& frame, const SplitView<3>& encoder);

    int bins() const { return fftSize / 2 + 1; }
    int higherChannels() const { return channels - 4; }
    // A = 4 groups H entries of M per bin.
    int matrixEntries() const { return 4 * groups * higherChannels(); }
    // M as bins x A.
    ArrayView<2> matrices() const { return {{bins(), matrixEntries()}, M.view.data}; }

    float fs;
    int hop;
    // 2 hop.
    int windowLength;
    int padLength;
    int fftSize;
    // S = (order + 1)^2.
    int channels;
    int groups;
    int inputs;
    // cos(separationAngle).
    float cosThreshold;
    MatrixTimeSmoother timeSmoother;
    BinSmoother binSmoother;
    LifterSmoother lifter;
    WaveReencoder reencoder;
    WaveRecordRing ring;
    // One row's sensor values and encoded groups.
    SplitBuffer<1> x;
    SplitBuffer<1> y;
    // bins x groups x 4 x H: per bin and group the 4 x H re-encoding block, row c for first-order
    // channel c, column n for ACN channel 4 + n.
    ArrayBuffer<4> M;
    // A x (T/2 + 1): the lifter's rows, M's first T/2 + 1 bins transposed.
    Matrix lifterRows;
};

// The per-group step of the analysis: one first-order group (W, Y, Z, X as real and imaginary
// pairs) into a record.
//
// Two plane waves a1 u1 + a2 u2 (u = (1, y, z, x) of a direction) are found in closed form as the
// two null combinations D R + E I (D^2 + E^2 = 1) of the group's real and imaginary parts R and I
// under the form <a, b> = a_Y b_Y + a_Z b_Z + a_X b_X - a_W b_W: each keeps one wave scaled by
// |sin(phase difference)|, which is divided out, so the amplitudes are |a1| and |a2|. The split
// needs the two waves' phases at least 7.6 degrees apart (|sin| of their difference squared at
// least 0.017444445), the group to span two waves clearly above float rounding (the squared area
// l^2 - <R, R><I, I> at least (1e-5 |g|^2)^2, which a single plane wave never reaches), and the
// directions' dot product at most cosThreshold. Otherwise the record is one wave along the active
// intensity Re(conj(W) (X, Y, Z)) with amplitude sqrt(|intensity|), or kind 0 when the intensity
// is below 1e-15 of the group's peak squared or the group holds a value that is not finite.
//
// Every threshold applies to the group scaled by a power of two to a peak magnitude in
// [0.5, 1), which is exact, so the decision does not depend on the group's level. The angles of
// the two combinations come from two arc tangents of the form's invariants, accurate whatever
// the group's common phase.
void analyseWaveGroup(const float group[8], float cosThreshold, WaveRecord& record);

// y := alpha op(A) op(x) + beta y on split-complex operands (real alpha and beta), from four
// cblas_sgemm calls on the planes: y.re := alpha A.im x.im - beta y.re; y.re := alpha A.re x.re -
// y.re; y.im := alpha A.re x.im + beta y.im; y.im := alpha A.im x.re + y.im. M and N are y's
// extents, K is A's second extent (its first with transA); the leading dimensions are the row
// strides. y must not share a plane with A or x.
void complexGemm(const SplitView<2>& a, const SplitView<2>& x, const SplitView<2>& y, bool transA,
                 bool transB, float alpha, float beta);

} // namespace korvat
