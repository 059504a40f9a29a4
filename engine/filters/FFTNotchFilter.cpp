/*
 * Removes a steady tone from spectral frames in place: each start builds a ToneEstimator for the
 * format then in force, and every frame with a nonzero advance passes through it before being
 * handed on. The estimator precomputes from the window how the tone spreads over the covered bins.
 * Per frame, it averages the tone's phase-aligned amplitude at the centre bin and subtracts the
 * predicted share from each covered bin.
 */
#include "engine/filters/FFTNotchFilter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "engine/dsp/MathConstants.h"

namespace korvat {

ToneEstimator::ToneEstimator(const ArrayView<1>& window, int size, int windowOffset, int nch,
                             float toneOmega, int cap, int width)
    : omega(toneOmega), fftSize(size), countCap(std::max(cap, 0)),
      kernel(std::max(width, 0)), estimate(std::max(nch, 0))
{
    if (width < 1 || fftSize < 2)
        return;
    const double bin = static_cast<double>(static_cast<float>(fftSize) * omega) * (1.0 / twoPi);
    if (!std::isfinite(bin))
        return;
    centreBin = static_cast<int>(std::floor(bin + 0.5));
    // Example: fftSize 1024, a tone at bin 170.67 and width 4 give centreBin 171 and firstBin
    // floor(169.17) = 169, covering bins 169 ... 172; width 1 gives firstBin 170, which the clamp
    // below moves to 171.
    firstBin = static_cast<int>(
        std::floor(bin - static_cast<double>(static_cast<float>(width) * 0.5f) + 0.5));
    // For widths below 2 the rounding can leave the centre bin just outside; the kernel is
    // normalised at the centre bin, so it must be covered.
    firstBin = std::clamp(firstBin, centreBin - width + 1, centreBin);

    const int topBin = fftSize / 2;
    if (centreBin < 0 || centreBin > topBin)
        return;
    lowIndex = std::max(0, -firstBin);
    // Kernel indices outside lowIndex ... highIndex fall outside 0 ... fftSize/2 and are never
    // subtracted, so the kernel may overhang either end.
    highIndex = std::min(width - 1, topBin - firstBin);

    // Transform at bin j of the unit tone e^{i omega t} seen through the window, t being the
    // frame column; double precision, since the sum runs over hundreds of samples.
    std::vector<std::complex<double>> response(static_cast<size_t>(width));
    for (int k = 0; k < width; ++k)
    {
        // theta is bin j's frequency; the sum is the window's transform at the offset omega -
        // theta, over the window's frame columns.
        const double theta = twoPi / fftSize * (firstBin + k);
        const double difference = static_cast<double>(omega) - theta;
        std::complex<double> sum = 0.0;
        for (int64_t i = 0; i < window.extents[0]; ++i)
            sum += static_cast<double>(window.data[i]) *
                   std::polar(1.0, difference * static_cast<double>(windowOffset + i));
        response[static_cast<size_t>(k)] = sum;
    }
    const std::complex<double> centre = response[static_cast<size_t>(centreBin - firstBin)];
    if (!std::isfinite(centre.real()) || !std::isfinite(centre.imag()) ||
        centre == std::complex<double>(0.0))
        return;
    for (int k = 0; k < width; ++k)
        kernel.data[k] = std::complex<float>(response[static_cast<size_t>(k)] / centre);
    kernel.data[centreBin - firstBin] = 1.0f;
    usable = true;
}

template <typename Centre, typename Subtract>
void ToneEstimator::step(int channels, int bins, int advance, Centre centre, Subtract subtract)
{
    if (usable && centreBin < bins)
    {
        float s = 0.0f;
        for (int c = 0; c < channels; ++c)
            s += std::norm(centre(c));
        float e = 0.0f;
        for (int c = 0; c < channels; ++c)
            e += std::norm(estimate.data[c]);
        // A negated comparison, so a NaN energy also counts as silent and changes nothing.
        const bool silent = !(static_cast<double>(s) > 1e-20);

        // Once the count is full, a frame whose centre bin holds twice the estimate's mean
        // energy or more (a transient, not the tone) does not update it.
        if (!silent && (count < countCap ||
                        static_cast<double>(s) < 2.0 * static_cast<double>(e) / count))
        {
            // The conjugate phasor undoes the tone's advance since the first frame, so a steady
            // tone adds up coherently across frames.
            const std::complex<float> back = std::conj(phasor);
            for (int c = 0; c < channels; ++c)
                estimate.data[c] += centre(c) * back;
            // estimate is a running sum, divided by count when subtracting; once full, each new
            // term is followed by scaling by count/(count + 1), so old frames fade. With countCap
            // 0 nothing ever updates: 2e/count is 0/0, a NaN, so both tests fail.
            if (count < countCap)
                ++count;
            else
                estimate.scale(static_cast<float>(count) / static_cast<float>(count + 1));
        }

        if (count != 0 && !silent)
        {
            const float inverseCount = 1.0f / static_cast<float>(count);
            // Also clipped to the frame's own bins, so a frame shorter than fftSize/2 + 1 bins is
            // written only where it has bins.
            const int last = std::min(highIndex, bins - 1 - firstBin);
            for (int k = lowIndex; k <= last; ++k)
                for (int c = 0; c < channels; ++c)
                    subtract(k, c, phasor * (estimate.data[c] * kernel.data[k]) * inverseCount);
        }
    }

    // Advances on every call, even inactive or silent, to stay in phase with the frames; dividing
    // by the magnitude stops rounding drift over many frames.
    const float angle = static_cast<float>(advance) * omega;
    phasor *= std::complex<float>(std::cos(angle), std::sin(angle));
    phasor /= std::abs(phasor);
}

void ToneEstimator::process(const SplitView<2>& frame, int advance)
{
    // Only channels that both the frame and the estimate have are touched.
    const int channels = static_cast<int>(std::min<int64_t>(frame.extents[0], estimate.count));
    const int bins = static_cast<int>(frame.extents[1]);
    const int64_t channelStride = frame.strides[0];
    const int64_t binStride = frame.strides[1];
    const int64_t centreOffset = static_cast<int64_t>(centreBin) * binStride;
    step(
        channels, bins, advance,
        [&](int c)
        {
            const int64_t at = c * channelStride + centreOffset;
            return std::complex<float>(frame.re[at], frame.im[at]);
        },
        [&](int k, int c, std::complex<float> value)
        {
            const int64_t at = c * channelStride + static_cast<int64_t>(firstBin + k) * binStride;
            frame.re[at] -= value.real();
            frame.im[at] -= value.imag();
        });
}

void ToneEstimator::processInterleaved(const ArrayView<2, std::complex<float>>& frame,
                                       int advance)
{
    const int channels = static_cast<int>(std::min<int64_t>(frame.extents[1], estimate.count));
    const int bins = static_cast<int>(frame.extents[0]);
    step(
        channels, bins, advance, [&](int c) { return frame(centreBin, c); },
        [&](int k, int c, std::complex<float> value) { frame(firstBin + k, c) -= value; });
}

FFTNotchFilter::FFTNotchFilter(double tone, float averaging, int binCount)
    : toneHz(tone), averagingSeconds(averaging), width(binCount)
{
}

void FFTNotchFilter::processFrame(Frame frame, unsigned advance, AudioNodeBase* from)
{
    // Frames with advance 0 hold no new samples, so they neither update the estimate nor move the
    // phasor.
    if (advance != 0 && estimator)
        estimator->process(splitViewOf(frame), static_cast<int>(advance));
    Filter::processFrame(frame, advance, from);
}

void FFTNotchFilter::start(AudioNodeBase* from)
{
    const int blockLength = in.n;
    const int size = in.fftSize;
    const int nch = in.nch;
    const double fs = in.fs;
    // Dropped first, so a format failing the checks below leaves no estimator from an earlier
    // start.
    estimator.reset();
    const bool inBand = toneHz >= 0.0 && toneHz < 0.5 * fs;
    if (blockLength > 0 && size >= 2 * blockLength && nch > 0 && fs > 0.0 && inBand && width >= 1)
    {
        // The window of the short-time transform in front: each block is weighted by the rising
        // half of a Hann window of 2B + 2 points in one frame and by the falling half in the
        // next, the pair sitting at columns N/2 - B ... N/2 + B - 1.
        std::vector<float> window(static_cast<size_t>(2 * blockLength));
        for (int k = 0; k < blockLength; ++k)
        {
            const double rising =
                0.5 - 0.5 * std::cos(std::numbers::pi * (k + 1) / (blockLength + 1.0));
            window[static_cast<size_t>(k)] = static_cast<float>(rising);
            // Mirroring makes the weight at column B + k equal 0.5 + 0.5 cos(pi (k + 1) / (B + 1))
            // = 1 - w[k], the falling weight applied to the same sample.
            window[static_cast<size_t>(2 * blockLength - 1 - k)] = static_cast<float>(rising);
        }
        // Frames per averaging time: 0.1 s at 48000 Hz with B = 480 gives 10; negative or NaN
        // gives 0, and huge values stop at the int maximum.
        const double cap = std::floor(static_cast<double>(averagingSeconds) * fs / blockLength);
        const int countCap =
            cap >= 0.0 ? static_cast<int>(std::min(cap, double{std::numeric_limits<int>::max()}))
                       : 0;
        const float omega = static_cast<float>(toneHz / fs * twoPi);
        estimator = std::make_unique<ToneEstimator>(
            ArrayView<1>{{2 * blockLength}, window.data()}, size, size / 2 - blockLength, nch,
            omega, countCap, width);
    }
    Filter::start(from);
}

} // namespace korvat
