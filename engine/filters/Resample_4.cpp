/*
 * Implements the six-point interpolation behind Resample_4. interpolateRows weighs rows of a
 * history matrix at positions that step by the rate ratio, interpolateRing does the same on
 * interleaved ring frames, and resampleInputFrames sizes the producer's blocks. Resample_4 asks
 * its producer for that size when the out port changes and sizes its history at start. In each
 * process call it appends the block after six kept frames, interpolates one output block, moves
 * the newest six frames to the front and carries the read position into the next call.
 */
#include "engine/filters/Resample_4.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "engine/dsp/SixPointWeights.h"

namespace korvat {

namespace {

// Frames of history kept before the current block.
constexpr int keptFrames = 6;

} // namespace

void interpolateRows(const ArrayView<2>& output, const ArrayView<2>& history, double start,
                     double step)
{
    const int64_t rows = output.rows();
    const int64_t outCols = output.cols();
    const int64_t histRows = history.rows();
    const int64_t histCols = history.cols();
    const int64_t channels = std::min(outCols, histCols);
    // Zeroed first because the taps accumulate with +=, and skipped rows and surplus channels must
    // stay 0.
    std::fill(output.data, output.data + rows * outCols, 0.0f);
    double a = start;
    for (int64_t k = 0; k < rows; ++k, a += step)
    {
        const double floorA = std::floor(a);
        // Positions far outside the history (or not a number) would not fit an integer row.
        if (!(floorA > -static_cast<double>(keptFrames)) || floorA >= static_cast<double>(histRows))
            continue;
        const int64_t first = static_cast<int64_t>(floorA);
        const std::array<float, 6> w = sixPointWeights(static_cast<float>(a - floorA));
        float* y = output.data + k * outCols;
        for (int64_t j = 0; j < 6; ++j)
        {
            const int64_t r = first + j;
            if (r < 0 || r >= histRows)
                continue;
            const float* x = history.data + r * histCols;
            const float wj = w[static_cast<size_t>(j)];
            int64_t c = 0;
            for (; c + 4 <= channels; c += 4)
            {
                y[c] += wj * x[c];
                y[c + 1] += wj * x[c + 1];
                y[c + 2] += wj * x[c + 2];
                y[c + 3] += wj * x[c + 3];
            }
            for (; c < channels; ++c)
                y[c] += wj * x[c];
        }
    }
}

void interpolateMatrixRows(const Matrix& m, const ArrayView<2>& output, float x)
{
    interpolateRows(output, m.view(), 0.5, 2.0 * static_cast<double>(x));
}

void interpolateRing(const RingCursor<float>& source, std::span<float> output, double start,
                     double step, int channels)
{
    if (channels <= 0 || source.size <= 0)
        return;
    const int64_t base = source.position();
    const int64_t frames = static_cast<int64_t>(output.size()) / channels;
    for (int64_t k = 0; k < frames; ++k)
    {
        const double a = start + static_cast<double>(k) * step;
        // h rounds a to the nearest frame. For example, a = 2.2 gives h = 2, fraction 0.7 and
        // frames -1 to 4.
        const double h = std::floor(a + 0.5);
        const std::array<float, 6> w = sixPointWeights(static_cast<float>(a + 0.5 - h));
        const int64_t first = static_cast<int64_t>(h) - 3;
        float* y = output.data() + k * channels;
        for (int c = 0; c < channels; ++c)
        {
            float sum = 0.0f;
            for (int64_t j = 0; j < 6; ++j)
                sum += w[static_cast<size_t>(j)] *
                       source.data[source.indexOf(base + (first + j) * channels + c)];
            y[c] = sum;
        }
    }
}

int resampleInputFrames(int outFrames, double outRate, double inRate)
{
    if (outFrames <= 0 || !(outRate > 0.0) || !(inRate > 0.0))
        return 0;
    const double nominal = std::ceil(outFrames / outRate * inRate);
    // Example: 512 frames at 48000 from 44100 gives ceil(470.4) = 471, plus 6, plus ceil(4.71) =
    // 5, for 482 frames.
    const double frames = nominal + keptFrames + std::ceil(0.01 * nominal);
    if (!(frames < static_cast<double>(INT_MAX / 2)))
        return 0;
    return static_cast<int>(frames);
}

std::unique_ptr<Resample_4> makeResample4()
{
    return std::make_unique<Resample_4>();
}

Latency Resample_4::latency()
{
    if (!(in.fs > 0.0) || !std::isfinite(in.fs))
        return {0.0, false};
    // Output frame k lies halfway between input frames k - 4 and k - 3 at equal rates.
    return {3.5 / in.fs, true};
}

bool Resample_4::askProducer()
{
    const int frames = resampleInputFrames(out.n, out.fs, in.fs);
    // With a missing rate or length, the change is accepted and in.n is left as it is.
    if (frames == 0)
        return true;
    return in.setN(frames, this);
}

bool Resample_4::nChanged(AudioNodeBase* from)
{
    // Only changes that arrive from the out side resize the input; changes from the in side are
    // accepted unchanged.
    if (from != &out)
        return true;
    return askProducer();
}

bool Resample_4::fsChanged(AudioNodeBase* from)
{
    if (from != &out)
        return true;
    return askProducer();
}

void Resample_4::start(AudioNodeBase* from)
{
    // One in.n block plus the six kept rows. process takes its capacity from this row count, so
    // start must follow the formats.
    history = Matrix(int64_t{in.n} + keptFrames, in.nch);
    position = 0.5;
    otherPort(from).start(this);
}

void Resample_4::process(Block block, AudioNodeBase*)
{
    const int64_t nchOut = out.nch;
    const int64_t outFrames =
        nchOut > 0 ? std::min<int64_t>(out.n, static_cast<int64_t>(out.buffer.size()) / nchOut) : 0;
    const int64_t columns = history.cols;
    const int64_t capacity = history.rows - keptFrames;
    if (capacity < 0)
        return;

    // The history holds `capacity` frames after the kept ones; a longer block keeps its newest.
    int64_t count = std::max<int64_t>(block.frames, 0);
    const float* frames = block.data;
    if (count > capacity)
    {
        frames += (count - capacity) * block.nch;
        count = capacity;
    }

    const double ratio = in.fs / out.fs;
    const bool usable = std::isfinite(ratio) && ratio > 0.0;
    // next is the position after this block's out.n outputs. The block's frame count is subtracted
    // from it further down.
    const double next = out.n * ratio + position;

    // Surplus input channels are dropped, and missing ones are filled with zeros in the loop
    // below.
    const int64_t taken = std::min<int64_t>(block.nch, columns);
    for (int64_t i = 0; i < count; ++i)
    {
        float* row = history.row(keptFrames + i);
        const float* frame = frames + i * block.nch;
        std::copy(frame, frame + taken, row);
        std::fill(row + taken, row + columns, 0.0f);
    }

    const ArrayView<2> output{{outFrames, nchOut}, out.buffer.data()};
    if (usable)
        interpolateRows(output, {{keptFrames + count, columns}, history.data}, position, ratio);
    else
        std::fill(output.data, output.data + outFrames * nchOut, 0.0f);

    // Rows count ... count + 5 become rows 0 ... 5, each read before it is overwritten.
    for (int64_t r = 0; r < keptFrames; ++r)
        std::copy(history.row(count + r), history.row(count + r) + columns, history.row(r));

    if (usable)
    {
        position = next - static_cast<double>(count);
        // Example: ratio 44100 / 48000 = 0.91875 with out.n 512 gives next = 470.4 + 0.5 = 470.9.
        // A block of 470 frames leaves 0.9; a block of 471 leaves -0.1, which is set back to 0.5.
        if (!(position >= 0.0))
            position = 0.5;
        else if (position > 3.0)
            position = 2.5;
    }

    // Sent even when the ratio is unusable, so the consumer still gets a silent block.
    out.process(Block{outFrames, nchOut, out.buffer.data()}, this);
}

} // namespace korvat
