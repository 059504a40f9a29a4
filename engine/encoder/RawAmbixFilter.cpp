#include "engine/encoder/RawAmbixFilter.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <utility>

#include <immintrin.h>

#include "engine/dsp/Blas.h"
#include "engine/dsp/CpuFeatures.h"
#include "engine/dsp/ErbBands.h"
#include "engine/encoder/CalibrationData.h"
#include "engine/encoder/EncoderNoise.h"
#include "engine/encoder/QuorFilter.h"
#include "engine/encoder/Wavenumbers.h"

namespace korvat
{

namespace
{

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

// One channel's encoding over bins [0, count): out[j] = sum over the capsules q of
// e[q][j] x[q][j] in complex arithmetic, e and x split-complex rows of capsules rows, eStride and
// xStride floats apart; each bin's sum runs over the capsules in order.
struct ChannelEncoding
{
    const float* eRe;
    const float* eIm;
    int64_t eStride;
    const float* xRe;
    const float* xIm;
    int64_t xStride;
    int capsules;
    float* outRe;
    float* outIm;
    int64_t count;
};

void encodeChannelPortable(const ChannelEncoding& w, int64_t from)
{
    for (int64_t j = from; j < w.count; ++j)
    {
        float re = 0.0f;
        float im = 0.0f;
        for (int q = 0; q < w.capsules; ++q)
        {
            const float er = w.eRe[q * w.eStride + j];
            const float ei = w.eIm[q * w.eStride + j];
            const float xr = w.xRe[q * w.xStride + j];
            const float xi = w.xIm[q * w.xStride + j];
            re += er * xr - ei * xi;
            im += er * xi + ei * xr;
        }
        w.outRe[j] = re;
        w.outIm[j] = im;
    }
}

// out += e x for capsule q over bins [0, vectors), eight at a time.
__attribute__((target("avx2,fma"))) inline void addProducts(const ChannelEncoding& w, int q,
                                                            __m256& re, __m256& im, int64_t j)
{
    const __m256 a = _mm256_loadu_ps(w.eRe + q * w.eStride + j);
    const __m256 b = _mm256_loadu_ps(w.eIm + q * w.eStride + j);
    const __m256 c = _mm256_loadu_ps(w.xRe + q * w.xStride + j);
    const __m256 d = _mm256_loadu_ps(w.xIm + q * w.xStride + j);
    re = _mm256_fmadd_ps(a, c, re);
    re = _mm256_fnmadd_ps(b, d, re);
    im = _mm256_fmadd_ps(a, d, im);
    im = _mm256_fmadd_ps(b, c, im);
}

// Two capsules at a time, each pair a pass over the bins that adds its products to the sums,
// which stay in the first level of cache, while the encoder's and the spectrum's rows are read in
// order (sums held in registers across all capsules would read 4 x 84 rows at once, which the
// processor's prefetching does not follow).
__attribute__((target("avx2,fma"))) void encodeChannelAvx2(const ChannelEncoding& w)
{
    const int64_t vectors = w.count / 8 * 8;
    std::fill(w.outRe, w.outRe + vectors, 0.0f);
    std::fill(w.outIm, w.outIm + vectors, 0.0f);
    int q = 0;
    for (; q + 2 <= w.capsules; q += 2)
        for (int64_t j = 0; j < vectors; j += 8)
        {
            __m256 re = _mm256_loadu_ps(w.outRe + j);
            __m256 im = _mm256_loadu_ps(w.outIm + j);
            addProducts(w, q, re, im, j);
            addProducts(w, q + 1, re, im, j);
            _mm256_storeu_ps(w.outRe + j, re);
            _mm256_storeu_ps(w.outIm + j, im);
        }
    for (; q < w.capsules; ++q)
        for (int64_t j = 0; j < vectors; j += 8)
        {
            __m256 re = _mm256_loadu_ps(w.outRe + j);
            __m256 im = _mm256_loadu_ps(w.outIm + j);
            addProducts(w, q, re, im, j);
            _mm256_storeu_ps(w.outRe + j, re);
            _mm256_storeu_ps(w.outIm + j, im);
        }
    encodeChannelPortable(w, vectors);
}

void encodeChannel(const ChannelEncoding& w)
{
    if (haveAvx2Fma())
        encodeChannelAvx2(w);
    else
        encodeChannelPortable(w, 0);
}

} // namespace

RawAmbixFilter::RawAmbixFilter(int ambisonicOrder, QuorFilter* source, int model, ParPool* pool)
    : ArrayEncoderFilter("RawAmbixFilter", ambisonicOrder, model, pool), bandSource(source)
{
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
            // The table times (-i k)^n, bounded at low wavenumbers for every order; at k = 0,
            // where the factor is 0 for every order above 0, row 1's real part stands in.
            prepareTable(
                0, [](int g, int c)
                { return minusIkPower(static_cast<float>(g) * tableWavenumberStep, orderOf(c)); });
            resample(temperature);
        }
    }
    Filter::start(from);
}

void RawAmbixFilter::sampleEncoder(double step)
{
    const int n = channels();
    const int bins = transformSize / 2 + 1;
    const float dk = static_cast<float>(step);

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
        const int64_t row = int64_t{c} * capsules * bins + first;
        encodeChannel({encoder.view.re + row, encoder.view.im + row, bins, frame.re + first,
                       frame.im + first, frame.channelStride, capsules, re + first, im + first,
                       length});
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
