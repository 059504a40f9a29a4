#include <random>

#include <benchmark/benchmark.h>

#include "engine/dsp/Blas.h"
#include "engine/encoder/RawQuorFilter.h"
#include "engine/graph/Graph.h"
#include "engine/parallel/ParPool.h"
#include "bench/BenchSupport.h"

namespace korvat
{
namespace
{

// One frame of the array encoder at 48 kHz with host blocks of 192 (N = 1024): 84 capsule
// spectra in, 36 fifth-order ambisonic spectra out, the core running over the bins up to
// 20 kHz. Argument 0: inline on the calling thread; otherwise the number of pool threads.
void BM_RawQuorFilterFrame(benchmark::State& state)
{
    if (!bench::singleThreadBlas(state))
        return;
    const int threads = static_cast<int>(state.range(0));
    std::unique_ptr<ParPool> pool = threads > 0 ? std::make_unique<ParPool>(threads, 0) : nullptr;

    AudioSource source;
    source.fs = 48000.0;
    source.n = 192;
    source.nch = 84;
    source.fftSize = 1024;
    RawQuorFilter encoder(5, 2, 20000.0f, 0.05f, 0.1f, 1000.0f, pool.get(), nullptr);
    AudioSink sink;
    connectChain({&source, &encoder, &sink});
    source.start(nullptr);

    // Broadband capsule spectra: every band has waves to find and a matrix to solve.
    std::mt19937 rng(5);
    std::normal_distribution<float> gauss;
    for (float& v : source.buffer)
        v = gauss(rng);
    for (auto _ : state)
    {
        source.emitFrame(192);
        benchmark::DoNotOptimize(sink.lastFrame.re);
    }
    state.SetItemsProcessed(state.iterations());
    source.stop(nullptr);
}
BENCHMARK(BM_RawQuorFilterFrame)
    ->Arg(0)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace
} // namespace korvat
