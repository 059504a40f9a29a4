#include <cmath>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/filters/OverlapAddInHann.h"
#include "engine/filters/OverlapAddOutTukey.h"
#include "engine/graph/Graph.h"
#include "engine/parallel/ParPool.h"
#include "support/engine/CapturingSink.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

// Spectral source -> OverlapAddOutTukey -> capturing sink, for feeding hand-made frames.
struct TukeyChain
{
    TukeyChain(int fftSize, int hop, int nch) : tukey(nullptr)
    {
        source.fs = 48000;
        source.n = hop;
        source.fftSize = fftSize;
        source.nch = nch;
        connectChain({&source, &tukey, &sink});
        source.start(nullptr);
    }

    int bins() const { return source.fftSize / 2 + 1; }
    float* re(int ch) { return source.buffer.data() + ch * bins(); }

    // Sets every channel's spectrum to dcValue at bin 0 (a constant dcValue / N in time) and
    // sends it.
    void sendConstant(float dcValue, unsigned advance)
    {
        std::fill(source.buffer.begin(), source.buffer.end(), 0.0f);
        for (int ch = 0; ch < source.nch; ++ch)
            re(ch)[0] = dcValue;
        source.emitFrame(advance);
    }

    AudioSource source;
    OverlapAddOutTukey tukey;
    test::CapturingSink sink;
};

double taperWeight(int i, int length)
{
    return 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / length);
}

TEST(OverlapAddOutTukey, OutPortTakesTheHopAsBlockLength)
{
    TukeyChain chain(1024, 192, 3);
    EXPECT_EQ(chain.sink.n, 192);
    EXPECT_EQ(chain.sink.fftSize, 0);
    EXPECT_EQ(chain.sink.nch, 3);
    EXPECT_TRUE(chain.tukey.latency().valid);
    EXPECT_EQ(chain.tukey.latency().seconds, 0.0);
}

TEST(OverlapAddOutTukey, TaperFadesOnlyThePadding)
{
    // N = 1024, B = 192: L = 640, h = 320; columns 0-319 and 704-1023 are tapered.
    const int fftSize = 1024, hop = 192, length = 640, half = 320;
    TukeyChain chain(fftSize, hop, 2);
    chain.sendConstant(static_cast<float>(fftSize), hop); // time signal 1 after the 1/N
    for (int ch = 0; ch < 2; ++ch)
    {
        const float* row = chain.tukey.output.row(ch);
        for (int k = 0; k < fftSize; ++k)
        {
            const double expected = k < half ? taperWeight(k, length)
                                    : k >= fftSize - half
                                        ? taperWeight(k - (fftSize - 2 * half), length)
                                        : 1.0;
            ASSERT_NEAR(row[k], expected, 2e-6) << "channel " << ch << " column " << k;
        }
    }
    // The first block is this frame's first B samples plus an empty accumulator.
    ASSERT_EQ(chain.sink.blockFrames, (std::vector<int64_t>{hop}));
    for (int j = 0; j < hop; ++j)
        EXPECT_NEAR(chain.sink.samples[static_cast<size_t>(j * 2 + 1)], taperWeight(j, length),
                    2e-6);
}

TEST(OverlapAddOutTukey, FrameWithoutAdvanceGivesAnEmptyBlockAndKeepsTheAccumulator)
{
    TukeyChain chain(512, 128, 2);
    chain.sendConstant(512.0f, 128);
    const std::vector<float> accumulated = chain.tukey.overlap.storage;
    chain.sendConstant(9999.0f, 0);
    EXPECT_EQ(chain.sink.blockFrames, (std::vector<int64_t>{128, 0}));
    EXPECT_EQ(chain.tukey.overlap.storage, accumulated);
}

TEST(OverlapAddOutTukey, GainAppliesFromTheNextFrameWithoutRamp)
{
    // Three runs over the same frames: gain 1 throughout, 0.5 from frame 6 on, and 0.
    const int fftSize = 512, hop = 128, frames = 14, changeAt = 6;
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
    std::vector<std::vector<float>> spectra(frames);
    for (auto& s : spectra)
    {
        s.resize(2 * 1 * (fftSize / 2 + 1));
        for (float& v : s)
            v = dist(rng);
    }
    auto runWith = [&](float initialGain, float laterGain)
    {
        TukeyChain chain(fftSize, hop, 1);
        chain.tukey.gain.store(initialGain);
        for (int f = 0; f < frames; ++f)
        {
            if (f == changeAt)
                chain.tukey.gain.store(laterGain);
            std::copy(spectra[f].begin(), spectra[f].end(), chain.source.buffer.begin());
            chain.source.emitFrame(hop);
        }
        EXPECT_EQ(chain.sink.blockFrames, std::vector<int64_t>(frames, hop));
        return chain.sink.samples;
    };
    const std::vector<float> unity = runWith(1.0f, 1.0f);
    const std::vector<float> halved = runWith(1.0f, 0.5f);
    const std::vector<float> silent = runWith(0.0f, 0.0f);
    // Blocks before the change are untouched; once every frame still in the accumulator came
    // after it (N / B frames later), each sample is exactly half (the scale is a power of two).
    for (int j = 0; j < changeAt * hop; ++j)
        ASSERT_EQ(halved[j], unity[j]) << j;
    for (int j = (changeAt + fftSize / hop) * hop; j < frames * hop; ++j)
        ASSERT_EQ(halved[j], 0.5f * unity[j]) << j;
    for (float v : silent)
        ASSERT_EQ(v, 0.0f);
}

TEST(OverlapAddOutTukey, AdvanceBeyondTheHopIsCutToTheHop)
{
    // Outside the contract: the block and the accumulator hold no more than B samples per frame.
    TukeyChain chain(512, 128, 2);
    chain.sendConstant(512.0f, 128);
    chain.sendConstant(512.0f, 500);
    chain.sendConstant(512.0f, 5000);
    EXPECT_EQ(chain.sink.blockFrames, (std::vector<int64_t>{128, 128, 128}));
}

TEST(OverlapAddOutTukey, FrameWiderThanTheFilterOnlyUsesItsOwnChannels)
{
    // A frame with more channels than the filter was started for: only the started channels are
    // transformed and written.
    TukeyChain chain(512, 128, 2);
    std::vector<float> planes(2 * 5 * 257, 0.0f);
    for (int ch = 0; ch < 5; ++ch)
        planes[static_cast<size_t>(ch * 257)] = 512.0f * (ch + 1);
    Frame wide{planes.data(), planes.data() + 5 * 257, 5, 257, 257, 1};
    chain.tukey.in.processFrame(wide, 128, nullptr);
    ASSERT_EQ(chain.sink.blockFrames, (std::vector<int64_t>{128}));
    EXPECT_EQ(chain.sink.samples.size(), 2u * 128);
    // Past the taper (h = 128) the weights are 1: channel c carries c + 1.
    EXPECT_NEAR(chain.tukey.output.row(1)[200], 2.0f, 1e-5f);
}

TEST(OverlapAddOutTukey, GainMayBeWrittenWhileFramesAreProcessed)
{
    ParPool pool(4, 0);
    AudioSource source;
    source.fs = 48000;
    source.n = 128;
    source.fftSize = 512;
    source.nch = 8;
    OverlapAddOutTukey tukey(&pool);
    test::CapturingSink sink;
    connectChain({&source, &tukey, &sink});
    source.start(nullptr);
    std::atomic<bool> done{false};
    std::thread control(
        [&]
        {
            for (int i = 0; !done.load(); ++i)
                tukey.gain.store(i % 2 == 0 ? 0.5f : 2.0f);
        });
    for (int f = 0; f < 50; ++f)
    {
        for (int ch = 0; ch < 8; ++ch)
            source.buffer[static_cast<size_t>(ch * 257)] = 512.0f;
        source.emitFrame(128);
    }
    done.store(true);
    control.join();
    // Each sample sums at most N / B = 4 overlapping frames of a constant 1 weighted by at most 1
    // and scaled by 0.5 or 2, so it lies between 0.5 times the Tukey sum and 8.
    ASSERT_EQ(sink.samples.size(), 50u * 128 * 8);
    for (size_t j = 0; j < sink.samples.size(); ++j)
        ASSERT_TRUE(std::isfinite(sink.samples[j]) && sink.samples[j] >= -1e-4f &&
                    sink.samples[j] <= 8.0f + 1e-4f)
            << j;
}

// OverlapAddInHann followed directly by OverlapAddOutTukey, on a pool of the given size.
struct RoundTrip
{
    RoundTrip(double fs, int hop, int nch, ParPool* pool) : hann(0.003f, pool), tukey(pool)
    {
        source.fs = fs;
        source.n = hop;
        source.nch = nch;
        connectChain({&source, &hann, &tukey, &sink});
        source.start(nullptr);
    }

    // Pushes the input block by block and returns the output on the host's block clock: each
    // call's output block, or a block of silence when the call produced none.
    std::vector<float> run(const std::vector<float>& input, int hop, int nch)
    {
        std::vector<float> timeline;
        std::vector<float> block(static_cast<size_t>(hop * nch));
        for (size_t start = 0; start < input.size(); start += block.size())
        {
            std::copy(input.begin() + static_cast<std::ptrdiff_t>(start),
                      input.begin() + static_cast<std::ptrdiff_t>(start + block.size()),
                      block.begin());
            const size_t before = sink.samples.size();
            source.process(Block{hop, nch, block.data()}, nullptr);
            if (sink.samples.size() == before)
                timeline.insert(timeline.end(), block.size(), 0.0f);
            else
                timeline.insert(timeline.end(),
                                sink.samples.begin() + static_cast<std::ptrdiff_t>(before),
                                sink.samples.end());
        }
        return timeline;
    }

    AudioSource source;
    OverlapAddInHann hann;
    OverlapAddOutTukey tukey;
    test::CapturingSink sink;
};

TEST(ShortTimeTransforms, InThenOutDelaysTheInputByTheReportedLatency)
{
    const struct
    {
        double fs;
        int hop, nch;
    } cases[] = {{48000, 192, 3}, {44100, 128, 2}, {96000, 384, 2}};
    ParPool single(1, 0);
    ParPool eight(8, 0);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.fs << " Hz, hop " << c.hop);
        const int blocks = 24;
        std::mt19937 rng(c.hop);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        std::vector<float> input(static_cast<size_t>(blocks * c.hop * c.nch));
        for (float& v : input)
            v = dist(rng);

        RoundTrip inline_(c.fs, c.hop, c.nch, nullptr);
        RoundTrip onOne(c.fs, c.hop, c.nch, &single);
        RoundTrip onEight(c.fs, c.hop, c.nch, &eight);
        const std::vector<float> output = inline_.run(input, c.hop, c.nch);
        EXPECT_EQ(onOne.run(input, c.hop, c.nch), output) << "pool of 1";
        EXPECT_EQ(onEight.run(input, c.hop, c.nch), output) << "pool of 8";

        const Latency latency = pathLatency(&inline_.source, &inline_.sink);
        ASSERT_TRUE(latency.valid);
        const int delay = static_cast<int>(std::lround(latency.seconds * c.fs));
        // From the first input sample on: the first frame after a start holds the first block's
        // falling half, the second frame its rising half.
        for (int s = delay; s < blocks * c.hop; ++s)
            for (int ch = 0; ch < c.nch; ++ch)
                ASSERT_NEAR(output[static_cast<size_t>(s * c.nch + ch)],
                            input[static_cast<size_t>((s - delay) * c.nch + ch)], 1e-6)
                    << "sample " << s << " channel " << ch;
    }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
