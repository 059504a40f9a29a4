#include "engine/encoder/RawQuorFilter.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "engine/dsp/Blas.h"
#include "engine/dsp/Gemv.h"
#include "engine/dsp/IirDesign.h"
#include "engine/encoder/CalibrationData.h"
#include "engine/encoder/Wavenumbers.h"

namespace korvat
{

namespace
{

constexpr double twoPi = 2.0 * std::numbers::pi;

// Encoding error in dB above which a table channel is faded and counted as unusable.
constexpr float usableLimitDb = -4.0f;

// The corner of the chain's first-order de-emphasis term, in Hz.
constexpr float deemphasisCornerHz = 1000.0f;

const MicSpec& requireMicSpec(int modelId)
{
    const MicSpec* spec = findMicSpec(modelId);
    if (spec == nullptr)
        throw std::invalid_argument("RawQuorFilter: unknown microphone model");
    return *spec;
}

int requireOrder(int order)
{
    if (order < 1 || order > 5)
        throw std::invalid_argument("RawQuorFilter: order must be 1 to 5");
    return order;
}

// Capsule noise density at f Hz from the model's table (entry i at i * step Hz), interpolated
// log-log between neighbouring entries and extrapolated from the first (500 ... 1000 Hz) and
// last segments. Entry 0 (0 Hz) is never used. 0 Hz reads as 1 Hz.
double noiseDensityAt(const MicSpec& spec, double f)
{
    const std::vector<double>& u = spec.noiseDensity;
    const int entries = static_cast<int>(u.size());
    if (entries < 3 || !(spec.noiseStep > 0.0))
        return 0.0;
    const double position = f > 0.0 ? f / spec.noiseStep : 1.0 / spec.noiseStep;
    int i = static_cast<int>(std::min(std::floor(position), static_cast<double>(entries - 2)));
    if (i < 1)
        i = 1;
    const double exponent =
        (std::log(u[static_cast<size_t>(i + 1)]) - std::log(u[static_cast<size_t>(i)])) /
        std::log(static_cast<double>(i + 1) / i);
    return u[static_cast<size_t>(i)] * std::pow(position / i, exponent);
}

// A dense rank-2 view of a rank-3 split buffer: rows x (the product of the other extents).
SplitView<2> flattened(const SplitBuffer<3>& buffer)
{
    const int64_t rows = buffer.view.extents[0];
    const int64_t columns = buffer.view.extents[1] * buffer.view.extents[2];
    return {buffer.view.re, buffer.view.im, {rows, columns}, {columns, 1}};
}

} // namespace

double noiseWeighting(double f)
{
    if (!(f > 0.0))
        return 0.0;
    const double w2 = (twoPi * f) * (twoPi * f);
    constexpr double w1Squared = 16753.061294585124;
    constexpr double w2Squared = 457921.6145340472;
    constexpr double w3Squared = 21495856.65805342;
    constexpr double w4Squared = 5870189457.118317;
    return std::abs(w4Squared - w2) /
           std::sqrt((w2 + w3Squared) * (w2 + w4Squared) * (w2 + w2Squared) * (w2 + w1Squared));
}

RawQuorFilter::RawQuorFilter(int ambisonicOrder, int model, float maxHz, float smoothing,
                             float value1, float value2, ParPool* pool,
                             DeemphasisFilter* deemphasisFilter)
    : ParFilter(pool), deemphasis(deemphasisFilter), order(requireOrder(ambisonicOrder)),
      maxFrequency(maxHz), modelId(model), smoothingSeconds(smoothing), coreValue1(value1),
      coreValue2(value2), capsules(requireMicSpec(model).capsules)
{
    nchChanged(nullptr);
}

bool RawQuorFilter::nchChanged(AudioNodeBase*)
{
    out.setNch(channels(), this);
    in.setNch(capsules, this);
    return false;
}

void RawQuorFilter::start(AudioNodeBase* from)
{
    {
        std::lock_guard<std::mutex> setup(setupMutex);
        const double fs = in.fs;
        const int fftSize = in.fftSize;
        sampleRate = fs;
        transformSize = fftSize;
        hop = in.n;
        const int n = channels();
        const int bins = fftSize / 2 + 1;

        core.reset();
        interpolator = TableInterpolator();
        coreBinCount = 0;
        if (fs > 0.0 && fftSize >= 2)
        {
            const double limit = static_cast<double>(maxFrequency) / fs * fftSize;
            coreBinCount = limit > 0.0 ? static_cast<int>(std::min<double>(limit, bins)) : 0;

            // The table's rows coincide with bins 0 ... 96 of a 194-point transform at fs'; the
            // de-emphasis term is designed there to divide it out of the table.
            const float rowStepProduct = 97.0f * tableWavenumberStep;
            const double tableRate =
                static_cast<double>(speedOfSound(25.0f)) * 2.0 * rowStepProduct / twoPi;
            const ZeroPoleGain deemphasisTerm = designRationalFilter(
                0.0f, 0.0f, 0, false, deemphasisCornerHz, static_cast<float>(tableRate));

            SplitBuffer<3> table(tableRows, n, tableCapsules);
            const SplitView<3>& t = table.view;
            for (int g = 1; g < tableRows; ++g)
            {
                const std::complex<double> response =
                    deemphasisTerm.evaluate(std::polar(1.0, std::numbers::pi * g / tableRows));
                const std::complex<float> correction(1.0 / response);
                for (int c = 0; c < n; ++c)
                {
                    // Fade channels whose encoding error exceeds -4 dB by 3 dB per dB.
                    const float db = dbTable(g, c);
                    const double fade =
                        db > usableLimitDb ? std::pow(10.0, -0.6f - 0.15f * db) : 1.0;
                    const std::complex<float> factor = correction * static_cast<float>(fade);
                    for (int q = 0; q < tableCapsules; ++q)
                    {
                        const std::complex<float> v = encoderTable(g, c, q) * factor;
                        const int64_t at = (int64_t{g} * n + c) * tableCapsules + q;
                        t.re[at] = v.real();
                        t.im[at] = v.imag();
                    }
                }
            }
            // Row 0 (k = 0): no omni, and every other channel takes the real part of row 1.
            for (int c = 1; c < n; ++c)
                for (int q = 0; q < tableCapsules; ++q)
                {
                    const int64_t at = int64_t{c} * tableCapsules + q;
                    t.re[at] = t.re[int64_t{n} * tableCapsules + at];
                    t.im[at] = 0.0f;
                }

            interpolator = TableInterpolator(flattened(table), 1);
            sampledCelsius = std::numeric_limits<double>::quiet_NaN();
            resample(25.0);

            if (coreBinCount >= 1)
            {
                core = std::make_unique<Quor>(order, order, coreBinCount, static_cast<float>(fs),
                                              static_cast<float>(fs) / fftSize, smoothingSeconds,
                                              coreValue1, order * 5, coreValue2, 0.01f, pool);
                buildNoiseModel();
            }
        }
    }

    Filter::start(from);

    const int bins = std::max(transformSize / 2 + 1, 0);
    capsuleSpectra.resize(bins, capsules);
    shSpectra.resize(bins, channels());
    output.resize(std::max(out.fftSize / 2 + 1, 0), channels());
    std::fill(shSpectra.storage.begin(), shSpectra.storage.end(), 0.0f);
    std::fill(output.storage.begin(), output.storage.end(), 0.0f);
}

void RawQuorFilter::setTemperature(double celsius)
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

void RawQuorFilter::resample(double celsius)
{
    const float speed = speedOfSound(static_cast<float>(celsius));
    if (!std::isfinite(speed) || !(speed > 0.0f) || interpolator.fftSize == 0)
        return;
    temperature = celsius;
    if (celsius == sampledCelsius)
        return;
    const double dk = twoPi * sampleRate / (static_cast<double>(speed) * transformSize);
    const int bins = transformSize / 2 + 1;

    // Sampling writes every element, so the spare needs no clearing.
    if (spare.view.extents != std::array<int64_t, 3>{bins, channels(), tableCapsules})
        spare = SplitBuffer<3>(bins, channels(), tableCapsules);
    interpolator.sample(flattened(spare), static_cast<float>(dk) / tableWavenumberStep);
    {
        std::lock_guard<std::mutex> frame(mutex);
        std::swap(encoder, spare);
    }
    sampledCelsius = celsius;
}

void RawQuorFilter::updateBandRanges()
{
    std::lock_guard<std::mutex> setup(setupMutex);
    buildNoiseModel();
}

void RawQuorFilter::buildNoiseModel()
{
    if (!core || encoder.storage.empty())
        return;
    const int n = channels();
    const int bins = coreBinCount;
    const double fs = sampleRate;
    const int fftSize = transformSize;
    const double binHz = fs / fftSize;
    const double dk =
        twoPi * fs / (static_cast<double>(speedOfSound(static_cast<float>(temperature))) * fftSize);
    const MicSpec& spec = requireMicSpec(modelId);
    const ZeroPoleGain deemphasisTerm =
        designRationalFilter(0.0f, 0.0f, 0, false, deemphasisCornerHz, static_cast<float>(fs));
    const double referenceWeighting = noiseWeighting(1000.0);

    Matrix noise(n, bins);
    const SplitView<3>& e = encoder.view;
    for (int j = 0; j < bins; ++j)
    {
        const int nearestRow =
            static_cast<int>(std::min(96.0, std::floor(j * dk / tableWavenumberStep + 0.5)));
        const double f = j * binHz;
        double scale =
            noiseDensityAt(spec, f) * std::sqrt(binHz) * (noiseWeighting(f) / referenceWeighting);
        if (j >= 1)
            scale *= std::abs(deemphasisTerm.evaluate(std::polar(1.0, twoPi * j / fftSize)));
        for (int c = 0; c < n; ++c)
        {
            // The gain of equal, independent capsule noise through this channel's encoder row.
            double power = 0.0;
            const int64_t row = (int64_t{j} * n + c) * tableCapsules;
            for (int q = 0; q < tableCapsules; ++q)
                power += static_cast<double>(e.re[row + q]) * e.re[row + q] +
                         static_cast<double>(e.im[row + q]) * e.im[row + q];
            float amplitude = static_cast<float>(std::sqrt(power));
            if (c >= 4 && dbTable(nearestRow, c) > usableLimitDb)
                amplitude = 0.0f;
            if (j == 0 && c >= 1)
                amplitude = 0.0f;
            noise.row(c)[j] = static_cast<float>(amplitude * scale);
        }
    }
    core->setNoise(noise.view());
}

void RawQuorFilter::attachCapture(const std::shared_ptr<Ring>& ring)
{
    std::lock_guard<std::mutex> frame(mutex);
    captureLink = ring;
}

int RawQuorFilter::coreBins() const
{
    return coreBinCount;
}

CaptureFormat RawQuorFilter::captureFormat()
{
    std::lock_guard<std::mutex> setup(setupMutex);
    if (coreBinCount < 1 || !(sampleRate > 0.0) || transformSize < 2 || hop < 1)
        return {};
    return {coreBinCount, sampleRate / transformSize, hop / sampleRate};
}

double RawQuorFilter::wavenumberStep()
{
    std::lock_guard<std::mutex> setup(setupMutex);
    return sampleRate * twoPi /
           (transformSize * static_cast<double>(speedOfSound(static_cast<float>(temperature))));
}

void RawQuorFilter::preProcess()
{
    workCounter.store(0, std::memory_order_relaxed);
    framePending = false;
    captureEntry = nullptr;
    const Frame& frame = in.lastFrame;
    const int bins = static_cast<int>(capsuleSpectra.view.extents[0]);
    // Frames with advance 0 pass without processing; so does anything that does not match the
    // format of the last start.
    if (in.lastAdvance == 0 || frame.nch != capsules || frame.bins != bins || bins == 0 ||
        output.view.extents[0] != bins)
        return;

    mutex.lock();
    if (encoder.view.extents[0] != bins)
    {
        mutex.unlock();
        return;
    }
    capture = captureLink.lock();
    if (core)
    {
        core->beginBlock();
        if (capture && capture->size > 0 &&
            static_cast<int64_t>(capture->current().counts.size()) >= coreBinCount)
            captureEntry = &capture->current();
    }
    if (captureEntry == nullptr)
        capture.reset();
    framePending = true;

    // Channel-major frame (capsules x bins) to one row per bin.
    if (frame.binStride == 1)
    {
        cblas_somatcopy(CblasRowMajor, CblasTrans, capsules, bins, 1.0f, frame.re,
                        static_cast<int>(frame.channelStride), capsuleSpectra.view.re, capsules);
        cblas_somatcopy(CblasRowMajor, CblasTrans, capsules, bins, 1.0f, frame.im,
                        static_cast<int>(frame.channelStride), capsuleSpectra.view.im, capsules);
    }
    else
    {
        for (int q = 0; q < capsules; ++q)
            for (int j = 0; j < bins; ++j)
            {
                const int64_t at = q * frame.channelStride + j * frame.binStride;
                capsuleSpectra.view.re[int64_t{j} * capsules + q] = frame.re[at];
                capsuleSpectra.view.im[int64_t{j} * capsules + q] = frame.im[at];
            }
    }
}

void RawQuorFilter::encodeBin(int bin, int encodedChannels)
{
    const int n = channels();
    const int64_t matrixSize = int64_t{n} * capsules;
    const SplitView<2> matrix{encoder.view.re + bin * matrixSize,
                              encoder.view.im + bin * matrixSize,
                              {encodedChannels, capsules},
                              {capsules, 1}};
    const SplitView<1> row = shSpectra.view.row(bin);
    const SplitView<1> encoded{row.re, row.im, {encodedChannels}, {1}};
    // The same arithmetic as complexGemv with alpha 1 and beta 0, reading the matrix once.
    splitGemv(matrix, capsuleSpectra.view.row(bin), encoded);
    // Channels beyond the usable ones are not encoded in this bin.
    std::fill(row.re + encodedChannels, row.re + n, 0.0f);
    std::fill(row.im + encodedChannels, row.im + n, 0.0f);
}

void RawQuorFilter::run()
{
    if (!framePending)
        return;
    const int bins = static_cast<int>(shSpectra.view.extents[0]);
    const int bandCount = core ? core->bandCount : 0;
    const int items = bandCount + bins - coreBinCount;
    for (;;)
    {
        const int item = workCounter.fetch_add(1, std::memory_order_relaxed);
        if (item >= items)
            break;
        if (item < bandCount)
        {
            // Bands from the highest down: the high bands hold the most bins.
            const int b = bandCount - 1 - item;
            const int usable = (core->bandOrder[static_cast<size_t>(b)] + 1) *
                               (core->bandOrder[static_cast<size_t>(b)] + 1);
            const int m = std::min(usable, channels());
            for (int j = core->bandStart[static_cast<size_t>(b)];
                 j < core->bandStart[static_cast<size_t>(b) + 1]; ++j)
                encodeBin(j, m);
            core->analyseBand(shSpectra.view, b, captureEntry);
            core->solveBand(b);
            core->synthesiseBand(shSpectra.view, output.view, b);
            if (core->pool != nullptr)
                core->pool->logMark();
        }
        else
        {
            encodeBin(coreBinCount + (item - bandCount), channels());
        }
    }
}

void RawQuorFilter::postProcess()
{
    if (framePending)
    {
        const int bins = static_cast<int>(output.view.extents[0]);
        if (coreBinCount < bins)
        {
            const SplitView<2> from = SplitView<2>::rowsFrom(shSpectra.view, coreBinCount);
            const SplitView<2> to = SplitView<2>::rowsFrom(output.view, coreBinCount);
            const int64_t count = from.extents[0] * from.strides[0];
            std::copy(from.re, from.re + count, to.re);
            std::copy(from.im, from.im + count, to.im);
        }
        // Published and let go under `mutex`, so that once attachCapture has returned no frame
        // holds the ring it replaced (its owner may then free it on its own thread).
        if (capture)
        {
            capture->advance();
            capture.reset();
        }
        mutex.unlock();
        if (core)
            core->mutex.unlock();

        // One row per bin back to the channel-major frame (channels x bins).
        const int n = channels();
        float* re = out.buffer.data();
        float* im = re + int64_t{n} * bins;
        cblas_somatcopy(CblasRowMajor, CblasTrans, bins, n, 1.0f, output.view.re, n, re, bins);
        cblas_somatcopy(CblasRowMajor, CblasTrans, bins, n, 1.0f, output.view.im, n, im, bins);
        framePending = false;
    }
    out.emitFrame(in.lastAdvance);
}

} // namespace korvat
