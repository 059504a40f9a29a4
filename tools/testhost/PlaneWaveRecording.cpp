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

int64_t PlaneWaveRecording::frames() const
{
    return std::max<int64_t>(0, std::llround(seconds * sampleRate));
}

std::vector<float> PlaneWaveRecording::synthesise() const
{
    std::vector<float> signal(static_cast<size_t>(frames()));
    if (frequency > 0.0)
    {
        const double step = 2.0 * std::numbers::pi * frequency / sampleRate;
        for (size_t i = 0; i < signal.size(); ++i)
            signal[i] = static_cast<float>(level * std::sin(step * static_cast<double>(i)));
    }
    else
    {
        std::mt19937 generator(seed);
        std::normal_distribution<double> noise(0.0, level);
        for (float& sample : signal)
            sample = static_cast<float>(noise(generator));
    }

    constexpr double radiansPerDegree = std::numbers::pi / 180.0;
    const UnitVector from =
        fromAzimuthElevation(azimuthDegrees * radiansPerDegree, elevationDegrees * radiansPerDegree);
    const PlaneWaveSource wave{
        Direction{static_cast<float>(from.x), static_cast<float>(from.y),
                  static_cast<float>(from.z)},
        signal};
    if (!(noiseLevel > 0.0))
        return synthesiseCapsuleSignals(velkaronArray(), {&wave, 1}, sampleRate, celsius,
                                        statusBlockFrames);
    std::vector<float> capsules =
        synthesiseCapsuleSignals(velkaronArray(), {&wave, 1}, sampleRate, celsius);
    std::mt19937 generator(seed + 1);
    std::normal_distribution<double> selfNoise(0.0, noiseLevel);
    for (float& sample : capsules)
        sample = static_cast<float>(sample + selfNoise(generator));
    if (statusBlockFrames > 0)
        embedStatusWords(capsules, velkaronArray().capsuleCount(), statusBlockFrames,
                         arrayStatusWords(arrayModelId, celsius));
    return capsules;
}

} // namespace korvat
