#include "engine/model/SimulatedArraySignal.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include "engine/encoder/Wavenumbers.h"
#include "engine/graph/StreamLimits.h"
#include "engine/metadata/MetadataInject.h"
#include "engine/model/ArrayModel.h"
#include "engine/model/VelkaronArray.h"

namespace korvat
{

namespace
{

constexpr double loopSeconds = 0.1;
constexpr double toneFrequencies[] = {8000.0, 16000.0};

// The multiple of fundamental nearest to hz, kept below Nyquist; 0 for a negative or NaN hz.
double snapped(double hz, double fundamental, double sampleRate)
{
    const double nyquist = 0.5 * sampleRate;
    // A frequency beyond Nyquist starts from the first multiple at or above it, so that the
    // steps down below are one or two whatever hz is (a huge k would not even change by 1).
    double k = std::min(std::round(hz / fundamental), std::ceil(nyquist / fundamental));
    if (!(k > 0.0))
        return 0.0;
    while (k > 0.0 && k * fundamental >= nyquist)
        k -= 1.0;
    return k * fundamental;
}

} // namespace

float quantiseTo24Bit(double x)
{
    if (std::isnan(x))
        return 0.0f;
    const double q = std::clamp(std::round(x * converterFullScale), -converterFullScale,
                                converterFullScale - 1.0);
    return static_cast<float>(q / converterFullScale);
}

SimulatedArraySignal::SimulatedArraySignal(const SimulatedArrayScene& scene, double sampleRate,
                                           int channels)
    : channelCount(std::max(channels, 0))
{
    // The loop holds a tenth of a second of every channel: no loop beyond the highest rate.
    if (!(sampleRate > 0.0) || !(sampleRate <= maxSampleRate) || channelCount == 0)
        return;
    frames = std::max<int64_t>(1, std::llround(sampleRate * loopSeconds));
    const double fundamental = sampleRate / static_cast<double>(frames);
    renderedWaveHz = snapped(scene.frequencyHz, fundamental, sampleRate);

    const ArrayModel& model = velkaronArray();
    const int capsules = model.capsuleCount();

    // An endless sine through a capsule's linear response is, in its steady state, the sine
    // scaled and turned by that response at the sine's frequency: the model's pressure there,
    // with the fade near Nyquist that synthesiseCapsuleSignals gives a recording. Exact, and one
    // evaluation of the model rather than one per bin of a long transform (at 768 kHz the modal
    // sums of the whole band took seconds).
    const double degrees = std::numbers::pi / 180.0;
    const UnitVector from = fromAzimuthElevation(scene.azimuthDegrees * degrees,
                                                 scene.elevationDegrees * degrees);
    std::vector<std::complex<double>> response(static_cast<size_t>(capsules));
    model.planeWaveResponse(2.0 * std::numbers::pi * renderedWaveHz /
                                static_cast<double>(speedOfSound(scene.celsius)),
                            from, response);
    const double fade = nyquistFade(renderedWaveHz, sampleRate);
    const double omega = 2.0 * std::numbers::pi * renderedWaveHz / sampleRate;
    // Capsule q records level |H_q| sin(omega i + arg H_q), the imaginary part of
    // level H_q e^{i omega i}.
    const auto waveAt = [&](int64_t i, int q)
    {
        return scene.level * fade *
               std::imag(response[static_cast<size_t>(q)] *
                         std::polar(1.0, omega * static_cast<double>(i)));
    };

    double toneOmega[2];
    for (int t = 0; t < 2; ++t)
        toneOmega[t] = 2.0 * std::numbers::pi *
                       snapped(toneFrequencies[t], fundamental, sampleRate) / sampleRate;

    std::mt19937 generator(84);
    std::normal_distribution<double> selfNoise(0.0, 1.0);
    loop.assign(static_cast<size_t>(frames * channelCount), 0.0f);
    for (int64_t i = 0; i < frames; ++i)
    {
        double tones = 0.0;
        for (const double w : toneOmega)
            tones += scene.toneLevel * std::sin(w * static_cast<double>(i));
        for (int c = 0; c < std::min(channelCount, capsules); ++c)
        {
            const double noise =
                scene.noiseLevel > 0.0 ? scene.noiseLevel * selfNoise(generator) : 0.0;
            loop[static_cast<size_t>(i * channelCount + c)] =
                quantiseTo24Bit(waveAt(i, c) + tones + noise);
        }
    }
    // Every frame carries the status words: whatever blocks a driver cuts the stream into, the
    // last frame of each has them.
    embedStatusWords(loop, channelCount, 1, arrayStatusWords(arrayModelId, scene.celsius));
}

float SimulatedArraySignal::sample(int64_t i, int c) const
{
    if (frames == 0 || c < 0 || c >= channelCount || i < 0)
        return 0.0f;
    return loop[static_cast<size_t>((i % frames) * channelCount + c)];
}

void SimulatedArraySignal::render(float* const* out, int outChannels, int count)
{
    if (count <= 0)
        return;
    for (int c = 0; c < outChannels; ++c)
    {
        float* target = out[c];
        if (target == nullptr)
            continue;
        if (c >= channelCount || frames == 0)
        {
            std::fill(target, target + count, 0.0f);
            continue;
        }
        int64_t i = nextFrame % frames;
        for (int j = 0; j < count; ++j)
        {
            target[j] = loop[static_cast<size_t>(i * channelCount + c)];
            if (++i == frames)
                i = 0;
        }
    }
    nextFrame += count;
}

} // namespace korvat
