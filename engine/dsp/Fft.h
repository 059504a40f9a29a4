#pragma once

#include <memory>
#include <vector>

#include "engine/dsp/AlignedAllocator.h"
#include "engine/dsp/ArrayView.h"
#include "engine/dsp/SplitView.h"

struct PFFFT_Setup;

namespace korvat {

// Releases a pffft plan; accepts null.
void deleteFFTsetup(PFFFT_Setup* setup);

// Real-to-complex transform of one size n over up to `count` rows, on pffft. A row of n real
// samples has n/2 + 1 bins in the split planes; bins 0 (DC) and n/2 (Nyquist) are real: forward
// writes their imaginary parts as 0 and inverse ignores them. Both directions are unnormalised
// (inverse of forward gives n times the input) and use pffft's sign convention,
// X[k] = sum_t x[t] * exp(-2 pi i k t / n).
//
// Accepted sizes: positive multiples of 32 whose quotient by 4 has no prime factor other than 2, 3
// and 5 (and few enough factors for pffft's plan). Anything else throws
// std::runtime_error("pffft::Fft creation failed"); n = 0 makes an object without a plan that
// must not transform.
//
// Threading: rows are independent, each row r using only its own scratch work[r]; several threads
// may transform different rows of one object at once. Transforming allocates nothing.
class Fft
{
public:
    Fft() : Fft(0, 0) {}
    Fft(int n, int count);

    // The source is left without plan and scratch, as if built with (0, 0).
    Fft(Fft&& other) noexcept;
    Fft& operator=(Fft&& other) noexcept;
    Fft(const Fft&) = delete;
    Fft& operator=(const Fft&) = delete;

    // Row r of in (n samples at in.data + r * in.cols) into row r of out (bins 0 ... n/2), for
    // every r < in.rows. Writes only out and the scratch rows.
    void forward(const ArrayView<2>& in, const SplitView<2>& out);

    // Bins 0 ... n/2 of row r of in into the n samples at out.data + r * out.cols, for every
    // r < out.rows.
    void inverse(const SplitView<2>& in, const ArrayView<2>& out);

    // One row of forward: n samples into re[0 ... n/2] and im[0 ... n/2], using scratch row.
    void forwardRow(int row, const float* samples, float* re, float* im);

    // One row of inverse: re[0 ... n/2] and im[1 ... n/2 - 1] into n samples, using scratch row.
    void inverseRow(int row, const float* re, const float* im, float* samples);

    int n = 0;
    int count = 0;
    std::shared_ptr<PFFFT_Setup> setup;
    // count x 2 x m floats, m = n rounded up to a multiple of 8: per row, pffft's scratch then
    // the packed spectrum. Every row starts on a 32-byte boundary.
    std::vector<float, AlignedAllocator<float>> work;
    ArrayView<3> workView;
};

} // namespace korvat
