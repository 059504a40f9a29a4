/*
 * Implements the three matrix smoothers and the order-energy rescaling, all working in place on
 * dense row-major float arrays with one row per bin. MatrixTimeSmoother keeps, per bin, the
 * previous frame's smoothed row and unsmoothed level, so its smooth must see the frames in order.
 * BinSmoother holds only coefficients fixed at construction. LifterSmoother keeps per-row spectrum
 * and time scratch, so smoothRow allocates nothing. Constructors check their arguments with
 * require and throw std::invalid_argument before allocating.
 */
#include "analysis/MatrixSmoothers.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/dsp/ScaleAdd.h"

namespace korvat
{

namespace
{

void require(bool condition, const char* message)
{
    if (!condition)
        throw std::invalid_argument(message);
}

// A view of row r that assumes m's rows are packed one after another, with a row stride equal to
// cols; r is not checked.
ArrayView<1> rowOf(const ArrayView<2>& m, int64_t r)
{
    return {{m.cols()}, m.data + r * m.cols()};
}

// Frequency up to which the bin smoother's coefficient grows with the bin index.
constexpr float binSmootherTopHz = 2500.0f;

} // namespace

MatrixTimeSmoother::MatrixTimeSmoother(int fftSize, int hop, int groupCount, int order, float fs,
                                       float seconds)
    : groups(groupCount)
{
    require(fftSize >= 2, "MatrixTimeSmoother: the transform size must be at least 2");
    require(hop >= 1, "MatrixTimeSmoother: the hop must be at least 1 sample");
    require(groupCount >= 1, "MatrixTimeSmoother: there must be at least one group");
    require(order >= 1, "MatrixTimeSmoother: the order must be at least 1");
    require(std::isfinite(fs) && fs > 0.0f, "MatrixTimeSmoother: the sample rate must be positive");
    require(seconds >= 0.0f, "MatrixTimeSmoother: the time constant must not be negative");
    const int bins = fftSize / 2 + 1;
    // A is each group's 4 x ((order + 1)^2 - 4) block per bin: order 3 with 2 groups gives 4 * 2 *
    // 12 = 96 entries.
    const int entries = 4 * groupCount * ((order + 1) * (order + 1) - 4);
    level = ArrayBuffer<1>(bins);
    previousLevel = ArrayBuffer<1>(bins);
    previousMatrices = Matrix(bins, entries);
    // The frames are `hop` samples apart.
    coefficient = seconds > 0.0f ? std::exp(-static_cast<float>(hop) / (fs * seconds)) : 0.0f;
}

void MatrixTimeSmoother::smooth(const ArrayView<2, std::complex<float>>& frame,
                                const ArrayView<2>& matrices)
{
    const int64_t bins = level.view.extents[0];
    require(frame.rows() == bins && frame.cols() >= 4 * int64_t{groups},
            "MatrixTimeSmoother: the frame needs one row per bin holding every group");
    require(matrices.rows() == bins && matrices.cols() == previousMatrices.cols,
            "MatrixTimeSmoother: the matrices do not match the smoother");
    // A hop of 480 at 48 kHz with 0.1 seconds gives a = exp(-0.1) ≈ 0.905. With 0 seconds, a = 0,
    // so wp = 0 and every non-silent frame keeps its own matrices.
    const float a = coefficient;
    for (int64_t i = 0; i < bins; ++i)
    {
        float sum = 0.0f;
        for (int k = 0; k < groups; ++k)
            sum += std::abs(frame(i, 4 * k));
        // The level is stored even for a bin whose sum is not finite.
        level.view(i) = sum;

        const ArrayView<1> current = rowOf(matrices, i);
        const ArrayView<1> previous = rowOf(previousMatrices.view(), i);
        // previousLevel is also left alone here, so the next finite frame blends against the last
        // finite one.
        if (!std::isfinite(sum))
        {
            // Input that is not a number leaves the bin's history as it was.
            std::copy(previous.data, previous.data + previous.count(), current.data);
            continue;
        }
        float wp = a * previousLevel.view(i);
        float wc = (1.0f - a) * sum;
        const float total = wp + wc;
        // With a = 0.9, L' = 1 and L = 9, wp = wc = 0.9, which gives 0.5 each after dividing: a
        // loud onset moves the matrices halfway at once. With L = 1 the weights stay 0.9 and 0.1.
        if (total > 0.0f)
        {
            wp /= total;
            wc /= total;
        }
        else
        {
            // Silence in both frames (or no smoothing and a silent frame).
            wp = 0.5f;
            wc = 0.5f;
        }
        scaleAdd(current, wc, previous, wp);
        // The blended row becomes the next frame's previous one, so the recursion runs on smoothed
        // matrices while previousLevel takes the raw sum.
        std::copy(current.data, current.data + current.count(), previous.data);
        previousLevel.view(i) = sum;
    }
}

BinSmoother::BinSmoother(int fftSize, float fs, float width)
{
    require(fftSize >= 2, "BinSmoother: the transform size must be at least 2");
    require(std::isfinite(fs) && fs > 0.0f, "BinSmoother: the sample rate must be positive");
    require(width >= 0.0f, "BinSmoother: the width must not be negative");
    const int half = fftSize / 2;
    c = ArrayBuffer<1>(half + 1);
    const float step = 1.0f / static_cast<float>(fftSize);
    const float scaledWidth = static_cast<float>(fftSize) * width;
    // Since step * i * scaledWidth = i * width, bin i gets exp(-1 / (i width)); width 0.5 gives
    // 0.37 at bin 2. Width 0 makes the exponent -infinity and the coefficient 0.
    for (int i = 1; i <= half - 2; ++i)
    {
        // At N = 1024 and 48 kHz the bins are 46.875 Hz apart, so bins 54 and up repeat c[53].
        if (fs * static_cast<float>(i) * step > binSmootherTopHz)
            c.view(i) = c.view(i - 1);
        else
            c.view(i) = std::exp(-1.0f / (step * static_cast<float>(i) * scaledWidth));
    }
    // c[0], c[N/2 - 1] and c[N/2] stay 0.
}

void BinSmoother::smooth(const ArrayView<2>& matrices) const
{
    const int64_t rows = matrices.rows();
    require(rows <= c.view.extents[0], "BinSmoother: more rows than bins");
    // The forward pass runs first, then the backward one. Each row mixes with a neighbour that is
    // already updated, so the smoothing carries along the whole range; with fewer than two rows
    // neither loop runs.
    for (int64_t i = 1; i < rows; ++i)
        scaleAdd(rowOf(matrices, i), 1.0f - c.view(i), rowOf(matrices, i - 1), c.view(i));
    for (int64_t f = rows - 3; f >= 0; --f)
        scaleAdd(rowOf(matrices, f), 1.0f - c.view(f), rowOf(matrices, f + 1), c.view(f));
}

LifterSmoother::LifterSmoother(int transformLength, int lifterWidth, int rows) : width(lifterWidth)
{
    require(rows >= 0, "LifterSmoother: the row count must not be negative");
    // Returns before building the transform and the scratch buffers, which leaves the lifter
    // inactive.
    if (transformLength == 0)
        return;
    require(transformLength >= 32,
            "LifterSmoother: the transform length must be 0 (no lifter) or at least 32");
    require(lifterWidth >= 2, "LifterSmoother: the width must be at least 2 (K/2 = 0 would "
                              "flatten every row to its mean)");
    fft = Fft(transformLength, rows);
    spectrum = SplitBuffer<2>(rows, transformLength / 2 + 1);
    time = Matrix(rows, transformLength);
}

void LifterSmoother::smoothRow(const ArrayView<2>& values, int r)
{
    const int t = fft.n;
    if (t == 0)
        return;
    const int half = t / 2;
    float* re = spectrum.view.re + r * spectrum.view.strides[0];
    float* im = spectrum.view.im + r * spectrum.view.strides[0];
    const float* in = values.data + r * values.cols();
    // The row's first T/2 + 1 values form a real spectrum with zero imaginary parts; columns
    // beyond T/2 are neither read nor written.
    for (int k = 0; k <= half; ++k)
    {
        re[k] = in[k];
        im[k] = 0.0f;
    }
    float* samples = time.row(r);
    fft.inverseRow(r, re, im, samples);
    // Keep times -K/2 ... K/2 (at both ends of the circular row).
    const int keep = width / 2;
    // Zeroes every sample farther than K/2 from time zero on the circular row: T = 64 and K = 8
    // keep samples 0 ... 4 and 60 ... 63.
    for (int s = keep + 1; s <= t - keep - 1; ++s)
        samples[s] = 0.0f;
    fft.forwardRow(r, samples, re, im);
    float* out = values.data + r * values.cols();
    const float scale = 1.0f / static_cast<float>(t);
    for (int k = 0; k <= half; ++k)
        out[k] = re[k] * scale;
}

void LifterSmoother::smoothRows(const ArrayView<2>& values)
{
    for (int64_t r = 0; r < values.rows(); ++r)
        smoothRow(values, static_cast<int>(r));
}

void normaliseOrderEnergy(const ArrayView<4>& tensor)
{
    const int64_t bins = tensor.extents[0];
    const int64_t groups = tensor.extents[1];
    const int64_t rows = tensor.extents[2];
    const int64_t h = tensor.extents[3];
    // Recovers P from H = (P + 1)^2 - 4: H = 12 gives sqrt(16) - 1 = 3.
    const int order = static_cast<int>(std::sqrt(static_cast<double>(h + 4))) - 1;
    for (int64_t b = 0; b < bins; ++b)
        for (int n = 2; n <= order; ++n)
        {
            // Order n covers 2n + 1 columns: n = 2 gives 0 ... 4, and n = 3 gives 5 ... 11.
            const int64_t first = int64_t{n} * n - 4;
            const int64_t last = int64_t{n} * n + 2 * n - 4;
            float sum = 0.0f;
            for (int64_t o = 0; o < groups; ++o)
                for (int64_t c = 0; c < rows; ++c)
                    for (int64_t col = first; col <= last; ++col)
                        sum += tensor(b, o, c, col) * tensor(b, o, c, col);
            // The negated test also skips a NaN sum.
            if (!(sum >= 1e-22f))
                continue;
            // A sum of 12 gives a scale of 0.5, which brings the sum of squares to 3.
            const float scale = std::sqrt(3.0f / sum);
            for (int64_t o = 0; o < groups; ++o)
                for (int64_t c = 0; c < rows; ++c)
                    for (int64_t col = first; col <= last; ++col)
                        tensor(b, o, c, col) *= scale;
        }
}

} // namespace korvat
