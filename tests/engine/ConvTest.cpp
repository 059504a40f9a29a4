/*
 * Tests the convolution filters Conv, ConvH and Interp and their helpers chooseFftSize and
 * responseFromImpulses against references computed here in double precision. ConvChain wires a
 * source, the filter under test and a capturing sink, then feeds blocks of changing lengths. The
 * captured output is compared sample by sample with a direct convolution of the zero-stuffed
 * input. Further tests cover port formats and the rules linking the in and out ports, the reported
 * latency, and replacing the response while data flows, both between blocks and from another
 * thread.
 */
#include <algorithm>
#include <cmath>
#include <numbers>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/filters/Conv.h"
#include "engine/filters/Resample.h"
#include "engine/graph/Graph.h"
#include "support/engine/CapturingSink.h"
#include "support/engine/RandomSignals.h"
#include "support/engine/ReferenceDft.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

// Time-domain source -> filter -> capturing sink; blocks are pushed by hand.
struct ConvChain
{
    // The source's rate, block length and channel count are set before connectChain, so the filter
    // and the sink derive their formats from them when the chain is linked and started.
    ConvChain(ConvH& filter, double fs, int hop, int nchIn, int nchOut) : conv(filter)
    {
        source.fs = fs;
        source.n = hop;
        source.nch = nchIn;
        sink.nch = nchOut;
        connectChain({&source, &conv, &sink});
        source.start(nullptr);
    }

    // Pushes the interleaved input (frames x source.nch) in blocks of the given lengths, in
    // turn, until the input is used up (the last block may be shorter).
    void push(const std::vector<float>& input, const std::vector<int64_t>& lengths)
    {
        const int64_t nch = source.nch;
        const int64_t total = static_cast<int64_t>(input.size()) / nch;
        std::vector<float> copy;
        size_t i = 0;
        for (int64_t pos = 0; pos < total; ++i)
        {
            // Lengths are used cyclically; a zero entry sends an empty block and moves on to the
            // next length, and the last block is cut to the frames that remain.
            const int64_t frames = std::min(lengths[i % lengths.size()], total - pos);
            // The input is const, so each block's frames are copied into a scratch vector whose
            // non-const pointer is what Block takes.
            copy.assign(input.begin() + pos * nch, input.begin() + (pos + frames) * nch);
            source.process(Block{frames, nch, copy.data()}, nullptr);
            pos += frames;
        }
    }

    AudioSource source;
    ConvH& conv;
    test::CapturingSink sink;
};

// Direct convolution in double: output channel o at the out rate is
// factor * sum_i sum_t h[t][o][i] u_i[m - t], u_i being input channel i with factor - 1 zeros
// after every sample. With one response (outputs = inputs = 1 in h) it applies to every channel.
std::vector<double> directConvolution(const std::vector<float>& input, int nchIn,
                                      const ArrayView<3>& h, int factor, int nchOut)
{
    // Three layouts of h: taps x 1 x 1 is one response for every channel, taps x outputs x 1 is
    // one response per channel, and anything else is a full outputs x inputs matrix.
    const int64_t frames = static_cast<int64_t>(input.size()) / nchIn;
    const int64_t taps = h.extents[0];
    const bool shared = h.extents[1] == 1 && h.extents[2] == 1;
    const bool diagonal = !shared && h.extents[2] == 1;
    std::vector<double> y(static_cast<size_t>(frames * factor * nchOut), 0.0);
    for (int64_t m = 0; m < frames * factor; ++m)
        for (int o = 0; o < nchOut; ++o)
        {
            double sum = 0.0;
            for (int64_t t = 0; t < taps && t <= m; ++t)
            {
                // Only positions where m - t is a multiple of factor hold a real input sample; the
                // rest are the stuffed zeros. With factor 2 and m = 5, t = 2 is skipped (3 is odd)
                // and t = 1 reads input frame 2.
                if ((m - t) % factor != 0)
                    continue;
                const int64_t n = (m - t) / factor;
                if (shared || diagonal)
                    sum += static_cast<double>(shared ? h(t, 0, 0) : h(t, o, 0)) *
                           input[static_cast<size_t>(n * nchIn + o)];
                else
                    for (int i = 0; i < nchIn; ++i)
                        sum += static_cast<double>(h(t, o, i)) *
                               input[static_cast<size_t>(n * nchIn + i)];
            }
            // The sum is multiplied by factor, matching the factor / n scale that
            // responseFromImpulses builds into the filter's spectra.
            y[static_cast<size_t>(m * nchOut + o)] = factor * sum;
        }
    return y;
}

// Largest magnitude in the values, 0 for an empty vector; used to size the tolerance.
double maxAbs(const std::vector<double>& values)
{
    double m = 0.0;
    for (double v : values)
        m = std::max(m, std::abs(v));
    return m;
}

// With 64 taps the cost log2(n) * n / (n - 63) is about 10.61 at 256, 10.26 at 512 and 10.66 at
// 1024, so 512 wins once a block allows it. Block 193 needs at most 193 + 63 = 256 points, so 256
// is the largest candidate; block 194 needs 257 and gets 512.
TEST(ChooseFftSize, CheapestTransformPerOutputFrame)
{
    struct Case
    {
        int block, taps, expected;
    };
    // One tap gives cost 1 at n = 2 and 2 at n = 4, so {100, 1} picks 2; a single frame with 64
    // taps leaves only 64 as a candidate.
    const Case cases[] = {{960, 64, 512}, {128, 64, 256}, {64, 64, 128}, {1, 64, 64},
                          {194, 64, 512}, {193, 64, 256}, {100, 1, 2},   {3000, 200, 2048}};
    for (const Case& c : cases)
        EXPECT_EQ(chooseFftSize(c.block, c.taps), c.expected) << c.block << ", " << c.taps;
    for (int block = 194; block <= 20000; ++block)
        ASSERT_EQ(chooseFftSize(block, 64), 512) << block;
}

TEST(ChooseFftSize, AgreesWithADoublePrecisionSearch)
{
    for (int taps : {7, 33, 64, 100, 257})
        for (int block = 1; block <= 5000; block += 37)
        {
            auto power = [](int v) {
                int p = 2;
                while (p < v)
                    p *= 2;
                return p;
            };
            int best = 0;
            double bestCost = 1e300;
            // Candidates run from the smallest power of two that holds the taps up to the smallest
            // that holds a whole block's linear convolution, block + taps - 1 points.
            for (int n = power(taps); n <= power(block + taps - 1); n *= 2)
            {
                const double cost = std::log2(n) * n / (n - taps + 1);
                // A larger size must be cheaper by a relative 1e-6, so near ties settle on the
                // smaller transform.
                if (cost < bestCost * (1 - 1e-6))
                {
                    bestCost = cost;
                    best = n;
                }
            }
            ASSERT_EQ(chooseFftSize(block, taps), best) << block << ", " << taps;
        }
}

// The spectra are laid out a x b x (n / 2 + 1), bin k of pair (i, j) at (i * b + j) * (n / 2 + 1)
// + k, each equal to factor / n times the DFT of the impulse zero-padded to n points.
TEST(ResponseFromImpulses, ScaledSpectraOfTheZeroPaddedImpulses)
{
    struct Case
    {
        int n, taps, a, b, factor;
    };
    // The last case has more taps than the transform holds: the extra taps are dropped.
    const Case cases[] = {{32, 10, 1, 1, 1}, {64, 20, 2, 3, 2}, {32, 40, 1, 2, 4}};
    for (const Case& c : cases)
    {
        ArrayBuffer<3> impulses(c.taps, c.a, c.b);
        const std::vector<float> values = test::randomFloats(impulses.storage.size(), 9);
        std::copy(values.begin(), values.end(), impulses.storage.begin());
        const SplitBuffer<3> spectra = responseFromImpulses(c.n, impulses.view, c.factor);
        ASSERT_EQ(spectra.view.extents[0], c.a);
        ASSERT_EQ(spectra.view.extents[1], c.b);
        ASSERT_EQ(spectra.view.extents[2], c.n / 2 + 1);
        test::ReferenceDft dft(c.n);
        for (int i = 0; i < c.a; ++i)
            for (int j = 0; j < c.b; ++j)
            {
                std::vector<double> x(static_cast<size_t>(c.n), 0.0), re, im;
                // Taps past n are left out of the reference, matching the filter, which drops
                // them.
                for (int t = 0; t < std::min(c.taps, c.n); ++t)
                    x[static_cast<size_t>(t)] = impulses.view(t, i, j);
                dft.transform(x, re, im);
                for (int k = 0; k <= c.n / 2; ++k)
                {
                    const int64_t at = (i * c.b + j) * (c.n / 2 + 1) + k;
                    const double scale = static_cast<double>(c.factor) / c.n;
                    ASSERT_NEAR(spectra.view.re[at], scale * re[static_cast<size_t>(k)], 1e-5);
                    ASSERT_NEAR(spectra.view.im[at], scale * im[static_cast<size_t>(k)], 1e-5);
                }
            }
    }
    // A transform size of 0 with an empty view gives a response with no storage.
    EXPECT_TRUE(responseFromImpulses(0, ArrayView<3>{}, 1).storage.empty());
}

struct ShapeCase
{
    const char* name;
    int mode; // 1 one response, 2 one per channel, 3 matrix
    int nchIn, nchOut, taps, factor, hop;
};

class ConvAgainstDirect : public testing::TestWithParam<ShapeCase>
{
};

TEST_P(ConvAgainstDirect, BlocksOfVaryingLengthGiveTheLinearConvolution)
{
    const ShapeCase c = GetParam();
    // Mode 1 builds h as taps x 1 x 1, mode 2 as taps x nchOut x 1 and mode 3 as taps x nchOut x
    // nchIn, the three layouts directConvolution recognises.
    const int extentOut = c.mode == 1 ? 1 : c.nchOut;
    const int extentIn = c.mode == 3 ? c.nchIn : 1;
    ArrayBuffer<3> h(c.taps, extentOut, extentIn);
    const std::vector<float> taps = test::randomFloats(h.storage.size(), 4, 0.25f);
    std::copy(taps.begin(), taps.end(), h.storage.begin());

    std::unique_ptr<Conv> conv;
    // The same storage is handed to Conv as a 1-, 2- or 3-dimensional view according to the mode.
    if (c.mode == 1)
        conv = std::make_unique<Conv>(ArrayView<1>{{c.taps}, h.storage.data()}, c.factor);
    else if (c.mode == 2)
        conv = std::make_unique<Conv>(ArrayView<2>{{c.taps, c.nchOut}, h.storage.data()},
                                      c.factor);
    else
        conv = std::make_unique<Conv>(h.view, c.factor);
    ConvChain chain(*conv, 48000.0, c.hop, c.nchIn, c.nchOut);
    ASSERT_EQ(chain.sink.nch, c.nchOut);
    // The out port's block length is the in port's hop raised by the upsampling factor.
    ASSERT_EQ(chain.sink.n, c.hop * c.factor);
    // Input frames per transform segment: the fftSize - taps + 1 output frames one segment yields,
    // divided by the factor.
    const int segment = (conv->fftSize() - c.taps + 1) / c.factor;
    ASSERT_LT(segment, c.hop) << "some blocks must span several segments";

    // Full blocks, empty blocks, single frames, blocks of exactly one segment and just over, and
    // blocks longer than the port's n.
    const std::vector<int64_t> lengths = {c.hop,       0, 1, segment, segment + 1, 3 * c.hop + 7,
                                          c.hop - 1, 17, 2 * segment + 3};
    // The frame count is not a multiple of the hop, so the stream ends in a partial block.
    const int64_t frames = 6 * c.hop + 123;
    const std::vector<float> input =
        test::randomFloats(static_cast<size_t>(frames * c.nchIn), 21);
    chain.push(input, lengths);

    const std::vector<double> expected = directConvolution(input, c.nchIn, h.view, c.factor,
                                                           c.nchOut);
    // The output holds exactly frames x factor x nchOut samples, all comparable with the direct
    // convolution from sample 0; nothing is trimmed or held back.
    ASSERT_EQ(chain.sink.samples.size(), expected.size());
    // Even input blocks of 3 * hop + 7 frames must come out split into blocks no longer than the
    // out port's n.
    for (int64_t blockFrames : chain.sink.blockFrames)
        ASSERT_LE(blockFrames, int64_t{c.hop} * c.factor) << "a block longer than the port's n";
    // The error bound grows with the number of products per output sample and with the output's
    // largest magnitude.
    const double tolerance = 2e-6 * c.taps * (c.mode == 3 ? c.nchIn : 1) * c.factor +
                             1e-5 * maxAbs(expected);
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_NEAR(chain.sink.samples[i], expected[i], tolerance) << "sample " << i;
}

// Each instance is named by the case's name field.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ConvAgainstDirect,
    testing::Values(ShapeCase{"OneResponse", 1, 2, 2, 64, 1, 960},
                    ShapeCase{"OneResponseUpsampled", 1, 2, 2, 64, 2, 480},
                    ShapeCase{"PerChannel", 2, 3, 3, 40, 1, 700},
                    ShapeCase{"PerChannelUpsampled", 2, 3, 3, 40, 4, 300},
                    ShapeCase{"Matrix", 3, 2, 3, 33, 1, 600},
                    ShapeCase{"MatrixUpsampled", 3, 3, 2, 50, 2, 400}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

// The resampler's upsampler: windowedSinc(64, 2) with factor 2.
struct InterpChain
{
    // taps is declared before interp and chain, so it is built first and interp's view points at
    // storage that already holds the windowed sinc.
    explicit InterpChain(int hop, int nch = 1, double fs = 48000.0)
        : taps(windowedSinc(64, 2)), interp(taps.view, 2), chain(interp, fs, hop, nch, nch)
    {
    }

    ArrayBuffer<1> taps;
    Interp interp;
    ConvChain chain;
};

TEST(Interp, FormatsAndSegmentationAt48kHz)
{
    // 480 frames at 48 kHz in become 960 frames at 96 kHz out, one output block per input block.
    InterpChain c(480);
    EXPECT_DOUBLE_EQ(c.chain.sink.fs, 96000.0);
    EXPECT_EQ(c.chain.sink.n, 960);
    EXPECT_EQ(c.interp.fftSize(), 512);
    std::vector<float> block(480, 0.5f);
    c.chain.source.process(Block{480, 1, block.data()}, nullptr);
    ASSERT_EQ(c.chain.sink.blockFrames, (std::vector<int64_t>{960}));

    // From the out side: an odd frame count is brought to a multiple of the factor.
    c.chain.sink.setN(391, nullptr);
    // A sink request for 391 frames is floored to 390, the nearest multiple of the factor 2, and
    // the source is set to 390 / 2 = 195.
    EXPECT_EQ(c.chain.source.n, 195);
    EXPECT_EQ(c.chain.sink.n, 390);
    // A rate set on the out side reaches the in side divided by the factor: 88200 / 2 = 44100.
    c.chain.sink.setFs(88200.0, nullptr);
    EXPECT_DOUBLE_EQ(c.chain.source.fs, 44100.0);
}

TEST(Interp, MatchesZeroStuffingAndADoublePrecisionFir)
{
    InterpChain c(480, 2);
    const int64_t frames = 5000;
    const std::vector<float> input = test::randomFloats(static_cast<size_t>(frames * 2), 8);
    // The lengths include an empty block, a single frame, and the odd pair 224 and 225 around half
    // the hop.
    c.chain.push(input, {480, 224, 225, 1, 0, 479, 100});
    const std::vector<double> expected =
        directConvolution(input, 2, ArrayView<3>{{64, 1, 1}, c.taps.storage.data()}, 2, 2);
    ASSERT_EQ(c.chain.sink.samples.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_NEAR(c.chain.sink.samples[i], expected[i], 2e-5) << "sample " << i;
}

TEST(Interp, ConstantPassesAsOne)
{
    InterpChain c(480);
    std::vector<float> ones(480, 1.0f);
    // Four blocks of 480 ones give 3840 output frames, all but the first 63 with the full response
    // over constant input.
    for (int i = 0; i < 4; ++i)
        c.chain.source.process(Block{480, 1, ones.data()}, nullptr);
    // The first 63 output frames hold the response's rise.
    for (size_t i = 63; i < c.chain.sink.samples.size(); ++i)
        ASSERT_NEAR(c.chain.sink.samples[i], 1.0f, 2e-6) << i;
}

TEST(Interp, SineIsDelayedByTheReportedLatency)
{
    // A symmetric response delays every frequency by (taps - 1) / 2 samples at the out rate:
    // 31.5 samples at 96 kHz, 15.75 input sample periods.
    const double fs = 48000.0;
    InterpChain c(480, 1, fs);
    const Latency latency = c.interp.latency();
    ASSERT_TRUE(latency.valid);
    EXPECT_NEAR(latency.seconds * fs, 15.75, 1e-6);

    const double frequency = 997.0;
    const int64_t frames = 4800;
    std::vector<float> input(static_cast<size_t>(frames));
    for (int64_t n = 0; n < frames; ++n)
        input[static_cast<size_t>(n)] =
            static_cast<float>(std::sin(2 * std::numbers::pi * frequency * n / fs));
    c.chain.push(input, {480});
    // Passband ripple of the 64-tap window bounds the amplitude error.
    for (int64_t m = 64; m < 2 * frames; ++m)
    {
        const double t = m / (2 * fs) - latency.seconds;
        ASSERT_NEAR(c.chain.sink.samples[static_cast<size_t>(m)],
                    std::sin(2 * std::numbers::pi * frequency * t), 2e-3)
            << m;
    }
}

TEST(Conv, LatencyIsTheEnergyCentreAtTheOutRate)
{
    // A single tap at index 10 puts the energy centre at 10 samples, 10 / 1000 = 0.01 s at 1 kHz.
    std::vector<float> tap(11, 0.0f);
    tap[10] = 0.7f;
    Conv single(ArrayView<1>{{11}, tap.data()}, 1);
    single.in.fs = 1000.0;
    EXPECT_TRUE(single.latency().valid);
    EXPECT_NEAR(single.latency().seconds, 0.01, 1e-9);

    // At factor 2 the tap positions count samples at twice the input rate.
    Conv doubled(ArrayView<1>{{11}, tap.data()}, 2);
    doubled.in.fs = 1000.0;
    // With factor 2 the same index counts samples at 2000 Hz: 10 / 2000 = 0.005 s.
    EXPECT_NEAR(doubled.latency().seconds, 0.005, 1e-9);

    // The in port's rate is never set, so no latency in seconds can be given.
    Conv unknownRate(ArrayView<1>{{11}, tap.data()}, 1);
    EXPECT_FALSE(unknownRate.latency().valid);
}

TEST(Conv, ImpulseReproducesTheResponseAcrossBlocks)
{
    const int taps = 64;
    const std::vector<float> h = test::randomFloats(taps, 12);
    Conv conv(ArrayView<1>{{taps}, const_cast<float*>(h.data())}, 1);
    // A hop of 16 frames against 64 taps makes the response run across four blocks; past tap 63
    // the output must be zero.
    ConvChain chain(conv, 48000.0, 16, 1, 1);
    std::vector<float> input(100, 0.0f);
    input[0] = 1.0f;
    chain.push(input, {16});
    ASSERT_EQ(chain.sink.samples.size(), input.size());
    for (int t = 0; t < 100; ++t)
        ASSERT_NEAR(chain.sink.samples[static_cast<size_t>(t)], t < taps ? h[t] : 0.0f, 1e-6) << t;
}

TEST(ConvH, WithoutAResponseEmitsSilenceOfTheRaisedLength)
{
    // ConvH built from a tap count and factor alone: 300 input frames give 600 output frames and
    // 120 give 240, all zero.
    ConvH conv(64, 2);
    ConvChain chain(conv, 48000.0, 300, 2, 2);
    std::vector<float> block(2 * 300, 1.0f);
    chain.source.process(Block{300, 2, block.data()}, nullptr);
    chain.source.process(Block{120, 2, block.data()}, nullptr);
    ASSERT_EQ(chain.sink.blockFrames, (std::vector<int64_t>{600, 240}));
    for (float v : chain.sink.samples)
        ASSERT_EQ(v, 0.0f);
}

TEST(ConvH, SegmentThatHoldsNoInputFrameIsRefusedAtStart)
{
    // 64 taps, factor 2, one output frame per block: the transform of 64 points leaves
    // (64 - 64 + 1) / 2 = 0 input frames per segment.
    ConvH conv(64, 2);
    conv.in.nch = 1;
    conv.out.nch = 1;
    conv.out.n = 1;
    // Starting throws, and the transform size stays 0 since no segmentation was set up.
    EXPECT_THROW(conv.start(&conv.in), std::runtime_error);
    EXPECT_EQ(conv.fftSize(), 0);
    // A factor of 0 is refused when the filter is built.
    EXPECT_THROW(ConvH(64, 0), std::invalid_argument);
}

TEST(ConvH, ResponseReplacedWhileRunningKeepsTheRunningSegmentation)
{
    // The new response claims far more taps than the running segmentation holds; processing must
    // go on with the running segmentation (no endless loop, no write past the carried tail), and
    // input from the replacement on is filtered by the new response.
    const int taps = 64, hop = 960;
    const std::vector<float> first = test::randomFloats(taps, 30, 0.25f);
    const std::vector<float> second = test::randomFloats(taps, 31, 0.25f);
    Conv conv(ArrayView<1>{{taps}, const_cast<float*>(first.data())}, 1);
    ConvChain chain(conv, 48000.0, hop, 1, 1);
    const std::vector<float> input = test::randomFloats(3 * hop, 32);

    std::vector<float> block(input.begin(), input.begin() + hop);
    chain.source.process(Block{hop, 1, block.data()}, nullptr);
    // The replacement spectrum is built at the filter's current transform size.
    const SplitBuffer<3> replacement = responseFromImpulses(
        conv.fftSize(), ArrayView<3>{{taps, 1, 1}, const_cast<float*>(second.data())}, 1);
    // A one-dimensional view over the single response's bins: n / 2 + 1 of them, stride 1.
    const SplitView<1> bins{replacement.view.re, replacement.view.im,
                            {replacement.view.extents[2]}, {1}};
    // The length passed to setResponse is kept in conv.length even though it exceeds what the
    // running segmentation can hold.
    conv.setResponse(bins, 600);
    EXPECT_EQ(conv.length, 600);
    for (int b = 1; b < 3; ++b)
    {
        block.assign(input.begin() + b * hop, input.begin() + (b + 1) * hop);
        chain.source.process(Block{hop, 1, block.data()}, nullptr);
    }
    ASSERT_EQ(chain.sink.samples.size(), input.size());
    for (int m = 0; m < 3 * hop; ++m)
    {
        double expected = 0.0;
        for (int t = 0; t < taps && t <= m; ++t)
            expected += double((m - t < hop ? first : second)[t]) * input[m - t];
        ASSERT_NEAR(chain.sink.samples[m], expected, 2e-5) << m;
    }
}

TEST(Conv, ResponseReplacedFromAnotherThreadAppliesToWholeBlocks)
{
    // A 64-tap response with its only tap at 0, of height 1 or 2: each output block must be its
    // input times one of the two, never a mixture.
    std::vector<float> unit(64, 0.0f), doubled(64, 0.0f);
    unit[0] = 1.0f;
    doubled[0] = 2.0f;
    Conv conv(ArrayView<1>{{64}, unit.data()}, 1);
    ConvChain chain(conv, 48000.0, 256, 2, 2);
    std::atomic<bool> done{false};
    std::thread replacer([&] {
        // The replacer alternates the two responses as fast as it can until the main thread sets
        // done.
        for (int i = 0; !done.load(); ++i)
            conv.setImpulseResponse(ArrayView<1>{{64}, (i % 2 ? unit : doubled).data()});
    });
    std::vector<float> ones(2 * 256, 1.0f), block;
    for (int b = 0; b < 200; ++b)
    {
        block = ones;
        chain.source.process(Block{256, 2, block.data()}, nullptr);
    }
    done = true;
    replacer.join();
    ASSERT_EQ(chain.sink.samples.size(), 200u * 256 * 2);
    for (size_t b = 0; b < 200; ++b)
    {
        // Each block holds 256 frames x 2 channels = 512 samples; the first sample fixes the level
        // the rest of the block must keep.
        const float level = chain.sink.samples[b * 512];
        ASSERT_TRUE(std::abs(level - 1.0f) < 1e-5f || std::abs(level - 2.0f) < 1e-5f) << level;
        for (size_t i = 0; i < 512; ++i)
            ASSERT_NEAR(chain.sink.samples[b * 512 + i], level, 1e-5f) << "block " << b;
    }
}

TEST(Conv, ChannelCountsFollowTheShape)
{
    const std::vector<float> taps(16 * 3 * 2, 0.1f);
    // One response: the out port follows the in port.
    Conv shared(ArrayView<1>{{16}, const_cast<float*>(taps.data())}, 1);
    // setNch returns true when the new count is accepted; with one shared response the out port
    // takes the same count.
    EXPECT_TRUE(shared.in.setNch(5, nullptr));
    EXPECT_EQ(shared.out.nch, 5);

    // One per channel: fixed at 3 on both ports; another count is refused and set back.
    Conv perChannel(ArrayView<2>{{16, 3}, const_cast<float*>(taps.data())}, 1);
    EXPECT_EQ(perChannel.in.nch, 3);
    EXPECT_EQ(perChannel.out.nch, 3);
    EXPECT_FALSE(perChannel.in.setNch(4, nullptr));
    EXPECT_EQ(perChannel.in.nch, 3);

    // Matrix 3 outputs x 2 inputs.
    Conv matrix(ArrayView<3>{{16, 3, 2}, const_cast<float*>(taps.data())}, 1);
    EXPECT_EQ(matrix.in.nch, 2);
    EXPECT_EQ(matrix.out.nch, 3);
    EXPECT_FALSE(matrix.out.setNch(2, nullptr));
    EXPECT_EQ(matrix.out.nch, 3);
    // Setting the count the matrix already fixes is accepted.
    EXPECT_TRUE(matrix.in.setNch(2, nullptr));
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
