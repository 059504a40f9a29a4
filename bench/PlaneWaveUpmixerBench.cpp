#include <complex>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "analysis/PlaneWaveUpmixer.h"
#include "bench/BenchSupport.h"
#include "support/engine/AmbisonicPlaneWave.h"
#include "support/engine/FirstOrderGroups.h"

namespace korvat
{
namespace
{

// The plane-wave analysis and upmix of first-order spectra to fifth order at 48 kHz in
// 1024-point frames (hop 256, padding 144), with the smoothing of a real analysis (50 ms over
// time, 0.1 across bins, the lifter up to 2500 Hz) and a harmonic table of order * 5 rows, on one
// thread. The input cycles through 32 frames of two waves from random directions plus a weaker
// diffuse part in every bin, so the bins split into two waves or fall back to one as in a real
// scene. One iteration is one frame: 256 samples of audio.
void BM_PlaneWaveUpmix(benchmark::State& state)
{
    if (!bench::singleThreadBlas(state))
        return;
    constexpr int hop = 256;
    constexpr int order = 5;
    PlaneWaveUpmixer upmixer(hop, 144, 4, 1, order, 48000.0f, 0.05f, 0.1f, 0.0872665f, order * 5,
                             2500.0f, 1.0f);
    const int bins = upmixer.bins();
    std::mt19937 rng(26);
    std::vector<test::ComplexFrame> frames;
    for (int f = 0; f < 32; ++f)
    {
        test::ComplexFrame frame(bins, 4);
        for (int j = 0; j < bins; ++j)
        {
            std::vector<test::FirstOrderWave> waves = {
                {test::complexGaussian(rng, 1.0), test::randomDirection(rng)},
                {test::complexGaussian(rng, 0.5), test::randomDirection(rng)}};
            for (int k = 0; k < 8; ++k)
                waves.push_back({test::complexGaussian(rng, 0.05), test::randomDirection(rng)});
            test::writeGroup(frame, j, 0, waves);
        }
        frames.push_back(frame);
    }
    test::ComplexFrame out(bins, (order + 1) * (order + 1));
    size_t next = 0;
    for (int f = 0; f < 64; ++f) // the smoothing settles
        upmixer.process(frames[next++ % frames.size()].view(), out.view(), SplitView<3>{});
    for (auto _ : state)
    {
        upmixer.process(frames[next++ % frames.size()].view(), out.view(), SplitView<3>{});
        benchmark::DoNotOptimize(out.values.data());
    }
    state.counters["samplesPerIteration"] = hop;
}
BENCHMARK(BM_PlaneWaveUpmix)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace korvat
