/*
 * Resamples a complex table along its rows by treating each column as one side of a spectrum. The
 * constructor inverse transforms each column, fades and zero-pads the resulting response to twice
 * its length, and transforms it back, giving the same spectrum at half the row spacing with guard
 * rows on both ends. sample then reads evenly spaced row positions from that fine spectrum by
 * six-point interpolation, and writes the edge values once a position runs off the end.
 * bandLimitResponses low-passes each channel of a set of responses by clearing the upper part of
 * its spectrum, and scaleArray forwards to the view's own scaling.
 */
#include "engine/encoder/TableInterpolator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <vector>

#include "engine/dsp/AlignedAllocator.h"
#include "engine/dsp/Fft.h"
#include "engine/dsp/SixPointWeights.h"

namespace korvat {

namespace {

using AlignedFloats = std::vector<float, AlignedAllocator<float>>;

// Guard rows on each side of the fine spectrum.
constexpr int guardRows = 3;

// Smallest power of two not below value; 1 for any value of 1 or less.
int64_t nextPowerOfTwoAtLeast(int64_t value)
{
    int64_t power = 1;
    while (power < value)
        power *= 2;
    return power;
}

} // namespace

TableInterpolator::TableInterpolator(const SplitView<2>& table, int edgeMode)
{
    const int64_t rows = table.extents[0];
    const int64_t columns = table.extents[1];
    // The padding of 94 leaves room past the table: 10 rows give 114, so n = 128, half = 64, and
    // coarse bins 10 through 64 take the edge values.
    const int n = static_cast<int>(nextPowerOfTwoAtLeast(2 * rows + 94));
    const int half = n / 2;
    fftSize = n;
    edge = ComplexBuffer(columns);
    // n + 1 fine bins plus three guard rows on each side: 135 rows for n = 128.
    fine = SplitBuffer<2>(int64_t{n} + 2 * guardRows + 1, columns);

    auto tableAt = [&](int64_t row, int64_t column)
    {
        const int64_t offset = row * table.strides[0] + column * table.strides[1];
        return std::complex<float>(table.re[offset], table.im[offset]);
    };
    // With any other edge mode, edge keeps whatever ComplexBuffer(columns) holds; sample writes
    // these same values past the end.
    if (edgeMode == 1 && rows > 0)
        for (int64_t c = 0; c < columns; ++c)
            edge.data[c] = tableAt(rows - 1, c);

    Fft coarseTransform(n, 1);
    Fft fineTransform(2 * n, 1);
    AlignedFloats coarseRe(static_cast<size_t>(half + 1));
    AlignedFloats coarseIm(static_cast<size_t>(half + 1));
    AlignedFloats response(static_cast<size_t>(n));
    AlignedFloats extended(static_cast<size_t>(2 * n));
    AlignedFloats fineRe(static_cast<size_t>(n + 1));
    AlignedFloats fineIm(static_cast<size_t>(n + 1));

    // Raised-cosine fade over N/4 samples: 1 at j = 0, falling towards 0 at j = N/4.
    std::vector<float> fade(static_cast<size_t>(n / 4));
    for (int j = 0; j < n / 4; ++j)
    {
        const float angle = static_cast<float>(j) / static_cast<float>(half) * 6.2831855f;
        fade[static_cast<size_t>(j)] = 1.0f - (0.5f - 0.5f * std::cos(angle));
    }
    const float inverseSize = 1.0f / static_cast<float>(n);
    const int64_t stride = fine.view.strides[0];

    for (int64_t c = 0; c < columns; ++c)
    {
        for (int64_t i = 0; i <= half; ++i)
        {
            // Bins past the table repeat the edge value, so the spectrum does not drop abruptly
            // after the last row.
            const std::complex<float> value = i < rows ? tableAt(i, c) : edge.data[c];
            coarseRe[static_cast<size_t>(i)] = value.real();
            coarseIm[static_cast<size_t>(i)] = value.imag();
        }
        // The half + 1 bins are read as one side of a spectrum of a real signal and become n real
        // samples; the 1/n scale is applied in the copy below.
        coarseTransform.inverseRow(0, coarseRe.data(), coarseIm.data(), response.data());

        // The response twice over 2N samples; seen periodically it holds times -N/2 ... N/2 - 1,
        // the faded continuation on both sides and zeros in the middle of the far half.
        for (int t = 0; t < n; ++t)
        {
            const float sample = response[static_cast<size_t>(t)] * inverseSize;
            extended[static_cast<size_t>(t)] = sample;
            extended[static_cast<size_t>(n + t)] = sample;
        }
        for (int j = 0; j < n / 4; ++j)
        {
            extended[static_cast<size_t>(half + j)] *= fade[static_cast<size_t>(j)];
            extended[static_cast<size_t>(3 * half - 1 - j)] *= fade[static_cast<size_t>(j)];
        }
        // Indices 3n/4 up to 5n/4 are cleared, so the faded tail of the positive times (from n/2
        // upward) and that of the negative times (from 3n/2 downward) are separated by zeros and
        // never overlap.
        std::fill(extended.begin() + 3 * n / 4, extended.begin() + 5 * n / 4, 0.0f);

        // A 2n-point transform of this signal samples the same spectrum at half the bin spacing,
        // so fine bin k lies at table row k / 2.
        fineTransform.forwardRow(0, extended.data(), fineRe.data(), fineIm.data());

        float* re = fine.view.re + c;
        float* im = fine.view.im + c;
        // Rows 0 to 2 hold the conjugates of bins 3, 2 and 1, which are the bins below zero for a
        // real signal, so interpolation near row 0 has neighbours on both sides.
        for (int g = 0; g < guardRows; ++g)
        {
            re[g * stride] = fineRe[static_cast<size_t>(guardRows - g)];
            im[g * stride] = -fineIm[static_cast<size_t>(guardRows - g)];
        }
        for (int k = 0; k <= n; ++k)
        {
            re[(guardRows + k) * stride] = fineRe[static_cast<size_t>(k)];
            im[(guardRows + k) * stride] = fineIm[static_cast<size_t>(k)];
        }
        // The rows after bin n hold the edge values, for interpolation near the top end.
        for (int g = 0; g < guardRows; ++g)
        {
            re[(n + guardRows + 1 + g) * stride] = edge.data[c].real();
            im[(n + guardRows + 1 + g) * stride] = edge.data[c].imag();
        }
    }
}

void TableInterpolator::sample(const SplitView<2>& out, float rowStep) const
{
    const int64_t columns = std::min(out.extents[1], fine.view.extents[1]);
    const int64_t fineStride = fine.view.strides[0];
    // Stopping before extents - 6 keeps all six rows read inside the buffer; with n = 128 this is
    // 129, which is table position 64.
    const float end = static_cast<float>(fine.view.extents[0] - 6);
    // Fine rows are twice as dense as table rows, so each output row advances 2 * rowStep fine
    // rows.
    const float step = rowStep + rowStep;
    const int64_t outRows = out.extents[0];
    const int64_t rowStride = out.strides[0];
    const int64_t columnStride = out.strides[1];

    // Fine row 1 + 2 * i * rowStep is the first of the six points around fine bin
    // 2 * i * rowStep, i.e. table row position i * rowStep.
    float position = 1.0f;
    int64_t i = 0;
    for (; i < outRows; ++i, position += step)
    {
        // The negated test also stops on a NaN position. Once a position is out of range, every
        // remaining row takes the edge values below.
        if (!(position >= 0.0f) || position >= end)
            break;
        const float first = std::floor(position);
        const std::array<float, 6> w = sixPointWeights(position - first);
        const int64_t base = static_cast<int64_t>(first) * fineStride;
        for (int plane = 0; plane < 2; ++plane)
        {
            const float* p = (plane == 0 ? fine.view.re : fine.view.im) + base;
            float* o = (plane == 0 ? out.re : out.im) + i * rowStride;
            const float* p0 = p;
            const float* p1 = p + fineStride;
            const float* p2 = p + 2 * fineStride;
            const float* p3 = p + 3 * fineStride;
            const float* p4 = p + 4 * fineStride;
            const float* p5 = p + 5 * fineStride;
            // The contiguous case avoids the stride multiply; both loops compute the same sums.
            if (columnStride == 1)
            {
                for (int64_t c = 0; c < columns; ++c)
                    o[c] = w[0] * p0[c] + w[1] * p1[c] + w[2] * p2[c] + w[3] * p3[c] +
                           w[4] * p4[c] + w[5] * p5[c];
            }
            else
            {
                for (int64_t c = 0; c < columns; ++c)
                    o[c * columnStride] = w[0] * p0[c] + w[1] * p1[c] + w[2] * p2[c] +
                                          w[3] * p3[c] + w[4] * p4[c] + w[5] * p5[c];
            }
        }
    }
    // For example, with n = 128 and rowStep 0.5, rows 0 to 127 are interpolated and the edge fills
    // rows from 128 on.
    for (; i < outRows; ++i)
        for (int64_t c = 0; c < columns; ++c)
        {
            out.re[i * rowStride + c * columnStride] = edge.data[c].real();
            out.im[i * rowStride + c * columnStride] = edge.data[c].imag();
        }
}

BandLimitedResponses bandLimitResponses(const ArrayView<2>& responses)
{
    const int64_t taps = responses.rows();
    const int64_t channels = responses.cols();
    int64_t a = 1;
    // a is the smallest power of two above taps + 95; 100 taps give a = 256 and a transform length
    // of 512.
    while (a <= taps + 95)
        a *= 2;
    const int length = static_cast<int>(2 * a);

    Fft transform(length, 1);
    AlignedFloats signal(static_cast<size_t>(length));
    AlignedFloats re(static_cast<size_t>(a + 1));
    AlignedFloats im(static_cast<size_t>(a + 1));
    // Rows 0 to 2 receive the last three samples of the circular result, so ringing before time 0
    // stays in front of the first tap, which lands at row 3.
    BandLimitedResponses result{Matrix(length, channels), taps};
    const float inverseA = 1.0f / static_cast<float>(a);

    for (int64_t ch = 0; ch < channels; ++ch)
    {
        std::fill(signal.begin(), signal.end(), 0.0f);
        for (int64_t t = 0; t < taps; ++t)
            signal[static_cast<size_t>(t)] = responses(t, ch);
        transform.forwardRow(0, signal.data(), re.data(), im.data());
        // Bins a/2 up to a are cleared, keeping the lowest quarter of the band: bins 0 to 127 for
        // a = 256.
        std::fill(re.begin() + a / 2, re.end(), 0.0f);
        std::fill(im.begin() + a / 2, im.end(), 0.0f);
        transform.inverseRow(0, re.data(), im.data(), signal.data());
        // Row r of the result is sample (r - 3) modulo 2a.
        for (int64_t r = 0; r < length; ++r)
            result.responses.row(r)[ch] =
                signal[static_cast<size_t>((r - 3 + length) % length)] * inverseA;
    }
    return result;
}

void scaleArray(const ArrayView<2>& a, float factor)
{
    // Delegates to the view's own scale; a holds no data of its own.
    a.scale(factor);
}

} // namespace korvat
