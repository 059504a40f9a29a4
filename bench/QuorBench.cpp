#include <atomic>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchSupport.h"
#include "engine/dsp/Blas.h"
#include "engine/dsp/Gemv.h"
#include "engine/dsp/Matrix.h"
#include "engine/dsp/SplitBuffer.h"
#include "engine/encoder/Quor.h"
#include "engine/parallel/ParPool.h"
#include "support/engine/CoreBandTask.h"

namespace korvat
{
namespace
{

// The array core's per-frame cost at order 5: 1024-point frames at 48 kHz, the 426 bins below
// 20 kHz in 41 ERB bands, every band usable to fifth order, three plane waves per bin plus a
// little diffuse noise.
using BandPass = test::CoreBandTask;

void fillInput(SplitBuffer<2>& x, int bins)
{
    std::mt19937 rng(1);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> phase(-std::numbers::pi, std::numbers::pi);
    for (int w = 0; w < 3; ++w)
    {
        double d[3] = {normal(rng), normal(rng), normal(rng)};
        const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        const Direction direction{float(d[0] / length), float(d[1] / length), float(d[2] / length)};
        for (int j = 0; j < bins; ++j)
        {
            const double p = phase(rng);
            for (int c = 0; c < 36; ++c)
            {
                const double h = realSphericalHarmonic(direction, c);
                x.view.re[j * 36 + c] += float(std::cos(p) * h);
                x.view.im[j * 36 + c] += float(std::sin(p) * h);
            }
        }
    }
    for (float& v : x.storage)
        v += float(0.01 * normal(rng));
}

void quorFrame(benchmark::State& state, bool onPool)
{
    if (!bench::singleThreadBlas(state))
        return;
    const int bins = 426;
    std::unique_ptr<ParPool> pool = onPool ? std::make_unique<ParPool>(-1, 0) : nullptr;
    Quor core(5, 5, bins, 48000.0f, 46.875f, 0.05f, 0.1f, 25, 1000.0f, 0.01f, pool.get());
    Matrix noise(36, bins);
    for (float& v : noise.storage)
        v = 1e-6f;
    core.setNoise(noise.view());
    SplitBuffer<2> x(bins, 36);
    SplitBuffer<2> y(bins, 36);
    fillInput(x, bins);

    for (auto _ : state)
    {
        core.beginBlock();
        BandPass pass(core, x.view, y.view);
        if (pool)
            pool->run(pass);
        else
            pass.run();
        core.mutex.unlock();
        benchmark::DoNotOptimize(y.storage.data());
    }
    state.counters["threads"] = pool ? pool->threadCount() : 1;
}

void QuorFrameOneThread(benchmark::State& state)
{
    quorFrame(state, false);
}

void QuorFramePool(benchmark::State& state)
{
    quorFrame(state, true);
}

// Reads a buffer larger than the caches, so that the next copy starts from memory, as a plot's
// copy 30 times a second does.
void evictCaches()
{
    static std::vector<float> large(16 << 20, 1.0f);
    float sum = 0.0f;
    for (size_t i = 0; i < large.size(); i += 16)
        sum += large[i];
    benchmark::DoNotOptimize(sum);
}

// How long the diagnostic plots hold the core's mutex, which a frame that starts meanwhile waits
// for: the whole matrices (the impulse-response plot) and one weighted band (the matrix plot) at
// order 5, copied into storage kept from the previous copy as the plots do. Argument 1: with the
// caches emptied before each copy (the plots' case), 0: back to back.
void QuorCopyMatrices(benchmark::State& state)
{
    const int bins = 426;
    Quor core(5, 5, bins, 48000.0f, 46.875f, 0.05f, 0.1f, 25, 1000.0f, 0.01f, nullptr);
    QuorMatrices copy;
    core.copyMatrices(copy);
    for (auto _ : state)
    {
        if (state.range(0) != 0)
        {
            state.PauseTiming();
            evictCaches();
            state.ResumeTiming();
        }
        core.copyMatrices(copy);
        benchmark::DoNotOptimize(copy.bandMatrix.storage.data());
    }
    state.counters["bands"] = core.bandCount;
    state.counters["bytesPerIteration"] =
        static_cast<double>(copy.bandMatrix.storage.size() + copy.noiseWeights.storage.size()) *
        sizeof(float);
}

void QuorCopyWeightedBand(benchmark::State& state)
{
    Quor core(5, 5, 426, 48000.0f, 46.875f, 0.05f, 0.1f, 25, 1000.0f, 0.01f, nullptr);
    Matrix band;
    core.copyWeightedBand(20, band);
    for (auto _ : state)
    {
        if (state.range(0) != 0)
        {
            state.PauseTiming();
            evictCaches();
            state.ResumeTiming();
        }
        core.copyWeightedBand(20, band);
        benchmark::DoNotOptimize(band.data);
    }
}

BENCHMARK(QuorFrameOneThread)->Unit(benchmark::kMicrosecond);
BENCHMARK(QuorFramePool)->Unit(benchmark::kMicrosecond)->UseRealTime();
// The cold runs spend most of their time emptying the caches, untimed: a fixed count of copies.
BENCHMARK(QuorCopyMatrices)->ArgName("cold")->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(QuorCopyMatrices)
    ->ArgName("cold")
    ->Arg(1)
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(QuorCopyWeightedBand)->ArgName("cold")->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(QuorCopyWeightedBand)
    ->ArgName("cold")
    ->Arg(1)
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

// The array core's Cholesky kernels on fifth-order bands (36 x 36, a right-hand side of 36
// columns), as its solve runs them, against the machine's FMA peak (reference 4): kernel 0 the
// factor of one band, 1 the solve with that factor, 2 and 3 the same for two bands at once (the
// pair kernels, two copies of the band). Every iteration restarts from the same matrices (a copy
// of 5 kB per band, timed). counters: flopsPerIteration, a product and a sum or difference per
// term, and the product of each scaling.
void BM_CoreCholesky(benchmark::State& state)
{
    constexpr int n = 36;
    std::mt19937 rng(5);
    std::normal_distribution<float> gauss;
    std::vector<float> m(size_t(n) * n), a(size_t(n) * n), rhs(size_t(n) * n);
    for (float& v : m)
        v = gauss(rng);
    for (int r = 0; r < n; ++r)
        for (int t = 0; t < n; ++t)
        {
            double sum = r == t ? n : 0.0;
            for (int q = 0; q < n; ++q)
                sum += double(m[size_t(r * n + q)]) * m[size_t(t * n + q)];
            a[size_t(r * n + t)] = float(sum);
        }
    for (float& v : rhs)
        v = gauss(rng);
    std::vector<float> factor = a;
    if (!choleskyFactor(ArrayView<2>{{n, n}, factor.data()}))
    {
        state.SkipWithError("the test matrix is not positive definite");
        return;
    }
    std::vector<float> work(a.size()), second(a.size());
    const bool solve = state.range(0) % 2 == 1;
    const bool pair = state.range(0) >= 2;
    const std::vector<float>& source = solve ? rhs : a;
    const ArrayView<2> l{{n, n}, factor.data()};
    const ArrayView<2> first{{n, n}, work.data()};
    const ArrayView<2> other{{n, n}, second.data()};
    for (auto _ : state)
    {
        std::copy(source.begin(), source.end(), work.begin());
        if (pair)
            std::copy(source.begin(), source.end(), second.begin());
        if (solve && pair)
            choleskySolvePair(l, first, l, other);
        else if (solve)
            choleskySolve(l, first);
        else if (pair)
            benchmark::DoNotOptimize(choleskyFactorPair(first, other));
        else
            benchmark::DoNotOptimize(choleskyFactor(first));
        benchmark::DoNotOptimize(work.data());
        benchmark::DoNotOptimize(second.data());
    }
    // Factor: entry (i, k), i >= k, takes k terms; the n - k entries of column k are scaled.
    // Solve: row j takes j terms forward and n - 1 - j back, each over n columns, and two
    // scalings.
    double flops = 0.0;
    for (int k = 0; k < n; ++k)
        flops += solve ? 2.0 * (k + (n - 1 - k)) * n + 2.0 * n : 2.0 * k * (n - k) + (n - k - 1);
    state.counters["flopsPerIteration"] = pair ? 2.0 * flops : flops;
}

BENCHMARK(BM_CoreCholesky)->ArgName("kernel")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// The array core's harmonic lookups of one frame at order 5 (426 bins, 1 to 16 waves per bin at
// random directions, the core's table of 36 channels): kernel 0 each bin's waves alone
// (lookupScaledMany), 1 the bins in pairs (lookupScaledPair), as the core's analysis runs them.
void BM_CoreLookups(benchmark::State& state)
{
    constexpr int bins = 426;
    constexpr int channels = 36;
    const ShTable table(5, 25, shSn3d);
    std::mt19937 rng(3);
    std::normal_distribution<float> gauss;
    std::uniform_int_distribution<int> count(1, maxPlaneWaves);
    std::vector<Direction> directions(size_t(bins) * maxPlaneWaves);
    std::vector<float> amplitudes(directions.size());
    std::vector<int> counts(bins);
    for (size_t i = 0; i < directions.size(); ++i)
    {
        const float x = gauss(rng), y = gauss(rng), z = gauss(rng);
        const float length = std::sqrt(x * x + y * y + z * z);
        directions[i] = {x / length, y / length, z / length};
        amplitudes[i] = gauss(rng);
    }
    for (int& c : counts)
        c = count(rng);
    std::vector<float> rows(directions.size() * channels);
    const bool pairs = state.range(0) == 1;
    for (auto _ : state)
    {
        float* out = rows.data();
        for (int j = 0; j < bins; j += pairs ? 2 : 1)
        {
            const size_t slot = size_t(j) * maxPlaneWaves;
            if (pairs)
            {
                const Direction* const d[2] = {&directions[slot],
                                               &directions[slot + maxPlaneWaves]};
                const float* const a[2] = {&amplitudes[slot], &amplitudes[slot + maxPlaneWaves]};
                float* const o[2] = {out, out + int64_t{counts[size_t(j)]} * channels};
                table.lookupScaledPair(d, a, &counts[size_t(j)], channels, o);
                out += int64_t{counts[size_t(j)] + counts[size_t(j) + 1]} * channels;
            }
            else
            {
                table.lookupScaledMany(&directions[slot], &amplitudes[slot], counts[size_t(j)],
                                       channels, out);
                out += int64_t{counts[size_t(j)]} * channels;
            }
        }
        benchmark::DoNotOptimize(rows.data());
    }
}

BENCHMARK(BM_CoreLookups)->ArgName("kernel")->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

// The array core's synthesis products of one frame at order 5: 426 bins, both planes of each
// through a 32 x 36 decoder (output channels 4 to 35 from 36 whitened channels): kernel 0 one bin
// at a time (gemvPair), 1 the whole band at once (gemvPairRows, two bins per 512-bit register),
// 2 the decoder read by columns out of a 36 x 36 matrix from its column 4 on, as the core reads
// its smoothed matrix (gemvPairRowsByColumns, without the transposition the others leave out).
void BM_CoreSynthesis(benchmark::State& state)
{
    constexpr int bins = 426;
    constexpr int decoded = 32;
    constexpr int m = 36;
    std::mt19937 rng(4);
    std::normal_distribution<float> gauss;
    std::vector<float> decoder(size_t(decoded) * m);
    SplitBuffer<2> x(bins, m), y(bins, decoded + 4);
    for (float& v : decoder)
        v = gauss(rng);
    for (int j = 0; j < bins; ++j)
        for (int c = 0; c < m; ++c)
        {
            x.view.re[j * x.view.strides[0] + c] = gauss(rng);
            x.view.im[j * x.view.strides[0] + c] = gauss(rng);
        }
    const ArrayView<2> a{{decoded, m}, decoder.data()};
    std::vector<float> matrix(size_t(m) * (decoded + 4));
    for (int k = 0; k < decoded; ++k)
        for (int c = 0; c < m; ++c)
            matrix[size_t(c * (decoded + 4) + 4 + k)] = decoder[size_t(k * m + c)];
    const int64_t xs = x.view.strides[0];
    const int64_t ys = y.view.strides[0];
    if (state.range(0) == 2 &&
        !gemvPairRowsByColumns(matrix.data() + 4, decoded + 4, decoded, m,
                               SplitView<2>{x.view.re, x.view.im, {0, m}, {xs, 1}},
                               SplitView<2>{y.view.re + 4, y.view.im + 4, {0, decoded}, {ys, 1}}))
    {
        state.SkipWithError("the kernel by columns needs AVX-512");
        return;
    }
    for (auto _ : state)
    {
        if (state.range(0) == 2)
            gemvPairRowsByColumns(
                matrix.data() + 4, decoded + 4, decoded, m,
                SplitView<2>{x.view.re, x.view.im, {bins, m}, {xs, 1}},
                SplitView<2>{y.view.re + 4, y.view.im + 4, {bins, decoded}, {ys, 1}});
        else if (state.range(0) == 1)
            gemvPairRows(a, SplitView<2>{x.view.re, x.view.im, {bins, m}, {xs, 1}},
                         SplitView<2>{y.view.re + 4, y.view.im + 4, {bins, decoded}, {ys, 1}});
        else
            for (int j = 0; j < bins; ++j)
                gemvPair(a, {{m}, x.view.re + j * xs}, {{decoded}, y.view.re + j * ys + 4},
                         {{m}, x.view.im + j * xs}, {{decoded}, y.view.im + j * ys + 4});
        benchmark::DoNotOptimize(y.view.re);
        benchmark::DoNotOptimize(y.view.im);
    }
}

BENCHMARK(BM_CoreSynthesis)->ArgName("kernel")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// What the array core adds to a frame when a direction map follows it: every bin's 16 waves and
// count stored into the ring's current entry (426 bins, order 5 at 48 kHz), then the entry
// published. The ring holds about 0.4 s of frames, as a map's would, so the stores stream through
// memory as in a running chain. One frame per iteration; the most frames per second a chain
// makes with these bins is 250 (its 4 ms processing period).
void BM_CoreCaptureWrites(benchmark::State& state)
{
    const int bins = 426;
    CaptureRing<CaptureEntry> ring(94, CaptureEntry(bins));
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    float amplitudes[maxPlaneWaves];
    Direction directions[maxPlaneWaves];
    for (int l = 0; l < maxPlaneWaves; ++l)
    {
        amplitudes[l] = l < 7 ? uniform(rng) : 0.0f;
        directions[l] = {uniform(rng), uniform(rng), uniform(rng)};
    }
    for (auto _ : state)
    {
        CaptureEntry& entry = ring.current();
        for (int j = 0; j < bins; ++j)
            entry.store(j, amplitudes, directions, 7);
        ring.advance();
        benchmark::ClobberMemory();
    }
    state.counters["framesPerSecond"] = 250.0;
}

BENCHMARK(BM_CoreCaptureWrites)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace korvat
