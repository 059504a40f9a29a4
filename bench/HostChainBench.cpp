#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "analysis/DirectionMap.h"
#include "bench/BenchSupport.h"
#include "engine/dsp/Blas.h"
#include "engine/graph/Graph.h"
#include "engine/parallel/ParPool.h"
#include "plugin/inputs/HardwareInputQuor2.h"
#include "plugin/inputs/PluginRawInputQuor2.h"
#include "plugin/inputs/PluginRawInputRaw.h"
#include "support/engine/DeviceChainRig.h"

namespace korvat
{
namespace
{

// The host encoding chain as a host drives it: 84 capsule signals at 48 kHz in host blocks of
// 256 frames, one block pushed per iteration and the sink ticked when nothing arrived.
//
// Every row reports, besides Google Benchmark's times per block:
//   audioSeconds  the audio the iterations represent (iterations * 256 / 48000), so that time
//                 per second of audio = time / block seconds;
//   worstBlock    the longest single block of the run as a fraction of the block's duration.
constexpr double sampleRate = 48000.0;
constexpr int hostFrames = 256;
constexpr int capsules = 84;
constexpr double blockSeconds = hostFrames / sampleRate;

// One second of capsule noise, cycled: enough blocks that no two neighbouring frames repeat.
const std::vector<float>& capsuleNoise()
{
    static const std::vector<float> noise = []
    {
        std::vector<float> v(static_cast<size_t>(sampleRate) / hostFrames * hostFrames * capsules);
        std::mt19937 rng(11);
        std::normal_distribution<float> gauss(0.0f, 0.05f);
        for (float& x : v)
            x = gauss(rng);
        return v;
    }();
    return noise;
}

constexpr size_t blockFloats = size_t{hostFrames} * capsules;

// The host's input: capsuleNoise in blocks of hostFrames frames, one after the other, cycled.
class NoiseBlocks
{
public:
    const float* next()
    {
        const std::vector<float>& noise = capsuleNoise();
        return noise.data() + (count++ % (noise.size() / blockFloats)) * blockFloats;
    }

private:
    size_t count = 0;
};

struct HostDrive
{
    HostDrive(std::unique_ptr<PluginProc> chain) : node(std::move(chain))
    {
        connectChain({&source, node.get(), &sink});
        source.setFs(sampleRate, nullptr);
        source.setN(hostFrames, nullptr);
        source.setNch(capsules, nullptr);
        sink.setFs(sampleRate, nullptr);
        sink.setN(hostFrames, nullptr);
        sink.start(nullptr);
    }

    ~HostDrive() { sink.stop(nullptr); }

    void callback(const float* samples)
    {
        sink.lastBlock = {};
        source.process(Block{hostFrames, capsules, const_cast<float*>(samples)}, nullptr);
        if (sink.lastBlock.frames == 0)
            sink.tick(blockSeconds, nullptr);
    }

    AudioSource source;
    std::unique_ptr<PluginProc> node;
    AudioSink sink;
};

// Two seconds of warm-up: tone estimates, smoothing and overlap in their steady state.
void warmUp(HostDrive& drive, NoiseBlocks& noise)
{
    for (int i = 0; i < static_cast<int>(2.0 / blockSeconds); ++i)
        drive.callback(noise.next());
}

std::unique_ptr<PluginProc> makeChain(int order, ParPool* pool)
{
    if (order < 1)
        return std::make_unique<PluginRawInputRaw>();
    return std::make_unique<PluginRawInputQuor2>(order, pool, 20000.0f, 0.004f, 0.003f, 0.05f, 0.1f,
                                                 1000.0f, 2, 1.0f, 8388608.0f, true);
}

// Arguments: order (0 = the raw chain), pool threads (1, or -1 for one per physical core), and
// whether the input decays into silence (1) instead of staying at a constant level (0).
void BM_HostChain(benchmark::State& state)
{
    if (!bench::singleThreadBlas(state))
        return;
    const int order = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const bool decaying = state.range(2) != 0;
    ParPool pool(threads, 0);
    HostDrive drive(makeChain(order, &pool));

    NoiseBlocks noise;
    std::vector<float> block(blockFloats);
    warmUp(drive, noise);

    // The decaying input falls by 6 dB per block: after about 25 ms it is below the normal range
    // of floats, then exactly 0, and the chain's filter states decay after it.
    float level = 1.0f;
    double worst = 0.0;
    for (auto _ : state)
    {
        // The host's input buffer: a copy of the next block at the current level.
        const float* samples = noise.next();
        if (decaying)
            level *= 0.5f;
        std::transform(samples, samples + blockFloats, block.begin(),
                       [level](float x) { return x * level; });
        const auto begin = std::chrono::steady_clock::now();
        drive.callback(block.data());
        const auto end = std::chrono::steady_clock::now();
        worst = std::max(worst, std::chrono::duration<double>(end - begin).count());
        benchmark::DoNotOptimize(drive.sink.lastBlock.data);
    }
    state.counters["audioSeconds"] = static_cast<double>(state.iterations()) * blockSeconds;
    state.counters["worstBlock"] = worst / blockSeconds;
    state.counters["threads"] = pool.threadCount();
}

void hostChainArguments(benchmark::internal::Benchmark* b)
{
    for (int order : {0, 1, 3, 5})
        for (int threads : {1, -1})
            b->Args({order, threads, 0});
    b->Args({5, 1, 1});
}

BENCHMARK(BM_HostChain)
    ->Apply(hostChainArguments)
    ->ArgNames({"order", "threads", "decaying"})
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(1.0);

// Blocks timed one by one in a run paced in real time: the longest, the 99.9th percentile and the
// median as fractions of the block's duration, and the count of blocks above half of it.
struct BlockTimes
{
    explicit BlockTimes(int64_t blocks) { seconds.reserve(static_cast<size_t>(blocks)); }

    void add(double s) { seconds.push_back(s); }

    void report(benchmark::State& state, const bench::HostAudioThread& thread)
    {
        std::sort(seconds.begin(), seconds.end());
        const auto fraction = [this](double q)
        {
            if (seconds.empty())
                return 0.0;
            return seconds[std::min(seconds.size() - 1, static_cast<size_t>(q * seconds.size()))] /
                   blockSeconds;
        };
        state.counters["audioSeconds"] = static_cast<double>(state.iterations()) * blockSeconds;
        state.counters["worstBlock"] = seconds.empty() ? 0.0 : seconds.back() / blockSeconds;
        state.counters["p999Block"] = fraction(0.999);
        state.counters["medianBlock"] = fraction(0.5);
        state.counters["lateBlocks"] = static_cast<double>(
            std::count_if(seconds.begin(), seconds.end(),
                          [](double s) { return s > 0.5 * blockSeconds; }));
        state.counters["realTime"] = thread.realTime() ? 1.0 : 0.0;
    }

    std::vector<double> seconds;
};

constexpr double pacedSeconds = 20.0;
const int64_t pacedBlocks = static_cast<int64_t>(pacedSeconds / blockSeconds);

// The worst block as a host would see it: the chain with the default pool driven for 20 s of
// audio in real time, one block per block period, from a thread at the priority a host gives its
// audio thread (BlockTimes for the counters).
void BM_HostChainInRealTime(benchmark::State& state)
{
    if (!bench::singleThreadBlas(state))
        return;
    const int order = static_cast<int>(state.range(0));
    ParPool pool(-1, 0);
    HostDrive drive(makeChain(order, &pool));
    NoiseBlocks noise;
    warmUp(drive, noise);

    bench::HostAudioThread thread(blockSeconds);
    BlockTimes times(pacedBlocks);
    for (auto _ : state)
    {
        thread.waitForNextBlock();
        const auto begin = std::chrono::steady_clock::now();
        drive.callback(noise.next());
        times.add(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        benchmark::DoNotOptimize(drive.sink.lastBlock.data);
    }
    times.report(state, thread);
    state.counters["threads"] = pool.threadCount();
}

BENCHMARK(BM_HostChainInRealTime)
    ->ArgName("order")
    ->Arg(0)
    ->Arg(1)
    ->Arg(3)
    ->Arg(5)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(pacedBlocks)
    ->Repetitions(1)
    ->UseRealTime();

// The machine's own share of the worst block: the same paced run from the same kind of thread,
// each block a fixed millisecond of register arithmetic instead of the chain. Whatever its blocks
// take beyond their median is time the thread did not get (the system or, on a virtual machine,
// the host held it up), which every row above suffers alike.
void BM_MachineJitterInRealTime(benchmark::State& state)
{
    const auto spin = [](int64_t steps)
    {
        double x = 0.0;
        for (int64_t i = 0; i < steps; ++i)
            x = x * 0.999 + 1.0;
        benchmark::DoNotOptimize(x);
    };
    constexpr int64_t calibrationSteps = 10000000;
    const auto begin = std::chrono::steady_clock::now();
    spin(calibrationSteps);
    const double stepSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() /
        calibrationSteps;
    const auto stepsPerBlock = static_cast<int64_t>(1e-3 / stepSeconds);

    bench::HostAudioThread thread(blockSeconds);
    BlockTimes times(pacedBlocks);
    for (auto _ : state)
    {
        thread.waitForNextBlock();
        const auto start = std::chrono::steady_clock::now();
        spin(stepsPerBlock);
        times.add(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    times.report(state, thread);
}

BENCHMARK(BM_MachineJitterInRealTime)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(pacedBlocks)
    ->Repetitions(1)
    ->UseRealTime();

// The order-5 device chain with the encoding on the host's audio thread: the array device at
// 48 kHz on a simulated clock delivering the capsule noise in its 4 ms blocks, the host ticking
// blocks of 256 frames at 48 kHz. One host callback per iteration: the device blocks due by then
// reach the chain's tracker, then the host's tick pulls the encoding through it. The device's
// callbacks run on the same thread here; they only hand their block to the tracker.
// Argument: pool threads (1, or -1 for one per physical core).
void BM_DeviceChain(benchmark::State& state)
{
    if (!bench::singleThreadBlas(state))
        return;
    ParPool pool(static_cast<int>(state.range(0)), 0);
    const std::vector<float>& noise = capsuleNoise();
    const int64_t noiseFrames = static_cast<int64_t>(noise.size()) / capsules;
    test::DeviceChainRig<HardwareInputQuor2> rig(5, &pool, {sampleRate}, sampleRate, hostFrames);
    rig.device.fill = [&noise, noiseFrames](int64_t first, int64_t frames, float* out)
    {
        for (int64_t f = 0; f < frames; ++f)
        {
            const float* from = noise.data() + ((first + f) % noiseFrames) * capsules;
            std::copy(from, from + capsules, out + f * capsules);
        }
    };
    rig.linkDevice();
    rig.sink.start(nullptr);
    test::DeviceHostTimeline timeline(rig.device, rig.clock, 0.0);

    for (int i = 0; i < static_cast<int>(2.0 / blockSeconds); ++i)
        timeline.hostCallback(rig.sink, hostFrames, sampleRate);

    double worst = 0.0;
    int64_t shortBlocks = 0;
    for (auto _ : state)
    {
        const auto begin = std::chrono::steady_clock::now();
        const Block b = timeline.hostCallback(rig.sink, hostFrames, sampleRate);
        const auto end = std::chrono::steady_clock::now();
        worst = std::max(worst, std::chrono::duration<double>(end - begin).count());
        if (b.frames != hostFrames || b.nch != 36)
            ++shortBlocks;
        benchmark::DoNotOptimize(b.data);
    }
    state.counters["audioSeconds"] = static_cast<double>(state.iterations()) * blockSeconds;
    state.counters["worstBlock"] = worst / blockSeconds;
    state.counters["threads"] = pool.threadCount();
    // Host blocks that did not come back whole: the chain fell behind (none expected).
    state.counters["shortBlocks"] = static_cast<double>(shortBlocks);
}

BENCHMARK(BM_DeviceChain)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(-1)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(1.0);

// What attaching a direction map costs the audio side: the order-5 host chain on a pool of one
// thread, its core capturing into a ring of 0.5 s (map 1) or not (map 0), while a map on a thread
// of its own consumes the ring every 20 ms as a display would. CPU time is the calling thread's
// alone (the chain's whole work with a pool of one), so the map's own thread does not count; the
// difference between the two rows is the audio side's cost of the capture.
void BM_HostChainWithDirectionMap(benchmark::State& state)
{
    if (!bench::singleThreadBlas(state))
        return;
    const bool withMap = state.range(0) != 0;
    ParPool pool(1, 0);
    HostDrive drive(makeChain(5, &pool));
    NoiseBlocks noise;
    warmUp(drive, noise);

    const CaptureFormat format = drive.node->captureFormat();
    const auto ring = std::make_shared<DirectionMap::Ring>(
        static_cast<int64_t>(std::ceil(0.5 / format.entrySeconds)), CaptureEntry(format.bins));
    DirectionMap map(static_cast<float>(format.binHz), ring,
                     static_cast<float>(format.entrySeconds), 1e-12f, 0.0f, 1.0f, 2.0f, 64, 5);
    std::atomic<bool> running{true};
    std::thread reader(
        [&]
        {
            while (running.load())
            {
                map.update();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    if (withMap)
        drive.node->attachCapture(ring);

    for (auto _ : state)
    {
        drive.callback(noise.next());
        benchmark::DoNotOptimize(drive.sink.lastBlock.data);
    }
    drive.node->attachCapture(nullptr);
    running.store(false);
    reader.join();
    state.counters["audioSeconds"] = static_cast<double>(state.iterations()) * blockSeconds;
    state.counters["entries"] = static_cast<double>(ring->written.load());
}

BENCHMARK(BM_HostChainWithDirectionMap)
    ->ArgName("map")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

// The map's own thread: one update consuming the entries of 20 ms of the order-5 chain's capture
// (a 64 x 64 map, A-weighted). The ring is filled once by the running chain; each iteration
// publishes its next 5 entries again, so the update reads real plane waves.
void BM_DirectionMapUpdate(benchmark::State& state)
{
    if (!bench::singleThreadBlas(state))
        return;
    ParPool pool(1, 0);
    HostDrive drive(makeChain(5, &pool));
    NoiseBlocks noise;
    warmUp(drive, noise);
    const CaptureFormat format = drive.node->captureFormat();
    const auto ring = std::make_shared<DirectionMap::Ring>(64, CaptureEntry(format.bins));
    drive.node->attachCapture(ring);
    while (ring->written.load() < ring->size)
        drive.callback(noise.next());
    drive.node->attachCapture(nullptr);

    DirectionMap map(static_cast<float>(format.binHz), ring,
                     static_cast<float>(format.entrySeconds), 1e-12f, 0.0f, 1.0f, 2.0f, 64, 5);
    constexpr int entriesPerUpdate = 5;
    int64_t waves = 0;
    for (const CaptureEntry& entry : ring->storage)
        for (int count : entry.counts)
            waves += count;
    for (auto _ : state)
    {
        for (int i = 0; i < entriesPerUpdate; ++i)
            ring->advance();
        map.update();
        benchmark::DoNotOptimize(map.level);
    }
    state.counters["samplesPerIteration"] = entriesPerUpdate * format.entrySeconds * sampleRate;
    state.counters["wavesPerEntry"] = static_cast<double>(waves) / static_cast<double>(ring->size);
}

BENCHMARK(BM_DirectionMapUpdate)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

} // namespace
} // namespace korvat
