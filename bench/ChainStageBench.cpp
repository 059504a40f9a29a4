#include <algorithm>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchSupport.h"
#include "engine/dsp/Blas.h"
#include "engine/dsp/Gemv.h"
#include "engine/encoder/RawQuorFilter.h"
#include "engine/filters/DeemphasisFilter.h"
#include "engine/filters/FFTNotchFilter.h"
#include "engine/filters/OverlapAddInHann.h"
#include "engine/filters/OverlapAddOutTukey.h"
#include "engine/graph/Graph.h"
#include "engine/platform/ThreadPlatform.h"
#include "support/engine/CoreBandTask.h"
#include "support/engine/FloatMode.h"

namespace korvat
{
namespace
{

// The stages of the order-5 host encoding chain at 48 kHz with processing blocks of 256 frames
// (the host chain's block at host blocks of 256; 1024-point frames), each on one thread and fed
// with what the stage before it produced from capsule noise. One iteration is one frame.
enum Stage
{
    transformInStage,
    notchStage,
    encodingStage,
    coreStage,
    transformOutStage,
    deemphasisStage,
};

constexpr int hop = 256;
constexpr int capsules = 84;
constexpr int channels = 36;
constexpr double sampleRate = 48000.0;

struct StagePipeline
{
    StagePipeline()
        : hann(0.003f, nullptr), notch8k(8000.0, 0.1f, 4), notch16k(16000.0, 0.1f, 4),
          encoder(5, 2, 20000.0f, 0.05f, 0.1f, 1000.0f, nullptr, nullptr), tukey(nullptr),
          deemphasis(5.0f, 1000.0f)
    {
        bench::startBlockChain(capsuleSource,
                               {&hann, &notch8k, &notch16k, &encoder, &tukey, &deemphasis}, sink,
                               sampleRate, hop, capsules);
        std::mt19937 rng(4);
        std::normal_distribution<float> gauss(0.0f, 0.05f);
        blocks.assign(32, std::vector<float>(size_t(hop) * capsules));
        for (auto& b : blocks)
            for (float& v : b)
                v = gauss(rng);
        // Half a second through the whole pipeline: tone estimates and smoothing settle.
        for (int i = 0; i < 94; ++i)
            push();
    }

    ~StagePipeline() { capsuleSource.stop(nullptr); }

    void push()
    {
        std::vector<float>& b = blocks[next++ % blocks.size()];
        capsuleSource.process(Block{hop, capsules, b.data()}, nullptr);
    }

    AudioSource capsuleSource;
    OverlapAddInHann hann;
    FFTNotchFilter notch8k;
    FFTNotchFilter notch16k;
    RawQuorFilter encoder;
    OverlapAddOutTukey tukey;
    DeemphasisFilter deemphasis;
    AudioSink sink;
    std::vector<std::vector<float>> blocks;
    size_t next = 0;
};

// A copy of a spectral frame, replayed into a single stage through a source of its own.
struct FrameReplay
{
    FrameReplay(const AudioNode& format, const Frame& frame, AudioNodeBase& stage)
    {
        bench::startFrameChain(source, {&stage}, sink, format);
        const int64_t bins = frame.bins;
        for (int64_t c = 0; c < frame.nch; ++c)
            for (int64_t k = 0; k < bins; ++k)
            {
                source.buffer[size_t(c * bins + k)] = frame.re[c * frame.channelStride + k];
                source.buffer[size_t((frame.nch + c) * bins + k)] =
                    frame.im[c * frame.channelStride + k];
            }
    }
    ~FrameReplay() { source.stop(nullptr); }

    AudioSource source;
    AudioSink sink;
};

// One stage of the pipeline set up to run one frame per call, on what the stage before it
// produced. Its input lives in the buffers registered with addInput; setLevel rescales them from
// their steady contents, for runs whose input decays into silence.
class StageRun
{
public:
    virtual ~StageRun() = default;
    virtual void frame() = 0;

    // The input := its steady contents times level.
    void setLevel(float level)
    {
        for (Input& input : inputs)
            std::transform(input.steady.begin(), input.steady.end(), input.data,
                           [level](float x) { return x * level; });
    }

    // Counters of the stage's work per frame, for the benchmark's report.
    std::vector<std::pair<const char*, double>> counters;

protected:
    void addInput(float* data, size_t count) { inputs.push_back({data, {data, data + count}}); }

private:
    struct Input
    {
        float* data;
        std::vector<float> steady;
    };
    std::vector<Input> inputs;
};

class TransformInRun : public StageRun
{
public:
    explicit TransformInRun(const StagePipeline& p) : hann(0.003f, nullptr), blocks(p.blocks)
    {
        bench::startBlockChain(source, {&hann}, spectra, sampleRate, hop, capsules);
        for (std::vector<float>& b : blocks)
            addInput(b.data(), b.size());
    }
    ~TransformInRun() override { source.stop(nullptr); }

    void frame() override
    {
        std::vector<float>& b = blocks[next++ % blocks.size()];
        source.process(Block{hop, capsules, b.data()}, nullptr);
    }

private:
    OverlapAddInHann hann;
    AudioSource source;
    AudioSink spectra;
    std::vector<std::vector<float>> blocks;
    size_t next = 0;
};

class NotchRun : public StageRun
{
public:
    explicit NotchRun(const StagePipeline& p) : notch8k(8000.0, 0.1f, 4), notch16k(16000.0, 0.1f, 4)
    {
        bench::startFrameChain(source, {&notch8k, &notch16k}, sink, p.hann.out);
        std::copy_n(p.hann.out.buffer.begin(), source.buffer.size(), source.buffer.begin());
        addInput(source.buffer.data(), source.buffer.size());
    }
    ~NotchRun() override { source.stop(nullptr); }

    void frame() override { source.emitFrame(hop); }

private:
    FFTNotchFilter notch8k;
    FFTNotchFilter notch16k;
    AudioSource source;
    AudioSink sink;
};

// The calibrated encoding of every bin (the usable rows in the core's bands, all rows above), as
// the encoder filter's pass does it, on the capsule spectra of the frame it last received.
class EncodingRun : public StageRun
{
public:
    explicit EncodingRun(StagePipeline& p)
        : e(p.encoder), rowsOfBin(size_t(e.shSpectra.view.extents[0]), channels)
    {
        const Quor& core = *e.core;
        for (int b = 0; b < core.bandCount; ++b)
            for (int j = core.bandStart[size_t(b)]; j < core.bandStart[size_t(b) + 1]; ++j)
                rowsOfBin[size_t(j)] =
                    (core.bandOrder[size_t(b)] + 1) * (core.bandOrder[size_t(b)] + 1);
        int64_t rows = 0;
        for (int r : rowsOfBin)
            rows += r;
        counters.emplace_back("flopsPerIteration", 8.0 * double(rows) * capsules);
        // Both planes of every matrix row read once per frame.
        counters.emplace_back("bytesPerIteration", 2.0 * sizeof(float) * double(rows) * capsules);
        addInput(e.capsuleSpectra.storage.data(), e.capsuleSpectra.storage.size());
    }

    void frame() override
    {
        for (size_t j = 0; j < rowsOfBin.size(); ++j)
        {
            e.encodeBin(int(j), rowsOfBin[j]);
            benchmark::DoNotOptimize(e.shSpectra.view.row(int(j)).re);
        }
    }

private:
    RawQuorFilter& e;
    std::vector<int> rowsOfBin;
};

// The array core on the encoded spectra of the last frame.
class CoreRun : public StageRun
{
public:
    explicit CoreRun(StagePipeline& p)
        : core(*p.encoder.core), x(p.encoder.shSpectra), y(p.encoder.output)
    {
        addInput(x.storage.data(), x.storage.size());
    }

    void frame() override
    {
        core.beginBlock();
        test::CoreBandTask pass(core, x.view, y.view);
        pass.run();
        core.mutex.unlock();
        benchmark::DoNotOptimize(y.storage.data());
    }

private:
    Quor& core;
    SplitBuffer<2> x;
    SplitBuffer<2> y;
};

class TransformOutRun : public StageRun
{
public:
    explicit TransformOutRun(const StagePipeline& p)
        : tukey(nullptr), replay(p.tukey.in, p.tukey.in.lastFrame, tukey)
    {
        addInput(replay.source.buffer.data(), replay.source.buffer.size());
    }

    void frame() override { replay.source.emitFrame(hop); }

private:
    OverlapAddOutTukey tukey;
    FrameReplay replay;
};

class DeemphasisRun : public StageRun
{
public:
    explicit DeemphasisRun(const StagePipeline& p)
        : deemphasis(5.0f, 1000.0f), block(p.tukey.out.buffer.begin(), p.tukey.out.buffer.end())
    {
        bench::startBlockChain(source, {&deemphasis}, sink, sampleRate, hop, channels);
        block.resize(size_t(hop) * channels);
        addInput(block.data(), block.size());
    }
    ~DeemphasisRun() override { source.stop(nullptr); }

    void frame() override { source.process(Block{hop, channels, block.data()}, nullptr); }

private:
    DeemphasisFilter deemphasis;
    AudioSource source;
    AudioSink sink;
    std::vector<float> block;
};

std::unique_ptr<StageRun> makeStageRun(Stage stage, StagePipeline& p)
{
    switch (stage)
    {
    case transformInStage:
        return std::make_unique<TransformInRun>(p);
    case notchStage:
        return std::make_unique<NotchRun>(p);
    case encodingStage:
        return std::make_unique<EncodingRun>(p);
    case coreStage:
        return std::make_unique<CoreRun>(p);
    case transformOutStage:
        return std::make_unique<TransformOutRun>(p);
    case deemphasisStage:
        return std::make_unique<DeemphasisRun>(p);
    }
    return nullptr;
}

void BM_ChainStage(benchmark::State& state)
{
    if (!bench::singleThreadBlas(state))
        return;
    StagePipeline p;
    const std::unique_ptr<StageRun> run = makeStageRun(static_cast<Stage>(state.range(0)), p);
    for (auto _ : state)
        run->frame();
    for (const auto& [name, value] : run->counters)
        state.counters[name] = value;
    state.counters["framesPerIteration"] = 1;
}

BENCHMARK(BM_ChainStage)
    ->ArgName("stage")
    ->DenseRange(transformInStage, deemphasisStage)
    ->Unit(benchmark::kMicrosecond);

// 20 s of audio in frames of the hop.
constexpr int64_t decayingFrames = 3750;

// Each stage on a thread of its own, as the chains run their stages on the pool's workers, a
// thread boundary's thread or a device's thread, with input that falls by 6 dB per frame: below
// the normal range of floats after 126 frames, exactly 0 after 150, and the stage's own state
// (recursive filters, overlaps, smoothing) decays after it. 20 s in all, long enough for the
// slowest decay (the de-emphasis filter's 5 Hz high-pass) to leave the normal range. flush 1: the
// thread is started as the engine starts every thread of its own (flush-to-zero and
// denormals-are-zero set); flush 0: a plain thread that keeps subnormal numbers, what the stage
// would cost without that. The timing is the stage thread's CPU time; rescaling the input while
// it decays is not timed.
void BM_ChainStageDecaying(benchmark::State& state)
{
    if (!bench::singleThreadBlas(state))
        return;
    const bool flush = state.range(1) != 0;
    StagePipeline p;
    const std::unique_ptr<StageRun> run = makeStageRun(static_cast<Stage>(state.range(0)), p);
    bool threadFlushed = false;
    auto frames = [&]
    {
        threadFlushed = currentThreadFlushesDenormals();
        float level = 1.0f;
        for (auto _ : state)
        {
            if (level != 0.0f)
            {
                state.PauseTiming();
                level *= 0.5f;
                run->setLevel(level);
                state.ResumeTiming();
            }
            run->frame();
        }
    };
    std::thread thread = flush ? startEngineThread(frames)
                               : std::thread(
                                     [&]
                                     {
                                         const test::KeepSubnormals plain;
                                         frames();
                                     });
    thread.join();
    if (threadFlushed != flush)
        state.SkipWithError("the stage's thread did not have the float mode asked for");
    state.counters["framesPerIteration"] = 1;
}

BENCHMARK(BM_ChainStageDecaying)
    ->ArgsProduct({benchmark::CreateDenseRange(transformInStage, deemphasisStage, 1), {1, 0}})
    ->ArgNames({"stage", "flush"})
    ->Iterations(decayingFrames)
    ->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace korvat
