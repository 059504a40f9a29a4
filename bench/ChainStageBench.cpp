#include <algorithm>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/dsp/Blas.h"
#include "engine/dsp/Gemv.h"
#include "engine/encoder/RawQuorFilter.h"
#include "engine/filters/DeemphasisFilter.h"
#include "engine/filters/FFTNotchFilter.h"
#include "engine/filters/OverlapAddInHann.h"
#include "engine/filters/OverlapAddOutTukey.h"
#include "engine/graph/Graph.h"
#include "bench/BenchSupport.h"
#include "support/engine/CoreBandTask.h"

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

void BM_ChainStage(benchmark::State& state)
{
    if (!bench::singleThreadBlas(state))
        return;
    const Stage stage = static_cast<Stage>(state.range(0));
    StagePipeline p;

    switch (stage)
    {
    case transformInStage:
    {
        OverlapAddInHann hann(0.003f, nullptr);
        AudioSource source;
        AudioSink spectra;
        bench::startBlockChain(source, {&hann}, spectra, sampleRate, hop, capsules);
        for (auto _ : state)
        {
            std::vector<float>& b = p.blocks[p.next++ % p.blocks.size()];
            source.process(Block{hop, capsules, b.data()}, nullptr);
        }
        source.stop(nullptr);
        break;
    }
    case notchStage:
    {
        FFTNotchFilter notch8k(8000.0, 0.1f, 4), notch16k(16000.0, 0.1f, 4);
        AudioSource source;
        AudioSink sink;
        bench::startFrameChain(source, {&notch8k, &notch16k}, sink, p.hann.out);
        std::copy_n(p.hann.out.buffer.begin(), source.buffer.size(), source.buffer.begin());
        for (auto _ : state)
            source.emitFrame(hop);
        source.stop(nullptr);
        break;
    }
    case encodingStage:
    {
        // The calibrated encoding of every bin (the usable rows in the core's bands, all rows
        // above), as the encoder filter's pass does it, on the frame it last received.
        RawQuorFilter& e = p.encoder;
        const Quor& core = *e.core;
        std::vector<int> rowsOfBin(size_t(e.shSpectra.view.extents[0]), channels);
        for (int b = 0; b < core.bandCount; ++b)
            for (int j = core.bandStart[size_t(b)]; j < core.bandStart[size_t(b) + 1]; ++j)
                rowsOfBin[size_t(j)] =
                    (core.bandOrder[size_t(b)] + 1) * (core.bandOrder[size_t(b)] + 1);
        int64_t rows = 0;
        for (int r : rowsOfBin)
            rows += r;
        for (auto _ : state)
            for (size_t j = 0; j < rowsOfBin.size(); ++j)
            {
                e.encodeBin(int(j), rowsOfBin[j]);
                benchmark::DoNotOptimize(e.shSpectra.view.row(int(j)).re);
            }
        state.counters["flopsPerIteration"] = 8.0 * double(rows) * capsules;
        // Both planes of every matrix row read once per frame.
        state.counters["bytesPerIteration"] = 2.0 * sizeof(float) * double(rows) * capsules;
        break;
    }
    case coreStage:
    {
        // The array core on the encoded spectra of the last frame.
        RawQuorFilter& e = p.encoder;
        SplitBuffer<2> x = e.shSpectra;
        SplitBuffer<2> y = e.output;
        for (auto _ : state)
        {
            e.core->beginBlock();
            test::CoreBandTask pass(*e.core, x.view, y.view);
            pass.run();
            e.core->mutex.unlock();
            benchmark::DoNotOptimize(y.storage.data());
        }
        break;
    }
    case transformOutStage:
    {
        OverlapAddOutTukey tukey(nullptr);
        FrameReplay replay(p.tukey.in, p.tukey.in.lastFrame, tukey);
        for (auto _ : state)
            replay.source.emitFrame(hop);
        break;
    }
    case deemphasisStage:
    {
        DeemphasisFilter deemphasis(5.0f, 1000.0f);
        AudioSource source;
        AudioSink sink;
        bench::startBlockChain(source, {&deemphasis}, sink, sampleRate, hop, channels);
        std::vector<float> block(p.tukey.out.buffer.begin(), p.tukey.out.buffer.end());
        block.resize(size_t(hop) * channels);
        for (auto _ : state)
            source.process(Block{hop, channels, block.data()}, nullptr);
        source.stop(nullptr);
        break;
    }
    }
    state.counters["framesPerIteration"] = 1;
}

BENCHMARK(BM_ChainStage)
    ->ArgName("stage")
    ->DenseRange(transformInStage, deemphasisStage)
    ->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace korvat
