/*
 * Implements fast FIR convolution on a two-port filter node, with optional zero-stuffing
 * upsampling. start picks a transform size with chooseFftSize, sizes every buffer and fixes the
 * segmentation; Conv then turns its stored impulses into spectra for that size through
 * responseFromImpulses and takeResponse. process cuts each block into chunks and segments.
 * processSegment transforms one segment, stretches its spectrum to the output rate, multiplies it
 * by the response in the shape that mode selects, transforms back and overlap-adds through tail.
 * The setters, start and process share the response, mode, length and buffers under responseMutex.
 */
#include "engine/filters/Conv.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/dsp/Blas.h"
#include "engine/filters/OverlapAddInHann.h"
#include "engine/platform/OpenBlasLibrary.h"

namespace korvat {

int chooseFftSize(int outBlock, int taps)
{
    const int lo = nextPowerOfTwo(taps);
    const int hi = nextPowerOfTwo(outBlock + taps - 1);
    int best = lo;
    float bestCost = std::numeric_limits<float>::max();
    for (int size = lo; size > 0 && size <= hi; size *= 2)
    {
        const float n = static_cast<float>(size);
        // This is the cost per output frame; e.g. taps 100, outBlock 256 gives sizes 128, 256 and
        // 512 with costs 30.9, 13.0 and 11.2, so 512 is chosen.
        const float cost = std::log2(n) * n / static_cast<float>(size - taps + 1);
        // The strict comparison keeps the smaller size on a tie.
        if (cost < bestCost)
        {
            bestCost = cost;
            best = size;
        }
    }
    return best;
}

SplitBuffer<3> responseFromImpulses(int n, const ArrayView<3>& impulses, int factor)
{
    // n is 0 when start found no format; the result is then an empty buffer.
    if (n == 0 || impulses.count() == 0)
        return {};
    const int64_t taps = impulses.extents[0];
    const int64_t a = impulses.extents[1];
    const int64_t b = impulses.extents[2];
    const int64_t rows = a * b;
    Matrix time(rows, n);
    // Each impulse is cut to at most n samples, and pair (i, j) goes to row i * b + j.
    for (int64_t i = 0; i < a; ++i)
        for (int64_t j = 0; j < b; ++j)
            for (int64_t t = 0; t < std::min<int64_t>(taps, n); ++t)
                time.row(i * b + j)[t] = impulses(t, i, j);

    SplitBuffer<3> spectra(a, b, n / 2 + 1);
    Fft fft(n, static_cast<int>(rows));
    // Views the a x b x bins result as dense rows of bins values, in the same order as the time
    // rows, so one batched forward transform fills it directly.
    const SplitView<2> rowsView{spectra.view.re, spectra.view.im, {rows, n / 2 + 1}, {n / 2 + 1, 1}};
    fft.forward(time.view(), rowsView);
    // e.g. n 512 and factor 2 multiply every stored value by 1/256.
    const float scale = static_cast<float>(factor) / static_cast<float>(n);
    for (float& v : spectra.storage)
        v *= scale;
    return spectra;
}

// ---------------------------------------------------------------------------
// ConvH

ConvH::ConvH(int taps, int factor) : decimation(factor), length(taps)
{
    // A factor of 0 would divide rates and block sizes by zero in the format handlers.
    if (factor < 1)
        throw std::invalid_argument("convolution rate factor below 1");
}

bool ConvH::fsChanged(AudioNodeBase* from)
{
    // Rates keep out = D * in: a change at the in port sets the out port, and any other change
    // sets the in port from out / D.
    if (from == &in)
        return out.setFs(decimation * in.fs, this);
    return in.setFs(out.fs / decimation, this);
}

bool ConvH::nChanged(AudioNodeBase* from)
{
    if (from == &in)
        return out.setN(in.n * decimation, this);
    // From the out side, in.n becomes out.n / D rounded down, and out.n is then set back to a
    // multiple of D; e.g. out.n 100 with D 3 gives in.n 33 and out.n 99.
    if (!in.setN(out.n / decimation, this))
        return false;
    return out.setN(in.n * decimation, this);
}

bool ConvH::applyChannelRule(AudioNodeBase* from, int64_t inputs, int64_t outputs)
{
    // In mode 1 the two counts follow each other and the change is always accepted.
    if (mode == 1)
    {
        if (from == &in)
            out.setNch(in.nch, this);
        else
            in.setNch(out.nch, this);
        return true;
    }
    // Modes 2 and 3: the shape fixes both counts. The port is set back without a new flood;
    // the refusal tells the caller.
    AudioNode& port = from == &in ? static_cast<AudioNode&>(in) : out;
    // This is the shape's count for the port that changed: inputs for in, outputs for out.
    const int64_t wanted = from == &in ? inputs : outputs;
    if (port.nch == wanted)
        return true;
    port.nch = static_cast<int>(wanted);
    return false;
}

bool ConvH::nchChanged(AudioNodeBase* from)
{
    std::lock_guard<std::recursive_mutex> lock(responseMutex);
    // Without a response shape, no count change is accepted.
    if (mode == 0 || response.storage.empty())
        return false;
    const int64_t first = response.view.extents[0];
    const int64_t second = response.view.extents[1];
    // Response axes are outputs x inputs x bins; in mode 2 the second axis is 1, so both ports
    // take their count from the first.
    return applyChannelRule(from, mode == 2 ? first : second, first);
}

void ConvH::announceChannels(int64_t inputs, int64_t outputs)
{
    in.setNch(static_cast<int>(inputs), this);
    out.setNch(static_cast<int>(outputs), this);
}

void ConvH::start(AudioNodeBase* from)
{
    {
        std::lock_guard<std::recursive_mutex> lock(responseMutex);
        // Cleared first: a missing format or a throw below leaves it 0, and process then does
        // nothing.
        transformSize = 0;
        if (in.nch != 0 && out.nch != 0 && out.n != 0 && length > 0)
        {
            // Worked case: out.n 256, length 100 and D 2 give size 512, sizeIn 256, 257 bins,
            // segments of (512 - 99) / 2 = 206 input frames and 99 carried frames; 2 * 206 + 99 =
            // 511 fits in 512, so no output wraps around.
            const int size = chooseFftSize(out.n, length);
            // A segment of (N - L + 1) / D input frames must hold at least one frame, or a block
            // would never be consumed.
            if ((size - length + 1) / decimation < 1)
                throw std::runtime_error("convolution segment holds no input frame");
            const int sizeIn = size / decimation;
            const int bins = size / 2 + 1;
            // Both transforms are planned for the larger channel count; processSegment uses
            // inChannels rows of one and outChannels rows of the other.
            const int rows = std::max(in.nch, out.nch);
            // Built before anything is resized, so that a refused size leaves the filter as it was.
            Fft nextIn(sizeIn, rows);
            Fft nextOut(size, rows);
            fftIn = std::move(nextIn);
            fftOut = std::move(nextOut);
            inChannels = in.nch;
            outChannels = out.nch;
            if (input.rows != in.nch || input.cols != size)
                input = Matrix(in.nch, size);
            inputSpectrum.resize(in.nch, sizeIn / 2 + 1);
            if (decimation > 1)
                upsampled.resize(in.nch, bins);
            if (outputTime.rows != out.nch || outputTime.cols != size)
                outputTime = Matrix(out.nch, size);
            if (interleaved.rows != size || interleaved.cols != out.nch)
                interleaved = Matrix(size, out.nch);
            outputSpectrum.resize(out.nch, bins);
            // The carried frames are rebuilt at every start, at the tap count then set.
            tail = Matrix(length - 1, out.nch);
            // With OpenBLAS loaded, processSegment transposes through cblas_somatcopy; otherwise
            // it uses a plain loop.
            blasTranspose = openBlas().isLoaded();
            segmentFrames = (size - length + 1) / decimation;
            tailFrames = length - 1;
            transformSize = size;
        }
    }
    // Passes the start on to the other port after the lock's scope has closed.
    otherPort(from).start(this);
}

void ConvH::takeResponse(SplitBuffer<3>&& r, int newLength)
{
    std::lock_guard<std::recursive_mutex> lock(responseMutex);
    // The length is stored, but the segmentation stays as the last start set it.
    length = newLength;
    response = std::move(r);
    // A mode 2 response is channels x 1 x bins and a mode 3 response is outputs x inputs x bins;
    // mode 1 leaves the ports' counts alone.
    if (mode == 2)
        announceChannels(response.view.extents[0], response.view.extents[0]);
    else if (mode == 3)
        announceChannels(response.view.extents[1], response.view.extents[0]);
}

namespace {

// A dense copy of r, whatever its strides.
SplitBuffer<3> denseCopy(const SplitView<3>& r)
{
    // Elements are visited in row-major order, so k is the dense index of (i, j, b).
    SplitBuffer<3> copy(r.extents[0], r.extents[1], r.extents[2]);
    int64_t k = 0;
    for (int64_t i = 0; i < r.extents[0]; ++i)
        for (int64_t j = 0; j < r.extents[1]; ++j)
            for (int64_t b = 0; b < r.extents[2]; ++b, ++k)
            {
                // Zero strides on extent-1 axes, as the 1-D and 2-D setters pass them, read the
                // same element.
                const int64_t at = i * r.strides[0] + j * r.strides[1] + b * r.strides[2];
                copy.view.re[k] = r.re[at];
                copy.view.im[k] = r.im[at];
            }
    return copy;
}

} // namespace

void ConvH::setResponse(const SplitView<3>& r, int newLength)
{
    // Keeps the current mode; takeResponse takes the lock.
    takeResponse(denseCopy(r), newLength);
}

void ConvH::setResponse(const SplitView<1>& r, int newLength)
{
    // The lock is held across the mode change and the new response, so process never sees one
    // without the other; the mutex is recursive because takeResponse locks again.
    std::lock_guard<std::recursive_mutex> lock(responseMutex);
    mode = 1;
    // A single response is wrapped as a 1 x 1 x bins array.
    takeResponse(denseCopy({r.re, r.im, {1, 1, r.extents[0]}, {0, 0, r.strides[0]}}), newLength);
}

void ConvH::setResponse(const SplitView<2>& r, int newLength)
{
    std::lock_guard<std::recursive_mutex> lock(responseMutex);
    mode = 2;
    // Channels x bins becomes channels x 1 x bins, matching the outputs x inputs x bins layout.
    takeResponse(denseCopy({r.re, r.im, {r.extents[0], 1, r.extents[1]},
                            {r.strides[0], 0, r.strides[1]}}),
                 newLength);
}

void ConvH::setResponseMatrix(const SplitView<3>& r, int newLength)
{
    std::lock_guard<std::recursive_mutex> lock(responseMutex);
    mode = 3;
    takeResponse(denseCopy(r), newLength);
}

void ConvH::setResponse(SplitBuffer<3>&& r, int newLength)
{
    std::lock_guard<std::recursive_mutex> lock(responseMutex);
    mode = 3;
    takeResponse(std::move(r), newLength);
}

void ConvH::processSegment(const float* x, int64_t nchX, int64_t m, float* outData)
{
    const int size = transformSize;
    const int sizeIn = size / decimation;
    const int bins = size / 2 + 1;
    const int binsIn = sizeIn / 2 + 1;

    // Rows of sizeIn samples, zero after the segment's m frames.
    const int64_t readable = std::min<int64_t>(nchX, inChannels);
    // Frames are de-interleaved into one row of sizeIn samples per channel. Channels beyond the
    // block's own count are zero, and the zeros after m keep the circular convolution linear.
    for (int64_t c = 0; c < inChannels; ++c)
    {
        float* row = input.data + c * sizeIn;
        if (c < readable)
            for (int64_t j = 0; j < m; ++j)
                row[j] = x[j * nchX + c];
        else
            std::fill(row, row + m, 0.0f);
        std::fill(row + m, row + sizeIn, 0.0f);
    }
    fftIn.forward({{inChannels, sizeIn}, input.data}, inputSpectrum.view);

    // Spectrum of the zero-stuffed segment: the sizeIn-point spectrum repeats with period sizeIn
    // along the size-point axis; bins above sizeIn / 2 of each period are the mirror images.
    const SplitView<2>& s = decimation > 1 ? upsampled.view : inputSpectrum.view;
    if (decimation > 1)
        for (int64_t c = 0; c < inChannels; ++c)
        {
            const float* xr = inputSpectrum.view.re + c * binsIn;
            const float* xi = inputSpectrum.view.im + c * binsIn;
            float* ur = upsampled.view.re + c * bins;
            float* ui = upsampled.view.im + c * bins;
            for (int k = 0; k < bins; ++k)
            {
                // Example with sizeIn 256, D 2 and 257 bins: k 300 reads bin 44, k 200 reads the
                // conjugate of bin 56, and k 256 reads bin 0.
                const int r = k % sizeIn;
                if (r <= sizeIn / 2)
                {
                    ur[k] = xr[r];
                    ui[k] = xi[r];
                }
                else
                {
                    ur[k] = xr[sizeIn - r];
                    ui[k] = -xi[sizeIn - r];
                }
            }
        }

    // A response not made for this transform size (replaced from outside) is not applied.
    const bool usable = mode != 0 && response.view.extents[2] == bins;
    if (usable)
    {
        const SplitView<3>& h = response.view;
        // Complex product of two bin rows, either stored or added to what y already holds.
        auto multiply = [bins](const float* ar, const float* ai, const float* br, const float* bi,
                               float* yr, float* yi, bool accumulate) {
            for (int k = 0; k < bins; ++k)
            {
                const float re = ar[k] * br[k] - ai[k] * bi[k];
                const float im = ar[k] * bi[k] + ai[k] * br[k];
                yr[k] = accumulate ? yr[k] + re : re;
                yi[k] = accumulate ? yi[k] + im : im;
            }
        };
        if (mode == 1 || mode == 2)
        {
            // Mode 1 applies response row 0 to every channel; mode 2 pairs channel c with row c,
            // up to the rows the response has.
            const int64_t channels = std::min<int64_t>(
                {inChannels, outChannels, mode == 2 ? h.extents[0] : int64_t{outChannels}});
            for (int64_t c = 0; c < channels; ++c)
            {
                const int64_t at = mode == 2 ? c * h.strides[0] : 0;
                multiply(s.re + c * s.strides[0], s.im + c * s.strides[0], h.re + at, h.im + at,
                         outputSpectrum.view.re + c * bins, outputSpectrum.view.im + c * bins,
                         false);
            }
            // Output channels without an input or a response row are silenced.
            for (int64_t c = channels; c < outChannels; ++c)
            {
                std::fill_n(outputSpectrum.view.re + c * bins, bins, 0.0f);
                std::fill_n(outputSpectrum.view.im + c * bins, bins, 0.0f);
            }
        }
        else
        {
            // Mode 3: output o is the sum over inputs i of H[o][i] times input i; outputs or
            // inputs beyond the response's shape contribute nothing.
            const int64_t outputs = std::min<int64_t>(outChannels, h.extents[0]);
            const int64_t inputs = std::min<int64_t>(inChannels, h.extents[1]);
            outputSpectrum.view.clear();
            for (int64_t o = 0; o < outputs; ++o)
                for (int64_t i = 0; i < inputs; ++i)
                {
                    const int64_t at = o * h.strides[0] + i * h.strides[1];
                    multiply(s.re + i * s.strides[0], s.im + i * s.strides[0], h.re + at,
                             h.im + at, outputSpectrum.view.re + o * bins,
                             outputSpectrum.view.im + o * bins, true);
                }
        }
    }
    else
    {
        outputSpectrum.view.clear();
    }

    // The inverse is unnormalised; spectra from responseFromImpulses already carry the factor / n
    // scaling.
    fftOut.inverse(outputSpectrum.view, outputTime.view());
    // Frames x channels is the interleaved layout that the out port's blocks use.
    if (blasTranspose)
        cblas_somatcopy(CblasRowMajor, CblasTrans, outChannels, size, 1.0f, outputTime.data, size,
                        interleaved.data, outChannels);
    else
        for (int64_t o = 0; o < outChannels; ++o)
            for (int t = 0; t < size; ++t)
                interleaved.data[t * outChannels + o] = outputTime.data[o * size + t];

    // Overlap-add: the previous segment's last taps - 1 frames, then the new frames out, then
    // this segment's remainder kept.
    const int64_t carried = int64_t{tailFrames} * outChannels;
    for (int64_t i = 0; i < carried; ++i)
        interleaved.data[i] += tail.data[i];
    // When D * m is shorter than the carried frames, the part of the old tail not yet sent lies
    // inside the copied range and moves on with the new tail.
    const int64_t produced = decimation * m * outChannels;
    std::copy(interleaved.data, interleaved.data + produced, outData);
    std::copy(interleaved.data + produced, interleaved.data + produced + carried, tail.data);
}

void ConvH::process(Block block, AudioNodeBase*)
{
    std::lock_guard<std::recursive_mutex> lock(responseMutex);
    // If start has not run, found no format or threw, or the length is 0, the block is dropped
    // without output.
    if (length <= 0 || inChannels == 0 || outChannels == 0 || transformSize == 0)
        return;
    // The ports' counts may have moved since start; the buffers are those of the start.
    if (in.nch != inChannels || out.nch != outChannels)
        return;

    const int64_t segment = segmentFrames;
    // Output goes out in blocks of at most the in port's n input frames (times D), the most the
    // out buffer holds.
    const int64_t capacity =
        std::min<int64_t>(in.n, static_cast<int64_t>(out.buffer.size()) /
                                    (int64_t{decimation} * outChannels));
    // A buffer too small for the output of one input frame sends nothing.
    if (capacity <= 0)
        return;
    if (block.frames <= 0)
    {
        // An empty block is passed on as an empty output block.
        out.process(Block{0, outChannels, out.buffer.data()}, this);
        return;
    }
    const int64_t nchX = block.nch;
    // Example: 500 frames, in.n 256, segment 206 and D 2. Chunk 0-256 runs segments of 206 and 50
    // frames and sends 512 output frames; chunk 256-500 runs 206 and 38 and sends 488.
    // Segmentation restarts at each chunk.
    for (int64_t chunk = 0; chunk < block.frames; chunk += capacity)
    {
        const int64_t chunkEnd = std::min(chunk + capacity, block.frames);
        for (int64_t pos = chunk; pos < chunkEnd; pos += segment)
        {
            const int64_t m = std::min(segment, chunkEnd - pos);
            // Input frames hold nchX interleaved samples each; each segment's D * m output frames
            // follow the previous ones in the chunk's buffer.
            processSegment(block.data + pos * nchX, nchX, m,
                           out.buffer.data() + (pos - chunk) * decimation * outChannels);
        }
        out.process(Block{(chunkEnd - chunk) * decimation, outChannels, out.buffer.data()}, this);
    }
}

// ---------------------------------------------------------------------------
// Conv

Conv::Conv(const ArrayView<1>& ir, int factor) : ConvH(static_cast<int>(ir.extents[0]), factor)
{
    // Stored as taps x 1 x 1; mode 1 leaves the channel counts to the ports.
    impulses.resize(ir.extents[0], 1, 1);
    std::copy(ir.data, ir.data + ir.count(), impulses.storage.begin());
    mode = 1;
}

Conv::Conv(const ArrayView<2>& ir, int factor) : ConvH(static_cast<int>(ir.extents[0]), factor)
{
    impulses.resize(ir.extents[0], ir.extents[1], 1);
    std::copy(ir.data, ir.data + ir.count(), impulses.storage.begin());
    mode = 2;
    // Stored as taps x channels x 1, with one channel count for both ports.
    announceChannels(ir.extents[1], ir.extents[1]);
}

Conv::Conv(const ArrayView<3>& ir, int factor) : ConvH(static_cast<int>(ir.extents[0]), factor)
{
    impulses = ArrayBuffer<3>(ir);
    mode = 3;
    // Taps x outputs x inputs: the inputs come from the third axis and the outputs from the
    // second.
    announceChannels(ir.extents[2], ir.extents[1]);
}

Latency Conv::latency()
{
    std::lock_guard<std::recursive_mutex> lock(responseMutex);
    // Taps are counted at the out port's rate, D * in.fs.
    const double outRate = in.fs * decimation;
    // A rate that is zero, negative, NaN or infinite gives an invalid latency.
    if (!(outRate > 0.0) || !std::isfinite(outRate))
        return {0.0, false};
    const int64_t taps = impulses.view.extents[0];
    // Each output-input pair is read from dense row-major storage at t * pairs + p.
    const int64_t pairs = taps == 0 ? 0 : impulses.view.count() / taps;
    double weighted = 0.0;
    double energy = 0.0;
    for (int64_t t = 0; t < taps; ++t)
        for (int64_t p = 0; p < pairs; ++p)
        {
            const float h = impulses.storage[static_cast<size_t>(t * pairs + p)];
            const float square = h * h;
            weighted += static_cast<float>(t) * square;
            energy += square;
        }
    // An all-zero response is reported as valid with no delay.
    if (energy == 0.0)
        return {0.0, true};
    // e.g. one impulse at tap 10 with in.fs 24000 and D 2 gives 10 / 48000 s, about 0.21 ms.
    return {weighted / (energy * outRate), true};
}

bool Conv::nchChanged(AudioNodeBase* from)
{
    std::lock_guard<std::recursive_mutex> lock(responseMutex);
    if (mode == 0 || impulses.storage.empty())
        return false;
    // Impulses are taps x outputs x inputs; modes 1 and 2 have a single channel axis, so both
    // counts come from it.
    return applyChannelRule(from, mode == 3 ? impulses.view.extents[2] : impulses.view.extents[1],
                            impulses.view.extents[1]);
}

void Conv::start(AudioNodeBase* from)
{
    // ConvH::start picks the size and the spectra are then remade for it; when no format gave a
    // size, they come back empty.
    ConvH::start(from);
    if (!impulses.storage.empty())
        takeResponse(responseFromImpulses(fftSize(), impulses.view, decimation), length);
}

void Conv::replaceImpulses(ArrayBuffer<3>&& next, int newMode)
{
    std::lock_guard<std::recursive_mutex> lock(responseMutex);
    impulses = std::move(next);
    mode = newMode;
    // While running, the transform size and segmentation stay, and the spectra are remade at once
    // for them.
    if (out.active)
    {
        // The running segmentation leaves room for its own tap count only; more would wrap
        // around within the transform, so the taps beyond are dropped until the next start.
        ArrayView<3> fitting = impulses.view;
        // e.g. after a start with 100 taps (99 carried frames), a 150-tap replacement keeps only
        // its first 100 taps.
        fitting.extents[0] = std::min<int64_t>(fitting.extents[0], tailFrames + 1);
        if (fitting.count() != 0)
            takeResponse(responseFromImpulses(fftSize(), fitting, decimation), length);
        return;
    }
    // When not running, the tap count follows the new impulses and start builds the spectra; modes
    // 2 and 3 set the port counts now.
    length = static_cast<int>(impulses.view.extents[0]);
    if (mode == 2)
        announceChannels(impulses.view.extents[1], impulses.view.extents[1]);
    else if (mode == 3)
        announceChannels(impulses.view.extents[2], impulses.view.extents[1]);
}

void Conv::setImpulseResponse(const ArrayView<1>& ir)
{
    // Copied into a dense taps x 1 x 1 buffer before replaceImpulses takes the lock.
    ArrayBuffer<3> next(ir.extents[0], 1, 1);
    std::copy(ir.data, ir.data + ir.count(), next.storage.begin());
    replaceImpulses(std::move(next), 1);
}

void Conv::setImpulseResponse(const ArrayView<2>& ir)
{
    // Copied into a dense taps x channels x 1 buffer.
    ArrayBuffer<3> next(ir.extents[0], ir.extents[1], 1);
    std::copy(ir.data, ir.data + ir.count(), next.storage.begin());
    replaceImpulses(std::move(next), 2);
}

void Conv::setImpulseResponse(const ArrayView<3>& ir)
{
    replaceImpulses(ArrayBuffer<3>(ir), 3);
}

} // namespace korvat
