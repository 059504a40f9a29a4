#pragma once

#include <array>
#include <random>

#include "engine/dsp/SplitBuffer.h"
#include "support/engine/FirstOrderGroups.h"
#include "support/engine/RealtimeCensus.h"

namespace korvat::test
{

// The allocations on the audio thread while a plane-wave analysis processes four frames of
// complex Gaussian noise in `frame`: {without, with} a random per-bin encoder of 4 rows by as many
// columns as `frame` has. process(encoder) analyses `frame` with that encoder (an empty view:
// none).
// One call each way before the count is left out: OpenBLAS may set itself up on its first calls.
template <typename Process>
std::array<long, 2> planeWaveProcessAllocations(ComplexFrame& frame, unsigned seed,
                                                Process&& process)
{
    std::mt19937 rng(seed);
    SplitBuffer<3> encoder(frame.bins, 4, frame.cols);
    std::normal_distribution<float> gauss;
    for (float& v : encoder.storage)
        v = gauss(rng);
    const SplitView<3> noEncoder{};
    const auto refill = [&]
    {
        for (auto& v : frame.values)
            v = std::complex<float>(complexGaussian(rng, 1.0));
    };
    refill();
    process(noEncoder);
    refill();
    process(encoder.view);

    const ThreadRoleScope processing(ThreadRole::audio);
    std::array<long, 2> allocations{};
    for (const bool encoding : {false, true})
    {
        refill();
        RealtimeCensus census;
        for (int f = 0; f < 4; ++f)
            process(encoding ? encoder.view : noEncoder);
        census.end();
        allocations[encoding] = census.of(ThreadRole::audio).allocations;
    }
    return allocations;
}

} // namespace korvat::test
