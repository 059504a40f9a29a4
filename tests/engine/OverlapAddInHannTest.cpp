#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/filters/OverlapAddInHann.h"
#include "engine/graph/Graph.h"
#include "support/engine/CapturingSink.h"
#include "support/engine/ReferenceDft.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

// Rising half of a Hann window of 2F + 2 points, from its closed form.
double risingWeight(int k, int frames)
{
    return 0.5 - 0.5 * std::cos(std::numbers::pi * (k + 1) / (frames + 1));
}

// source -> OverlapAddInHann (0.003 s padding) -> capturing sink.
struct HannChain
{
    HannChain(double fs, int n, int nch) : hann(0.003f, nullptr)
    {
        source.fs = fs;
        source.n = n;
        source.nch = nch;
        connectChain({&source, &hann, &sink});
    }

    void push(std::vector<float>& samples, int frames, int blockChannels)
    {
        source.process(Block{frames, blockChannels, samples.data()}, nullptr);
    }

    AudioSource source;
    OverlapAddInHann hann;
    test::CapturingSink sink;
};

// Checks every channel of an emitted spectrum against the double-precision DFT of the frame the
// window model predicts for it. Float rounding (window recurrence and transform) stays within a
// few parts per million of the frame's total magnitude; a misplaced or misweighted sample is
// far outside that.
void expectSpectrum(const std::vector<float>& planes, int nch, int fftSize,
                    const std::vector<std::vector<double>>& expectedFrames)
{
    const int bins = fftSize / 2 + 1;
    test::ReferenceDft dft(fftSize);
    std::vector<double> re, im;
    for (int ch = 0; ch < nch; ++ch)
    {
        const std::vector<double>& frame = expectedFrames[static_cast<size_t>(ch)];
        dft.transform(frame, re, im);
        double magnitude = 0.0;
        for (double v : frame)
            magnitude += std::fabs(v);
        const double tolerance = 4e-6 * magnitude + 1e-6;
        for (int k = 0; k < bins; ++k)
        {
            ASSERT_NEAR(planes[static_cast<size_t>(ch * bins + k)], re[static_cast<size_t>(k)],
                        tolerance)
                << "channel " << ch << " bin " << k << " (re)";
            ASSERT_NEAR(planes[static_cast<size_t>((nch + ch) * bins + k)],
                        im[static_cast<size_t>(k)], tolerance)
                << "channel " << ch << " bin " << k << " (im)";
        }
    }
}

TEST(NextPowerOfTwo, Table)
{
    const struct
    {
        int value, expected;
    } cases[] = {{0, 0},     {1, 2},      {2, 2},       {3, 4},       {4, 4},      {5, 8},
                 {389, 512}, {529, 1024}, {1024, 1024}, {1025, 2048}, {1057, 2048}};
    for (const auto& c : cases)
        EXPECT_EQ(nextPowerOfTwo(c.value), c.expected) << c.value;
}

TEST(OverlapAddInHann, SizesPaddingAndLatencyForTheChainRates)
{
    // The padding is 0.003 s rounded up; the float 0.003 lies just above 0.003, so 48 kHz and
    // 96 kHz round up past the exact products 144 and 288.
    const struct
    {
        double fs;
        int hop, padding;
    } cases[] = {{48000, 192, 145},
                 {44100, 128, 133},
                 {96000, 384, 289},
                 {48000, 256, 145},
                 {192000, 768, 577}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.fs << " Hz, hop " << c.hop);
        HannChain chain(c.fs, c.hop, 4);
        int fftSize = 1;
        while (fftSize < 2 * c.hop + c.padding)
            fftSize *= 2;
        EXPECT_EQ(chain.hann.out.fftSize, fftSize);
        EXPECT_EQ(chain.sink.fftSize, fftSize);
        EXPECT_EQ(chain.sink.n, c.hop);
        EXPECT_EQ(chain.sink.nch, 4);
        EXPECT_EQ(chain.sink.fs, c.fs);
        const int latencySamples = (fftSize - 2 * c.hop) / 2 + c.hop;
        const Latency latency = chain.hann.latency();
        EXPECT_TRUE(latency.valid);
        EXPECT_NEAR(latency.seconds * c.fs, latencySamples, 1e-9);
        const Latency path = pathLatency(&chain.source, &chain.sink);
        EXPECT_TRUE(path.valid);
        EXPECT_NEAR(path.seconds * c.fs, latencySamples, 1e-9);
    }
    EXPECT_EQ(HannChain(48000, 192, 1).sink.fftSize, 1024);
    EXPECT_EQ(HannChain(44100, 128, 1).sink.fftSize, 512);
    EXPECT_EQ(HannChain(96000, 384, 1).sink.fftSize, 2048);
}

TEST(OverlapAddInHann, LatencyIsInvalidWithoutARate)
{
    OverlapAddInHann hann(0.003f, nullptr);
    EXPECT_FALSE(hann.latency().valid);
}

TEST(OverlapAddInHann, RateChangeResizesOnlyWhileStopped)
{
    // Hop 128: 2 * 128 + 133 = 389 -> 512 at 44.1 kHz, 2 * 128 + 289 = 545 -> 1024 at 96 kHz.
    HannChain running(44100, 128, 2);
    running.source.start(nullptr);
    running.source.setFs(96000, nullptr);
    EXPECT_EQ(running.sink.fs, 96000);
    EXPECT_EQ(running.sink.fftSize, 512) << "a running transform keeps its size";
    running.source.stop(nullptr);
    // The size follows the next change that arrives while stopped.
    running.source.setN(64, nullptr);
    EXPECT_EQ(running.sink.fftSize, 512); // 2 * 64 + 289 = 417
    running.source.setN(128, nullptr);
    EXPECT_EQ(running.sink.fftSize, 1024);

    HannChain stopped(44100, 128, 2);
    stopped.source.setFs(96000, nullptr);
    EXPECT_EQ(stopped.sink.fftSize, 1024);
}

// Model of the frame the filter assembles: the previous block times its rising half-window, then
// the current block times one minus its own, from column P on; zero elsewhere.
std::vector<double> modelFrame(int fftSize, int padding, const std::vector<double>& previous,
                               const std::vector<double>& current)
{
    std::vector<double> frame(static_cast<size_t>(fftSize), 0.0);
    const int previousFrames = static_cast<int>(previous.size());
    const int frames = static_cast<int>(current.size());
    for (int i = 0; i < previousFrames; ++i)
        frame[static_cast<size_t>(padding + i)] = risingWeight(i, previousFrames) * previous[i];
    for (int i = 0; i < frames; ++i)
        frame[static_cast<size_t>(padding + previousFrames + i)] =
            (1.0 - risingWeight(i, frames)) * current[i];
    return frame;
}

TEST(OverlapAddInHann, ConstantInputGivesTheMirroredWindowInEveryFrame)
{
    const int hop = 192, nch = 2, fftSize = 1024, padding = 320;
    HannChain chain(48000, hop, nch);
    chain.source.start(nullptr);
    std::vector<float> ones(static_cast<size_t>(hop * nch), 1.0f);
    for (int b = 0; b < 3; ++b)
        chain.push(ones, hop, nch);

    ASSERT_EQ(chain.sink.spectra.size(), 3u);
    // The start counts as a silent block of the hop's length.
    EXPECT_EQ(chain.sink.advances, (std::vector<unsigned>{hop, hop, hop}));
    const std::vector<double> block(hop, 1.0);
    // First frame: the falling half of the first block after the silent one's B columns.
    const std::vector<double> first =
        modelFrame(fftSize, padding, std::vector<double>(hop, 0.0), block);
    const std::vector<double> steady = modelFrame(fftSize, padding, block, block);
    // The 2B weights are the rising half and its mirror image.
    for (int i = 0; i < hop; ++i)
        EXPECT_NEAR(steady[static_cast<size_t>(padding + hop + i)],
                    steady[static_cast<size_t>(padding + hop - 1 - i)], 1e-12);
    expectSpectrum(chain.sink.spectra[0], nch, fftSize, {first, first});
    expectSpectrum(chain.sink.spectra[1], nch, fftSize, {steady, steady});
    expectSpectrum(chain.sink.spectra[2], nch, fftSize, {steady, steady});
}

TEST(OverlapAddInHann, BlocksOfChangingLengthLeaveNoStaleSamples)
{
    // A block shorter than the one before must not leave the older block's samples in the
    // columns it no longer reaches.
    const int hop = 128, nch = 2, fftSize = 512, padding = 128;
    HannChain chain(44100, hop, nch);
    chain.source.start(nullptr);
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const int lengths[] = {128, 128, 40, 128, 1, 100};
    std::vector<std::vector<double>> previous(nch, std::vector<double>(hop, 0.0));
    int emitted = 0;
    for (int frames : lengths)
    {
        std::vector<float> block(static_cast<size_t>(frames * nch));
        for (float& v : block)
            v = dist(rng);
        chain.push(block, frames, nch);
        std::vector<std::vector<double>> current(nch), expected;
        for (int ch = 0; ch < nch; ++ch)
        {
            for (int i = 0; i < frames; ++i)
                current[ch].push_back(block[static_cast<size_t>(i * nch + ch)]);
            expected.push_back(modelFrame(fftSize, padding, previous[ch], current[ch]));
        }
        ASSERT_EQ(chain.sink.spectra.size(), static_cast<size_t>(emitted + 1));
        EXPECT_EQ(chain.sink.advances.back(), previous[0].size());
        SCOPED_TRACE(testing::Message() << "block of " << frames);
        expectSpectrum(chain.sink.spectra.back(), nch, fftSize, expected);
        previous = current;
        ++emitted;
    }
}

TEST(OverlapAddInHann, EmptyAndOversizedBlocksEmitAnEmptyAdvanceAndChangeNothing)
{
    const int hop = 128, nch = 3, fftSize = 512, padding = 128;
    HannChain chain(44100, hop, nch);
    chain.source.start(nullptr);
    std::vector<float> first(static_cast<size_t>(hop * nch), 0.5f);
    chain.push(first, hop, nch);
    // An empty block, and one longer than the window (outside the contract): neither may write
    // anywhere; both give a frame with advance 0.
    std::vector<float> none;
    chain.push(none, 0, nch);
    std::vector<float> oversized(static_cast<size_t>(5 * hop * nch), 9.0f);
    chain.push(oversized, 5 * hop, nch);
    EXPECT_EQ(chain.sink.advances, (std::vector<unsigned>{hop, 0, 0}));

    // The next block continues from the first one as if the other two never came.
    std::vector<float> second(static_cast<size_t>(hop * nch), -1.0f);
    chain.push(second, hop, nch);
    EXPECT_EQ(chain.sink.advances.back(), static_cast<unsigned>(hop));
    const std::vector<double> expected =
        modelFrame(fftSize, padding, std::vector<double>(hop, 0.5), std::vector<double>(hop, -1.0));
    expectSpectrum(chain.sink.spectra.back(), nch, fftSize, {expected, expected, expected});
}

TEST(OverlapAddInHann, ChannelsMissingFromABlockAreSilent)
{
    // A block narrower than the port (two of its three channels) is read with its own stride.
    const int hop = 128, nch = 3, fftSize = 512, padding = 128;
    HannChain chain(44100, hop, nch);
    chain.source.start(nullptr);
    std::vector<float> narrow(static_cast<size_t>(hop * 2));
    for (int i = 0; i < hop; ++i)
    {
        narrow[static_cast<size_t>(2 * i)] = 1.0f;
        narrow[static_cast<size_t>(2 * i + 1)] = -2.0f;
    }
    chain.push(narrow, hop, 2);
    const std::vector<double> silent(static_cast<size_t>(fftSize), 0.0);
    const std::vector<double> before(hop, 0.0); // the silent block a start stands for
    expectSpectrum(chain.sink.spectra.back(), nch, fftSize,
                   {modelFrame(fftSize, padding, before, std::vector<double>(hop, 1.0)),
                    modelFrame(fftSize, padding, before, std::vector<double>(hop, -2.0)), silent});
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
