/*
 * Benchmarks Fft's forward and inverse transforms of one row of uniform random samples at each
 * size from fftArguments, counting one item per transform; the inverse works on a spectrum made by
 * one untimed forward pass.
 */
#include <random>

#include <benchmark/benchmark.h>

#include "engine/dsp/Fft.h"
#include "engine/dsp/Matrix.h"
#include "engine/dsp/SplitBuffer.h"

namespace korvat {
namespace {

// The transform sizes of the input chains: 512 at 44.1 kHz, 1024 at 48 kHz, 2048 at 96 kHz.
void fftArguments(benchmark::internal::Benchmark* b)
{
    b->Arg(512)->Arg(1024)->Arg(2048);
}

Matrix randomRow(int n)
{
    Matrix m(1, n);
    // A fixed seed gives every size and run the same input.
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& v : m.storage)
        v = dist(rng);
    return m;
}

void BM_FftForward(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    Fft fft(n, 1);
    Matrix in = randomRow(n);
    // A real transform of n points gives n / 2 + 1 bins, e.g. 1024 gives 513.
    SplitBuffer<2> out(1, n / 2 + 1);
    for (auto _ : state)
    {
        fft.forward(in.view(), out.view);
        // Keeps the compiler from dropping the transform whose output is never read.
        benchmark::DoNotOptimize(out.storage.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FftForward)->Apply(fftArguments);

void BM_FftInverse(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    Fft fft(n, 1);
    Matrix in = randomRow(n);
    SplitBuffer<2> spectrum(1, n / 2 + 1);
    fft.forward(in.view(), spectrum.view);
    Matrix out(1, n);
    for (auto _ : state)
    {
        fft.inverse(spectrum.view, out.view());
        benchmark::DoNotOptimize(out.data);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FftInverse)->Apply(fftArguments);

} // namespace
} // namespace korvat
