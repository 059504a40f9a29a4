#include <immintrin.h>

#include <algorithm>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/dsp/Blas.h"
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

} // namespace
} // namespace korvat
