/*
 * Turns the recording's settings into interleaved capsule signals. directions() converts each
 * wave's angles to a unit direction, and waveSignal() gives each wave a signal: a sine shifted per
 * wave, or Gaussian noise with its own seed. synthesise() passes the pairs to the array model,
 * then may add independent capsule noise and status words.
 */
#include "tools/testhost/PlaneWaveRecording.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "engine/metadata/MetadataInject.h"
#include "engine/model/ArrayModel.h"
#include "engine/model/VelkaronArray.h"

namespace korvat
{

// Rounded to the nearest frame and never negative: 2.0 s at 48000 Hz gives 96000 frames, and a
// negative duration gives 0.
int64_t PlaneWaveRecording::frames() const
{
    return std::max<int64_t>(0, std::llround(seconds * sampleRate));
}

namespace
{

// Wave `index` (0 the first): the sine delayed by index quarter periods, or noise of its own.
std::vector<float> waveSignal(const PlaneWaveRecording& r, int index)
{
    std::vector<float> signal(static_cast<size_t>(r.frames()));
    if (r.frequency > 0.0)
    {
        const double step = 2.0 * std::numbers::pi * r.frequency / r.sampleRate;
        // Each index adds π/2 of delay, so wave 2 is delayed by π and its sine is the first wave's
        // negated.
        const double delay = 0.5 * std::numbers::pi * index;
        for (size_t i = 0; i < signal.size(); ++i)
            signal[i] =
                static_cast<float>(r.level * std::sin(step * static_cast<double>(i) - delay));
    }
    else
    {
        // Seeds seed + 1 and up are the capsules' own noise and the further waves'.
        std::mt19937 generator(index == 0 ? r.seed : r.seed + 1 + static_cast<uint32_t>(index));
        std::normal_distribution<double> noise(0.0, r.level);
        for (float& sample : signal)
            sample = static_cast<float>(noise(generator));
    }
    return signal;
}

Direction directionOf(double azimuthDegrees, double elevationDegrees)
{
    constexpr double radiansPerDegree = std::numbers::pi / 180.0;
    const UnitVector from =
        fromAzimuthElevation(azimuthDegrees * radiansPerDegree, elevationDegrees * radiansPerDegree);
    return {static_cast<float>(from.x), static_cast<float>(from.y), static_cast<float>(from.z)};
}

} // namespace

std::vector<Direction> PlaneWaveRecording::directions() const
{
    std::vector<Direction> all{directionOf(azimuthDegrees, elevationDegrees)};
    for (const Source& more : moreWaves)
        all.push_back(directionOf(more.azimuthDegrees, more.elevationDegrees));
    return all;
}

std::vector<float> PlaneWaveRecording::synthesise() const
{
    const std::vector<Direction> from = directions();
    std::vector<std::vector<float>> signals;
    std::vector<PlaneWaveSource> waves;
    // All signals are made before any wave is formed from them, so the vector holding them no
    // longer grows while the waves are built from its elements.
    for (size_t i = 0; i < from.size(); ++i)
        signals.push_back(waveSignal(*this, static_cast<int>(i)));
    for (size_t i = 0; i < from.size(); ++i)
        waves.push_back({from[i], signals[i]});
    // The negated test sends a zero, negative or NaN noiseLevel down the noiseless path, where
    // statusBlockFrames is passed straight to the synthesis.
    if (!(noiseLevel > 0.0))
        return synthesiseCapsuleSignals(velkaronArray(), waves, sampleRate, celsius,
                                        statusBlockFrames);
    std::vector<float> capsules =
        synthesiseCapsuleSignals(velkaronArray(), waves, sampleRate, celsius);
    // seed + 1 keeps the capsule noise apart from the first wave's noise (seed) and from the
    // further waves' noise, whose seeds start at seed + 2.
    std::mt19937 generator(seed + 1);
    std::normal_distribution<double> selfNoise(0.0, noiseLevel);
    for (float& sample : capsules)
        sample = static_cast<float>(sample + selfNoise(generator));
    // The status words go in after the noise, so no noise is added to them.
    if (statusBlockFrames > 0)
        embedStatusWords(capsules, velkaronArray().capsuleCount(), statusBlockFrames,
                         arrayStatusWords(arrayModelId, celsius));
    return capsules;
}

} // namespace korvat
