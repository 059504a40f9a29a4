#include "engine/encoder/RawAmbixFilter.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "engine/dsp/Blas.h"
#include "engine/dsp/ErbBands.h"
#include "engine/dsp/SpanKernels.h"
#include "engine/encoder/CalibrationData.h"
#include "engine/encoder/EncoderNoise.h"
#include "engine/encoder/QuorFilter.h"
#include "engine/encoder/Wavenumbers.h"

namespace korvat
{

namespace
{

constexpr double twoPi = 2.0 * std::numbers::pi;

int requireOrder(int order)
{
    if (order < 1 || order > 5)
        throw std::invalid_argument("RawAmbixFilter: order must be 1 to 5");
    return order;
}

int orderOf(int acn)
{
    return static_cast<int>(std::sqrt(static_cast<float>(acn)));
}

// (-i k)^n by n multiplications in single precision.
std::complex<float> minusIkPower(float k, int n)
{
    std::complex<float> power(1.0f, 0.0f);
    for (int i = 0; i < n; ++i)
        power *= std::complex<float>(0.0f, -k);
    return power;
}

} // namespace

RawAmbixFilter::RawAmbixFilter(int ambisonicOrder, QuorFilter* source, int model, ParPool* pool)
    : ParFilter(pool), order(requireOrder(ambisonicOrder)), modelId(model), bandSource(source),
      capsules(requireMicSpec(model, "RawAmbixFilter").capsules)
{
    nchChanged(nullptr);
}

bool RawAmbixFilter::nchChanged(AudioNodeBase*)
{
    out.setNch(channels(), this);
    in.setNch(capsules, this);
    return false;
}

void RawAmbixFilter::start(AudioNodeBase* from)
{
    {
        std::lock_guard<std::mutex> setup(setupMutex);
        sampleRate = in.fs;
        transformSize = in.fftSize;
        interpolator = TableInterpolator();
        if (sampleRate > 0.0 && transformSize >= 2)
        {
            // The table times (-i k)^n, bounded at low wavenumbers for every order.
            const int n = channels();
            SplitBuffer<3> table(tableRows, n, tableCapsules);
            const SplitView<3>& t = table.view;
            for (int g = 0; g < tableRows; ++g)
            {
                const float k = static_cast<float>(g) * tableWavenumberStep;
                for (int c = 0; c < n; ++c)
                {
                    const std::complex<float> factor = minusIkPower(k, orderOf(c));
                    for (int q = 0; q < tableCapsules; ++q)
                    {
                        const std::complex<float> v = encoderTable(g, c, q) * factor;
                        const int64_t at = (int64_t{g} * n + c) * tableCapsules + q;
                        t.re[at] = v.real();
                        t.im[at] = v.imag();
                    }
                }
            }
            // Row 0 (k = 0), where the factor is 0 for every order above 0: the real part of
            // row 1, the value the product approaches there.
            for (int c = 1; c < n; ++c)
                for (int q = 0; q < tableCapsules; ++q)
                {
                    const int64_t at = int64_t{c} * tableCapsules + q;
                    t.re[at] = t.re[int64_t{n} * tableCapsules + at];
                    t.im[at] = 0.0f;
                }
            interpolator = TableInterpolator(flattenedRows(table), 1);
            sampledCelsius = std::numeric_limits<double>::quiet_NaN();
            resample(temperature);
        }
    }
    Filter::start(from);
}

void RawAmbixFilter::setTemperature(double celsius)
{
    std::lock_guard<std::mutex> setup(setupMutex);
    if (transformSize == 0)
    {
        const float speed = speedOfSound(static_cast<float>(celsius));
        if (std::isfinite(speed) && speed > 0.0f)
            temperature = celsius;
        return;
    }
    resample(celsius);
}

void RawAmbixFilter::resample(double celsius)
{
    const float speed = speedOfSound(static_cast<float>(celsius));
    if (!std::isfinite(speed) || !(speed > 0.0f) || interpolator.fftSize == 0)
        return;
    temperature = celsius;
    if (celsius == sampledCelsius)
        return;
    const int n = channels();
    const int bins = transformSize / 2 + 1;
    const float dk =
        static_cast<float>(twoPi * sampleRate / (static_cast<double>(speed) * transformSize));

    // Bin-major first (the interpolator's rows are the bins), then the factor of every bin
    // divided out again; bin 0 stays 0.
    if (sampled.view.extents != std::array<int64_t, 3>{bins, n, tableCapsules})
        sampled = SplitBuffer<3>(bins, n, tableCapsules);
    interpolator.sample(flattenedRows(sampled), dk / tableWavenumberStep);
    const SplitView<3>& s = sampled.view;
    std::fill(s.re, s.re + s.strides[0], 0.0f);
    std::fill(s.im, s.im + s.strides[0], 0.0f);
    for (int j = 1; j < bins; ++j)
        for (int c = 0; c < n; ++c)
        {
            const std::complex<float> factor =
                1.0f / minusIkPower(static_cast<float>(j) * dk, orderOf(c));
            float* re = s.re + j * s.strides[0] + c * s.strides[1];
            float* im = s.im + j * s.strides[0] + c * s.strides[1];
            for (int q = 0; q < tableCapsules; ++q)
            {
                const std::complex<float> v = std::complex<float>(re[q], im[q]) * factor;
                re[q] = v.real();
                im[q] = v.imag();
            }
        }

    // Channel-major for the encoding: channels x capsules x bins.
    if (spare.view.extents != std::array<int64_t, 3>{n, tableCapsules, bins})
        spare = SplitBuffer<3>(n, tableCapsules, bins);
    const int columns = n * tableCapsules;
    cblas_somatcopy(CblasRowMajor, CblasTrans, bins, columns, 1.0f, s.re, columns, spare.view.re,
                    bins);
    cblas_somatcopy(CblasRowMajor, CblasTrans, bins, columns, 1.0f, s.im, columns, spare.view.im,
                    bins);
    {
        std::lock_guard<std::mutex> frame(mutex);
        std::swap(encoder, spare);
    }
    sampledCelsius = celsius;
}

void RawAmbixFilter::updateBandRanges()
{
    std::lock_guard<std::mutex> setup(setupMutex);
    const int n = channels();
    const int bins = transformSize / 2 + 1;
    if (transformSize == 0 || encoder.view.extents != std::array<int64_t, 3>{n, capsules, bins})
        return;

    // The encoder seen bin by bin: bins x channels x capsules.
    const SplitView<3> byBin{
        encoder.view.re, encoder.view.im, {bins, n, capsules}, {1, int64_t{capsules} * bins, bins}};
    const Matrix noise =
        encoderNoise(byBin, bins, sampleRate, transformSize, static_cast<float>(temperature),
                     requireMicSpec(modelId, "RawAmbixFilter"), nullptr);

    std::vector<int> band;
    std::vector<int> orders;
    Quor* core = bandSource != nullptr ? bandSource->core.get() : nullptr;
    if (core != nullptr && static_cast<int>(core->band.size()) == bins && core->orderIn == order)
    {
        core->setNoise(noise.view());
        std::lock_guard<std::mutex> coreLock(core->mutex);
        orders = core->bandOrder;
        band = core->band;
    }
    else
    {
        // The bands and the rule of a core over the same bins.
        band = erbBandMap(bins, static_cast<float>(sampleRate) / transformSize, 1.0);
        const int bandCount = band.empty() ? 0 : band.back() + 1;
        orders = usableBandOrders(noise.view(), n, band, bandCount, order);
    }

    std::vector<BandRange> ranges(static_cast<size_t>(n));
    for (int j = 0; j < bins; ++j)
    {
        const int usable = orders[static_cast<size_t>(band[static_cast<size_t>(j)])];
        const int channelsHere = std::min((usable + 1) * (usable + 1), n);
        for (int c = 0; c < channelsHere; ++c)
        {
            BandRange& r = ranges[static_cast<size_t>(c)];
            if (r.last == 0)
                r.first = j;
            r.last = j + 1;
        }
    }
    std::lock_guard<std::mutex> frame(mutex);
    bandRanges.swap(ranges);
}

double RawAmbixFilter::wavenumberStep()
{
    std::lock_guard<std::mutex> setup(setupMutex);
    return sampleRate * twoPi /
           (transformSize * static_cast<double>(speedOfSound(static_cast<float>(temperature))));
}

void RawAmbixFilter::preProcess()
{
    workCounter.store(0, std::memory_order_relaxed);
    framePending = false;
    const Frame& frame = in.lastFrame;
    const int n = channels();
    const int64_t bins = frame.bins;
    // Only frames of the format of the last start, dense in their bins as every port emits them,
    // are encoded; anything else goes on as silence.
    if (frame.nch != capsules || frame.binStride != 1 || bins <= 0 || out.fftSize / 2 + 1 != bins ||
        static_cast<int64_t>(out.buffer.size()) < 2 * int64_t{out.nch} * bins || out.nch != n)
        return;
    mutex.lock();
    if (encoder.view.extents != std::array<int64_t, 3>{n, capsules, bins})
    {
        mutex.unlock();
        return;
    }
    framePending = true;
}

void RawAmbixFilter::run()
{
    if (!framePending)
        return;
    const Frame& frame = in.lastFrame;
    const int n = channels();
    const int64_t bins = frame.bins;
    float* outRe = out.buffer.data();
    float* outIm = outRe + int64_t{n} * bins;
    for (;;)
    {
        const int c = workCounter.fetch_add(1, std::memory_order_relaxed);
        if (c >= n)
            return;
        float* re = outRe + c * bins;
        float* im = outIm + c * bins;
        std::fill(re, re + bins, 0.0f);
        std::fill(im, im + bins, 0.0f);
        if (static_cast<size_t>(c) >= bandRanges.size())
            continue;
        const BandRange range = bandRanges[static_cast<size_t>(c)];
        const int64_t first = std::max<int64_t>(range.first, 0);
        const int64_t length = std::min<int64_t>(range.last, bins) - first;
        if (length <= 0)
            continue;
        const ArrayView<1> sumRe{{length}, re + first};
        const ArrayView<1> sumIm{{length}, im + first};
        for (int q = 0; q < capsules; ++q)
        {
            const int64_t row = (int64_t{c} * capsules + q) * bins + first;
            const ArrayView<1> eRe{{length}, encoder.view.re + row};
            const ArrayView<1> eIm{{length}, encoder.view.im + row};
            const ArrayView<1> xRe{{length}, frame.re + q * frame.channelStride + first};
            const ArrayView<1> xIm{{length}, frame.im + q * frame.channelStride + first};
            // re += e.re x.re - e.im x.im, as (e.re x.re - (e.im x.im - re)).
            multiplySubtract(eIm, xIm, sumRe, sumRe);
            multiplySubtract(eRe, xRe, sumRe, sumRe);
            // im += e.re x.im + e.im x.re.
            multiplyAdd(eRe, xIm, sumIm, sumIm);
            multiplyAdd(eIm, xRe, sumIm, sumIm);
        }
    }
}

void RawAmbixFilter::postProcess()
{
    if (framePending)
    {
        mutex.unlock();
        framePending = false;
    }
    else
    {
        std::fill(out.buffer.begin(), out.buffer.end(), 0.0f);
    }
    out.emitFrame(in.lastAdvance);
}

} // namespace korvat
