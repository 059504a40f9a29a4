#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/filters/OverlapAddInHann.h"
#include "engine/filters/OverlapAddOutTukey.h"
#include "engine/graph/Graph.h"
#include "engine/parallel/ParPool.h"

namespace korvat {
namespace {

// One frame of an encoding chain at 48 kHz with host blocks of 192: 84 capsule signals framed
// and transformed (N = 1024), and 36 fifth-order ambisonic spectra transformed back and
// overlap-added. Argument 0: inline on the calling thread; otherwise the number of pool threads
// (one per physical core when -1).
void BM_TransformInAndOutFrame(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    std::unique_ptr<ParPool> pool = threads != 0 ? std::make_unique<ParPool>(threads, 0) : nullptr;
    const int hop = 192, capsules = 84, ambisonics = 36;

    AudioSource capsuleSource;
    capsuleSource.fs = 48000;
    capsuleSource.n = hop;
    capsuleSource.nch = capsules;
    OverlapAddInHann hann(0.003f, pool.get());
    AudioSink spectra;
    connectChain({&capsuleSource, &hann, &spectra});
    capsuleSource.start(nullptr);

    AudioSource ambisonicSpectra;
    ambisonicSpectra.fs = 48000;
    ambisonicSpectra.n = hop;
    ambisonicSpectra.fftSize = hann.out.fftSize;
    ambisonicSpectra.nch = ambisonics;
    OverlapAddOutTukey tukey(pool.get());
    AudioSink blocks;
    connectChain({&ambisonicSpectra, &tukey, &blocks});
    ambisonicSpectra.start(nullptr);

    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> block(static_cast<size_t>(hop * capsules));
    for (float& v : block)
        v = dist(rng);
    for (float& v : ambisonicSpectra.buffer)
        v = dist(rng);

    for (auto _ : state)
    {
        capsuleSource.process(Block{hop, capsules, block.data()}, nullptr);
        ambisonicSpectra.emitFrame(hop);
        benchmark::DoNotOptimize(blocks.lastBlock.data);
    }
    state.SetItemsProcessed(state.iterations());
    capsuleSource.stop(nullptr);
    ambisonicSpectra.stop(nullptr);
}
BENCHMARK(BM_TransformInAndOutFrame)->Arg(0)->Arg(-1)->UseRealTime();

} // namespace
} // namespace korvat
