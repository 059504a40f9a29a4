#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/dsp/Blas.h"
#include "engine/dsp/CpuFeatures.h"
#include "bench/BenchSupport.h"

namespace korvat
{
namespace
{

// Two yardsticks measured in the same run as the chains, so that the chains' figures can be read
// as ratios rather than times on a shared machine. Both on one thread.
//
// counters: flopsPerIteration (useful floating-point operations of one iteration) and
// framesPerIteration (spectral frames of 1024 points, 513 bins, one iteration stands for).

// The machine's large single-thread product: C (n x n) = A (n x n) B (n x n).
void BM_SgemmLarge(benchmark::State& state)
{
    if (!bench::singleThreadBlas(state))
        return;
    const int n = static_cast<int>(state.range(0));
    std::vector<float> a(size_t(n) * n), b(size_t(n) * n), c(size_t(n) * n);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (auto* v : {&a, &b})
        for (float& x : *v)
            x = dist(rng);
    for (auto _ : state)
    {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(),
                    n, 0.0f, c.data(), n);
        benchmark::DoNotOptimize(c.data());
    }
    state.counters["flopsPerIteration"] = 2.0 * n * n * n;
    state.counters["framesPerIteration"] = 0;
}
BENCHMARK(BM_SgemmLarge)->Arg(1024)->Unit(benchmark::kMillisecond);

// A plain per-bin linear encoder of the array: every one of the 513 bins has its own complex
// 36 x 84 matrix (split planes), applied to the 84 capsule spectra of `frames` frames at once.
// Per bin two products share the capsule block [X.re | X.im] (84 x 2 frames):
// P = E.re [X.re | X.im], Q = E.im [X.re | X.im]; then Y.re = P.re - Q.im, Y.im = P.im + Q.re.
// Batching frames lets each matrix be read once for all of them; frames = 1 is one small call per
// bin and frame.
void BM_LinearEncoderReference(benchmark::State& state)
{
    if (!bench::singleThreadBlas(state))
        return;
    const int frames = static_cast<int>(state.range(0));
    constexpr int bins = 513, channels = 36, capsules = 84;
    const size_t matrix = size_t(channels) * capsules;
    std::vector<float> eRe(bins * matrix), eIm(bins * matrix);
    std::vector<float> x(size_t(bins) * capsules * 2 * frames);
    std::vector<float> p(size_t(channels) * 2 * frames), q(p.size());
    std::vector<float> y(size_t(bins) * channels * 2 * frames);
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (auto* v : {&eRe, &eIm, &x})
        for (float& value : *v)
            value = dist(rng);

    const int wide = 2 * frames;
    for (auto _ : state)
    {
        for (int j = 0; j < bins; ++j)
        {
            const float* block = x.data() + size_t(j) * capsules * wide;
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, channels, wide, capsules, 1.0f,
                        eRe.data() + j * matrix, capsules, block, wide, 0.0f, p.data(), wide);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, channels, wide, capsules, 1.0f,
                        eIm.data() + j * matrix, capsules, block, wide, 0.0f, q.data(), wide);
            float* out = y.data() + size_t(j) * channels * wide;
            for (int c = 0; c < channels; ++c)
                for (int f = 0; f < frames; ++f)
                {
                    const size_t at = size_t(c) * wide;
                    out[at + f] = p[at + f] - q[at + frames + f];
                    out[at + frames + f] = p[at + frames + f] + q[at + f];
                }
        }
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["flopsPerIteration"] = 8.0 * bins * channels * capsules * frames;
    state.counters["framesPerIteration"] = frames;
}
BENCHMARK(BM_LinearEncoderReference)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Unit(benchmark::kMicrosecond);

// How fast one core streams as many bytes as the order-5 encoder's matrices hold (both planes of
// 513 bins x 36 x 84, 12.4 MB) when nothing is done with them but a sum: the ceiling of a stage
// that reads every matrix once per frame, at the moment of the run (the machine's other loads
// share its caches and memory).
__attribute__((target("avx2"))) float sumOfAll(const float* data, size_t count)
{
    __m256 s[8];
    for (__m256& v : s)
        v = _mm256_setzero_ps();
    for (size_t i = 0; i + 64 <= count; i += 64)
        for (int k = 0; k < 8; ++k)
            s[k] = _mm256_add_ps(s[k], _mm256_loadu_ps(data + i + 8 * k));
    for (int k = 1; k < 8; ++k)
        s[0] = _mm256_add_ps(s[0], s[k]);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, s[0]);
    return lanes[0];
}

void BM_StreamRead(benchmark::State& state)
{
    constexpr size_t count = size_t{2} * 513 * 36 * 84;
    std::vector<float> data(count, 1.0f);
    for (auto _ : state)
        benchmark::DoNotOptimize(sumOfAll(data.data(), count));
    state.counters["bytesPerIteration"] = double(count * sizeof(float));
}
BENCHMARK(BM_StreamRead)->Unit(benchmark::kMicrosecond);

// The machine's peak of fused multiply-adds on one core: nothing but FMAs on registers, twelve
// independent chains (more than the FMA units' latency times their count, so that no unit waits
// for a result), one iteration of 100000 rounds. width 256: AVX2 vectors (what the core's 256-bit
// kernels can reach); width 512: AVX-512 vectors where the processor has them. counters:
// flopsPerIteration (two per lane and FMA).
// One round: every chain once. Written out per width so that the vectors stay in registers of the
// function's own instruction set.
#define KORVAT_FMA_ROUNDS(Vector, set1, fmadd, lanes)                                              \
    constexpr int chains = 12;                                                                     \
    Vector acc[chains];                                                                            \
    for (int c = 0; c < chains; ++c)                                                               \
        acc[c] = set1(0.001f * float(c));                                                          \
    const Vector a = set1(0.999999f);                                                              \
    const Vector b = set1(1e-7f);                                                                  \
    for (int s = 0; s < steps; ++s)                                                                \
        for (int c = 0; c < chains; ++c)                                                           \
            acc[c] = fmadd(acc[c], a, b);                                                          \
    for (int c = 1; c < chains; ++c)                                                               \
        acc[0] = fmadd(acc[c], a, acc[0]);                                                         \
    alignas(64) float values[lanes];                                                               \
    std::memcpy(values, &acc[0], sizeof values);                                                   \
    return values[0]

__attribute__((target("avx2,fma"), noinline)) float fmaRounds256(int steps)
{
    KORVAT_FMA_ROUNDS(__m256, _mm256_set1_ps, _mm256_fmadd_ps, 8);
}

__attribute__((target("avx512f"), noinline)) float fmaRounds512(int steps)
{
    KORVAT_FMA_ROUNDS(__m512, _mm512_set1_ps, _mm512_fmadd_ps, 16);
}

#undef KORVAT_FMA_ROUNDS

void BM_FmaPeak(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    if (width == 512 ? !haveAvx512() : !haveAvx2Fma())
    {
        state.SkipWithError("the processor lacks these vectors");
        return;
    }
    int steps = 100000;
    for (auto _ : state)
    {
        // Opaque to the compiler, which could otherwise run the pure rounds once for all
        // iterations.
        benchmark::DoNotOptimize(steps);
        float out = width == 512 ? fmaRounds512(steps) : fmaRounds256(steps);
        benchmark::DoNotOptimize(out);
    }
    state.counters["flopsPerIteration"] = 2.0 * steps * 12 * (width / 32);
}
BENCHMARK(BM_FmaPeak)->ArgName("width")->Arg(256)->Arg(512)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace korvat
