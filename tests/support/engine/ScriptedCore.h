#pragma once

#include <cmath>
#include <memory>
#include <random>

#include "engine/dsp/Matrix.h"
#include "engine/encoder/Quor.h"
#include "engine/parallel/LiveReference.h"

namespace korvat::test
{

// Noise amplitude of input channel ch at every bin of a scripted core: below the usability
// threshold, so every band but the lowest is usable to the full order.
inline float scriptedNoise(int ch)
{
    return 1e-6f * static_cast<float>(ch + 1);
}

// An array core of `order` in and out over `bins` bins of 46.875 Hz (1024-point frames at
// 48 kHz), with the owners' arguments, its noise set from scriptedNoise and its band matrices
// filled with values from a fixed random sequence in [-0.5, 1.5), so that tests can state what
// readers must see. No BLAS is involved.
inline std::unique_ptr<Quor> scriptedCore(int order, int bins, unsigned seed = 1)
{
    auto core = std::make_unique<Quor>(order, order, bins, 48000.0f, 46.875f, 0.05f, 0.1f,
                                       order * 5, 1000.0f, 0.01f, nullptr);
    const int channels = (order + 1) * (order + 1);
    Matrix noise(channels, bins);
    for (int ch = 0; ch < channels; ++ch)
        for (int j = 0; j < bins; ++j)
            noise.row(ch)[j] = scriptedNoise(ch);
    core->setNoise(noise.view());
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-0.5f, 1.5f);
    for (float& v : core->bandMatrix.storage)
        v = value(rng);
    return core;
}

// The weight of input channel ch in band b of a scripted core: 1 / sqrt of the summed noise
// power over the band's bins.
inline double scriptedWeight(const Quor& core, int b, int ch)
{
    const int binsOfBand =
        core.bandStart[static_cast<size_t>(b) + 1] - core.bandStart[static_cast<size_t>(b)];
    return 1.0 / (double(scriptedNoise(ch)) * std::sqrt(double(binsOfBand)));
}

// A scripted core and a reference to it, as an encoder hands it to readers; the reference holds
// nothing once the rig goes.
struct ReferencedCore
{
    explicit ReferencedCore(int order = 2, int bins = 60) : core(scriptedCore(order, bins))
    {
        reference->set(core.get());
    }
    ~ReferencedCore() { reference->set(nullptr); }

    std::unique_ptr<Quor> core;
    std::shared_ptr<LiveReference<Quor>> reference = LiveReference<Quor>::make();
};

} // namespace korvat::test
