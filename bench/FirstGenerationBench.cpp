#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchSupport.h"
#include "engine/model/SimulatedArraySignal.h"
#include "engine/parallel/ParPool.h"
#include "plugin/inputs/HardwareInputQuorPre.h"
#include "support/engine/DeviceChainRig.h"
#include "support/engine/FirstGenerationChains.h"
#include "support/engine/FirstGenerationEncoder.h"

namespace korvat
{
namespace
{

// The first-generation device chain that encodes inside the device's callbacks
// (HardwareInputQuorPre), order 5, fed by the simulated array interface's signal (a plane wave of
// 1 kHz, the two stationary tones, the capsules' own noise, 24-bit quantised, with the status
// words) at 48 kHz in the device's 4 ms blocks of 192 frames; the host takes blocks of 256 frames
// at 48 kHz. One iteration is one device callback, timed alone on the thread that makes it (the
// device's callback thread), with everything it encodes; the host's callbacks between them are
// not timed.
//
// Counters: blockSeconds, the device block's duration; meanBlock and worstBlock, the mean and the
// longest callback of the run as a fraction of that duration (above 1: the interface's next
// block is due before the callback has returned).
// Arguments: useCore (1: the QuorFilter; 0: the LFcutoff in its place), pool threads (1: one
// core, or -1 for one per physical core).
constexpr double sampleRate = 48000.0;
constexpr int hostFrames = 256;

void BM_FirstGenerationDeviceCallback(benchmark::State& state)
{
    if (!bench::singleThreadBlas(state))
        return;
    const bool useCore = state.range(0) != 0;
    ParPool pool(static_cast<int>(state.range(1)), 0);
    const SimulatedArraySignal signal(SimulatedArrayScene{}, sampleRate, 84);
    test::DeviceChainRig<HardwareInputQuorPre> rig(
        test::FirstGenerationArguments<HardwareInputQuorPre>{5, useCore, &pool}, 36, {sampleRate},
        sampleRate, hostFrames);
    rig.device.fill = [&signal](int64_t first, int64_t frames, float* out)
    {
        for (int64_t f = 0; f < frames; ++f)
            for (int c = 0; c < 84; ++c)
                out[f * 84 + c] = signal.sample(first + f, c);
    };
    rig.linkDevice();
    rig.sink.start(nullptr);
    test::DeviceHostTimeline timeline(rig.device, rig.clock, 0.0);
    const double blockSeconds = rig.device.n / rig.device.fs;

    // One second: the tone estimates, the core's smoothing and the tracker settle.
    auto hostCatchesUp = [&]
    {
        while (timeline.hostCallbacks * hostFrames / sampleRate <
               timeline.deviceCallbacks * blockSeconds)
            timeline.hostCallback(rig.sink, hostFrames, sampleRate);
    };
    for (int i = 0; i < static_cast<int>(1.0 / blockSeconds); ++i)
    {
        timeline.runDeviceUntil(timeline.nextDeviceTime());
        hostCatchesUp();
    }

    double total = 0.0;
    double worst = 0.0;
    for (auto _ : state)
    {
        const int64_t due = timeline.nextDeviceTime();
        const auto begin = std::chrono::steady_clock::now();
        timeline.runDeviceUntil(due);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(seconds);
        total += seconds;
        worst = std::max(worst, seconds);
        hostCatchesUp();
    }
    state.counters["blockSeconds"] = blockSeconds;
    state.counters["meanBlock"] =
        state.iterations() > 0 ? total / static_cast<double>(state.iterations()) / blockSeconds
                               : 0.0;
    state.counters["worstBlock"] = worst / blockSeconds;
    state.counters["threads"] = pool.threadCount();
}

BENCHMARK(BM_FirstGenerationDeviceCallback)
    ->ArgNames({"useCore", "threads"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, -1})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->MinTime(1.0);

// The plain encoder alone, order 5 at 48 kHz over 1024 points, one frame of capsule noise per
// iteration on one thread, with its ranges from the core's bands.
void BM_RawAmbixFilterFrame(benchmark::State& state)
{
    if (!bench::singleThreadBlas(state))
        return;
    test::AmbixChain chain(5, sampleRate, 1024, state.range(0) != 0);
    std::mt19937 rng(2);
    std::normal_distribution<float> gauss(0.0f, 0.05f);
    for (float& v : chain.source.buffer)
        v = gauss(rng);
    for (auto _ : state)
    {
        chain.source.emitFrame(256);
        benchmark::DoNotOptimize(chain.sink.lastFrame.re);
    }
}

BENCHMARK(BM_RawAmbixFilterFrame)
    ->ArgName("withCore")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace korvat
