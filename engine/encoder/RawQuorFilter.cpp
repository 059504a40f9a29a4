/*
 * Encodes one frame of capsule spectra into ambisonic spectra per bin and, below maxFrequency,
 * passes them through the array core Quor. start corrects and samples the calibration table and
 * builds the core with its noise model under setupMutex. preProcess takes `mutex` and, after the
 * core's beginBlock, the core is held as well; run hands out the core's band pairs first, then the
 * bins above the core's range; postProcess copies those upper bins to the output, releases both
 * locks and emits the frame. A frame that preProcess skips is still emitted.
 */
#include "engine/encoder/RawQuorFilter.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "engine/dsp/FrameRows.h"
#include "engine/dsp/Gemv.h"
#include "engine/dsp/IirDesign.h"
#include "engine/dsp/MathConstants.h"
#include "engine/encoder/CalibrationData.h"
#include "engine/encoder/EncoderNoise.h"
#include "engine/encoder/Wavenumbers.h"

namespace korvat
{

namespace
{

// The corner of the chain's first-order de-emphasis term, in Hz.
constexpr float deemphasisCornerHz = 1000.0f;

} // namespace

RawQuorFilter::RawQuorFilter(int ambisonicOrder, int model, float maxHz, float smoothing,
                             float value1, float value2, ParPool* pool,
                             DeemphasisFilter* deemphasisFilter)
    : ArrayEncoderFilter("RawQuorFilter", ambisonicOrder, model, pool),
      deemphasis(deemphasisFilter), maxFrequency(maxHz), smoothingSeconds(smoothing),
      coreValue1(value1), coreValue2(value2)
{
}

RawQuorFilter::~RawQuorFilter()
{
    // Done in the body, before the members are destroyed, so no reader can reach the core once it
    // is freed.
    coreReaders->set(nullptr);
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
        const int bins = fftSize / 2 + 1;

        // The reference is pointed away before core.reset below, so a reader never holds a deleted
        // core.
        coreReaders->set(nullptr);
        core.reset();
        interpolator = TableInterpolator();
        coreBinCount = 0;
        if (fs > 0.0 && fftSize >= 2)
        {
            // Bins below maxFrequency, truncated and capped at the bin count: 8000 Hz at 48000 Hz
            // with 1024 points gives 170.67, so 170 bins; a limit of 0 or less gives no core.
            const double limit = static_cast<double>(maxFrequency) / fs * fftSize;
            coreBinCount = limit > 0.0 ? static_cast<int>(std::min<double>(limit, bins)) : 0;

            // The table's rows coincide with bins 0 ... 96 of a 194-point transform at fs'; the
            // de-emphasis term is designed there to divide it out of the table.
            const float rowStepProduct = 97.0f * tableWavenumberStep;
            const double tableRate =
                static_cast<double>(speedOfSound(25.0f)) * 2.0 * rowStepProduct / twoPi;
            // Designed at the table's own rate rather than fs, so its response on the unit circle
            // lines up with the table rows.
            const ZeroPoleGain deemphasisTerm = designRationalFilter(
                0.0f, 0.0f, 0, false, deemphasisCornerHz, static_cast<float>(tableRate));

            // Row 0 (k = 0) of the omni stays 0.
            std::vector<std::complex<float>> correction(tableRows);
            for (int g = 1; g < tableRows; ++g)
            {
                // Row g's response at angle pi g / tableRows; its reciprocal divides the term out
                // of that row.
                const std::complex<double> response =
                    deemphasisTerm.evaluate(std::polar(1.0, std::numbers::pi * g / tableRows));
                correction[size_t(g)] = std::complex<float>(1.0 / response);
            }
            prepareTable(1,
                         [&](int g, int c)
                         {
                             // Fade channels whose encoding error exceeds -4 dB by 3 dB per dB.
                             const float db = dbTable(g, c);
                             // At db = -4 the factor is 1; each further dB lowers it by 0.15
                             // decades, i.e. 3 dB: db = -2 gives 10^-0.3, about -6 dB.
                             const double fade =
                                 db > usableLimitDb ? std::pow(10.0, -0.6f - 0.15f * db) : 1.0;
                             return correction[size_t(g)] * static_cast<float>(fade);
                         });
            resample(25.0);

            // With no bins below maxFrequency there is no core, and every bin takes the plain
            // encoding.
            if (coreBinCount >= 1)
            {
                core = std::make_unique<Quor>(order, order, coreBinCount, static_cast<float>(fs),
                                              static_cast<float>(fs) / fftSize, smoothingSeconds,
                                              coreValue1, order * 5, coreValue2, 0.01f, pool);
                buildNoiseModel();
                coreReaders->set(core.get());
            }
        }
    }

    // Outside setupMutex; the buffers below follow the port formats set by it.
    Filter::start(from);

    const int bins = std::max(transformSize / 2 + 1, 0);
    capsuleSpectra.resize(bins, capsules);
    shSpectra.resize(bins, channels());
    output.resize(std::max(out.fftSize / 2 + 1, 0), channels());
    std::fill(shSpectra.storage.begin(), shSpectra.storage.end(), 0.0f);
    std::fill(output.storage.begin(), output.storage.end(), 0.0f);
}

void RawQuorFilter::sampleEncoder(double dk)
{
    // Sampling writes every element, so the spare needs no clearing.
    if (spare.view.extents != std::array<int64_t, 3>{bins(), channels(), tableCapsules})
        spare = SplitBuffer<3>(bins(), channels(), tableCapsules);
    // Dividing by the table's wavenumber step gives the bin spacing in table rows.
    interpolator.sample(flattenedRows(spare), static_cast<float>(dk) / tableWavenumberStep);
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
    // Unlike start, designed at the actual sample rate, since the noise model is taken over the
    // real bins.
    const ZeroPoleGain deemphasisTerm = designRationalFilter(
        0.0f, 0.0f, 0, false, deemphasisCornerHz, static_cast<float>(sampleRate));
    const Matrix noise = encoderNoise(encoder.view, coreBinCount, sampleRate, transformSize,
                                      static_cast<float>(temperature),
                                      requireMicSpec(modelId, "RawQuorFilter"), &deemphasisTerm);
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
    // An empty format until a start has produced a core and a valid transform.
    if (coreBinCount < 1 || !(sampleRate > 0.0) || transformSize < 2 || hop < 1)
        return {};
    // Bin count, bin spacing in Hz and hop in seconds: 48000 Hz, 1024 points and a hop of 512 give
    // 46.875 Hz and about 10.7 ms.
    return {coreBinCount, sampleRate / transformSize, hop / sampleRate};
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

    // Stays held past return when framePending is set; postProcess unlocks it.
    mutex.lock();
    // An encoder sampled for another transform size (setTemperature or start in between) leaves
    // the frame unprocessed.
    if (encoder.view.extents[0] != bins)
    {
        mutex.unlock();
        return;
    }
    capture = captureLink.lock();
    if (core)
    {
        core->beginBlock();
        // From here the core's mutex is held until postProcess unlocks it.
        captureEntry = captureEntryFor(capture, coreBinCount);
    }
    else
    {
        capture.reset();
    }
    framePending = true;

    frameToRows(frame, capsules, bins, capsuleSpectra.view);
}

void RawQuorFilter::encodeBin(int bin, int encodedChannels)
{
    const int n = channels();
    const int64_t matrixSize = int64_t{n} * capsules;
    // The bin's matrix starts channels x capsules elements into the bin-major encoder; only its
    // first encodedChannels rows are used.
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
    const int bandItems = core ? core->bandItems() : 0;
    // Items past bandItems map to the bins at and above coreBinCount: with 10 band items, 513 bins
    // and 170 core bins there are 353 items, and item 10 is bin 170.
    const int items = bandItems + bins - coreBinCount;
    for (;;)
    {
        const int item = workCounter.fetch_add(1, std::memory_order_relaxed);
        if (item >= items)
            break;
        if (item < bandItems)
        {
            const Quor::BandItem bands = core->bandItem(item);
            for (const int b : {bands.first, bands.second})
            {
                if (b < 0)
                    continue;
                // A band of order n uses (n + 1)^2 channels, e.g. 9 for order 2, capped at the
                // filter's channel count; its higher channels stay 0.
                const int usable = (core->bandOrder[static_cast<size_t>(b)] + 1) *
                                   (core->bandOrder[static_cast<size_t>(b)] + 1);
                const int m = std::min(usable, channels());
                for (int j = core->bandStart[static_cast<size_t>(b)];
                     j < core->bandStart[static_cast<size_t>(b) + 1]; ++j)
                    encodeBin(j, m);
            }
            // Runs after both bands' bins are encoded, since the core reads those rows of
            // shSpectra.
            core->processBands(shSpectra.view, output.view, bands, captureEntry);
            // A mark per finished band.
            if (core->pool != nullptr)
            {
                core->pool->logMark();
                // A second band is present only when its index is not negative.
                if (bands.second >= 0)
                    core->pool->logMark();
            }
        }
        else
        {
            encodeBin(coreBinCount + (item - bandItems), channels());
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
            // The rows from coreBinCount on are contiguous, so one flat copy of rows times row
            // stride moves them all.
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
        // Released only after the capture ring is let go, which attachCapture relies on.
        mutex.unlock();
        if (core)
            core->mutex.unlock();

        float* re = out.buffer.data();
        // Real planes first, then the imaginary planes channels times bins floats further on.
        rowsToPlanes(output.view, re, re + int64_t{channels()} * bins);
        framePending = false;
    }
    // Emitted for every frame, processed or not, so the stream keeps its advance.
    out.emitFrame(in.lastAdvance);
}

} // namespace korvat
