#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/encoder/Direction.h"
#include "engine/model/ArrayModel.h"
#include "engine/model/VelkaronArray.h"
#include "support/engine/MetadataWords.h"

namespace korvat::test
{

// What the array records of one plane wave whose signal repeats every `period`
// frames, as 84 interleaved capsule channels quantised to 24 bits and carrying
// five status words in every frame; played in a loop it is an endless steady
// recording. The signal is a sum of equal sines of random phases, each at the
// nearest whole number of cycles per period to one of the frequencies asked
// for. The capsule responses are applied to three periods and the middle one is
// kept, so that the loop holds no seam.
class LoopedArrayRecording
{
public:
    static constexpr int capsules = 84;

    LoopedArrayRecording(const Direction& from, double sampleRate, int64_t periodFrames,
                         const std::vector<double>& hz, double amplitude, float celsius,
                         const std::array<uint16_t, 5>& words, unsigned seed = 1)
        : period(periodFrames)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> phase(0.0, 2.0 * 3.141592653589793);
        const double binHz = sampleRate / static_cast<double>(period);
        std::vector<float> source(static_cast<size_t>(3 * period));
        for (double frequency : hz)
        {
            const int64_t bin = std::llround(frequency / binHz);
            const double p = phase(rng);
            for (int64_t k = 0; k < 3 * period; ++k)
                source[size_t(k)] += static_cast<float>(
                    amplitude * std::sin(2.0 * 3.141592653589793 * bin * k / double(period) + p));
        }
        const PlaneWaveSource wave{from, source};
        const std::vector<float> capsuleSignals = synthesiseCapsuleSignals(
            velkaronArray(), std::span<const PlaneWaveSource>(&wave, 1), sampleRate, celsius);
        samples.assign(capsuleSignals.begin() + period * capsules,
                       capsuleSignals.begin() + 2 * period * capsules);
        for (int64_t f = 0; f < period; ++f)
        {
            float* frame = samples.data() + f * capsules;
            for (int c = 0; c < capsules; ++c)
                frame[c] = static_cast<float>(std::round(double(frame[c]) * 8388608.0) / 8388608.0);
            embedWords(frame, capsules, words);
        }
    }

    // frames x 84 samples from loop frame `first` on.
    void fill(int64_t first, int64_t frames, float* out) const
    {
        for (int64_t f = 0; f < frames; ++f)
        {
            const float* frame = samples.data() + ((first + f) % period) * capsules;
            std::copy(frame, frame + capsules, out + f * capsules);
        }
    }

    int64_t period;
    std::vector<float> samples;
};

} // namespace korvat::test
