#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/Fft.h"
#include "engine/filters/Oversample.h"
#include "engine/graph/Graph.h"
#include "support/CaseName.h"
#include "support/engine/CapturingSink.h"
#include "support/engine/RandomSignals.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

// Spectral source -> Oversample -> capturing sink.
struct OversampleChain
{
    OversampleChain(double fs, int fftSize, int hop, int nch, int factor)
    {
        source.fs = fs;
        source.fftSize = fftSize;
        source.n = hop;
        source.nch = nch;
        EXPECT_TRUE(oversample.setFactor(factor));
        connectChain({&source, &oversample, &sink});
    }

    int bins() const { return source.fftSize / 2 + 1; }

    // Fills both planes of the source with random values (imaginary parts of DC and Nyquist
    // included, which must be copied as they are) and sends them.
    std::vector<float> sendRandom(unsigned advance, unsigned seed)
    {
        const std::vector<float> values = test::randomFloats(source.buffer.size(), seed);
        std::copy(values.begin(), values.end(), source.buffer.begin());
        source.emitFrame(advance);
        return values;
    }

    AudioSource source;
    Oversample oversample;
    test::CapturingSink sink;
};

// Checks that the last captured spectrum holds sent (channel-major, inBins per channel, real
// plane then imaginary plane) in its low bins and zeros above.
// The low bins carry what was sent times the factor (exact: a power of two), the
// others zero.
void expectLowBinsCarry(const test::CapturingSink& sink, const std::vector<float>& sent, int nch,
                        int inBins, int outBins, int factor)
{
    ASSERT_FALSE(sink.spectra.empty());
    const std::vector<float>& got = sink.spectra.back();
    ASSERT_EQ(got.size(), static_cast<size_t>(2 * nch * outBins));
    for (int plane = 0; plane < 2; ++plane)
        for (int c = 0; c < nch; ++c)
            for (int k = 0; k < outBins; ++k)
            {
                const float value = got[static_cast<size_t>((plane * nch + c) * outBins + k)];
                const float expected =
                    k < inBins ? sent[static_cast<size_t>((plane * nch + c) * inBins + k)] *
                                     static_cast<float>(factor)
                               : 0.0f;
                ASSERT_EQ(value, expected) << "plane " << plane << " channel " << c << " bin " << k;
            }
}

struct FormatCase
{
    int factor;
    double fs;
    int fftSize;
    int hop;
};

class OversampleFormat : public testing::TestWithParam<FormatCase>
{
};

TEST_P(OversampleFormat, OutPortCarriesFactorTimesTheInFormat)
{
    const FormatCase c = GetParam();
    OversampleChain chain(c.fs, c.fftSize, c.hop, 3, c.factor);
    EXPECT_DOUBLE_EQ(chain.sink.fs, c.fs * c.factor);
    EXPECT_EQ(chain.sink.fftSize, c.fftSize * c.factor);
    EXPECT_EQ(chain.sink.n, c.hop * c.factor);
    EXPECT_EQ(chain.sink.nch, 3);
    EXPECT_TRUE(chain.oversample.latency().valid);
    EXPECT_EQ(chain.oversample.latency().seconds, 0.0);
}

TEST_P(OversampleFormat, FramesLandInTheLowBinsWithTheAdvanceScaled)
{
    const FormatCase c = GetParam();
    const int nch = 3;
    OversampleChain chain(c.fs, c.fftSize, c.hop, nch, c.factor);
    chain.source.start(nullptr);
    const int outBins = c.fftSize * c.factor / 2 + 1;
    for (unsigned i = 0; i < 3; ++i)
    {
        const unsigned advance = i == 0 ? 0u : static_cast<unsigned>(c.hop);
        const std::vector<float> sent = chain.sendRandom(advance, 17 + i);
        expectLowBinsCarry(chain.sink, sent, nch, chain.bins(), outBins, c.factor);
        EXPECT_EQ(chain.sink.advances.back(), advance * static_cast<unsigned>(c.factor));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Factors, OversampleFormat,
    testing::Values(FormatCase{1, 48000.0, 1024, 192}, FormatCase{2, 44100.0, 512, 128},
                    FormatCase{2, 48000.0, 1024, 192}, FormatCase{3, 32000.0, 256, 64},
                    FormatCase{4, 22050.0, 128, 32}),
    [](const auto& info)
    {
        return test::caseName("factor", info.param.factor, "fs", info.param.fs, "fft",
                              info.param.fftSize, "hop", info.param.hop);
    });

TEST(Oversample, FormatFromTheOutSideIsDividedWithTruncation)
{
    Oversample oversample;
    ASSERT_TRUE(oversample.setFactor(2));
    AudioSink upstream;
    connect(&upstream, &oversample);
    struct OutCase
    {
        double fs;
        int fftSize, hop;
        double inFs;
        int inFftSize, inHop;
    };
    const OutCase cases[] = {{96000.0, 2048, 384, 48000.0, 1024, 192},
                             {88200.0, 1025, 257, 44100.0, 512, 128},
                             {44101.0, 3, 1, 22050.5, 1, 0}};
    for (const OutCase& c : cases)
    {
        oversample.out.setFs(c.fs, nullptr);
        oversample.out.setFftSize(c.fftSize, c.hop, nullptr);
        EXPECT_DOUBLE_EQ(upstream.fs, c.inFs);
        EXPECT_EQ(upstream.fftSize, c.inFftSize);
        EXPECT_EQ(upstream.n, c.inHop);
    }
}

TEST(Oversample, FactorBelowOneIsRefused)
{
    OversampleChain chain(48000.0, 512, 128, 2, 2);
    for (int bad : {0, -1, -2})
    {
        EXPECT_FALSE(chain.oversample.setFactor(bad));
        EXPECT_EQ(chain.oversample.getFactor(), 2);
        EXPECT_EQ(chain.sink.fftSize, 1024);
        EXPECT_EQ(chain.sink.n, 256);
        EXPECT_DOUBLE_EQ(chain.sink.fs, 96000.0);
    }
    chain.source.start(nullptr);
    chain.sendRandom(128, 3);
    EXPECT_EQ(chain.sink.advances.back(), 256u);
}

TEST(Oversample, SetFactorResendsRateAndSizeButNotTheHopAlone)
{
    OversampleChain chain(48000.0, 1024, 192, 2, 1);
    EXPECT_EQ(chain.sink.fftSize, 1024);
    ASSERT_TRUE(chain.oversample.setFactor(2));
    EXPECT_DOUBLE_EQ(chain.sink.fs, 96000.0);
    EXPECT_EQ(chain.sink.fftSize, 2048);
    EXPECT_EQ(chain.sink.n, 384);
    ASSERT_TRUE(chain.oversample.setFactor(1));
    EXPECT_DOUBLE_EQ(chain.sink.fs, 48000.0);
    EXPECT_EQ(chain.sink.fftSize, 1024);
    EXPECT_EQ(chain.sink.n, 192);
}

TEST(Oversample, FrameFromTheOutSideIsEmittedFromTheOutPort)
{
    OversampleChain chain(48000.0, 512, 128, 2, 2);
    chain.source.start(nullptr);
    std::vector<float> planes = test::randomFloats(static_cast<size_t>(2 * 2 * 257), 5);
    Frame frame{planes.data(), planes.data() + 2 * 257, 2, 257, 257, 1};
    chain.oversample.processFrame(frame, 100, &chain.oversample.out);
    ASSERT_EQ(chain.sink.spectra.size(), 1u);
    EXPECT_EQ(chain.sink.advances.back(), 200u);
    expectLowBinsCarry(chain.sink, planes, 2, 257, 513, 2);
}

TEST(Oversample, UpperBinsAreZeroAfterTheBufferIsRefitted)
{
    // Factor 1 at in size 2048 fills all 1025 bins of a 2048-point out spectrum. Switching to
    // factor 2 at in size 1024 keeps the out size, so the out buffer need not change size; the
    // bins above 512 must still be zero afterwards.
    const int nch = 2;
    OversampleChain chain(48000.0, 2048, 512, nch, 1);
    chain.source.start(nullptr);
    chain.sendRandom(512, 1);
    ASSERT_EQ(chain.sink.fftSize, 2048);

    ASSERT_TRUE(chain.oversample.setFactor(2));
    chain.source.setFftSize(1024, 256, nullptr);
    ASSERT_EQ(chain.sink.fftSize, 2048);
    chain.source.buffer.assign(static_cast<size_t>(2 * nch * 513), 0.0f);
    const std::vector<float> sent = chain.sendRandom(256, 2);
    expectLowBinsCarry(chain.sink, sent, nch, 513, 1025, 2);
    EXPECT_EQ(chain.sink.advances.back(), 512u);

    // A change of channel count while running: more channels out, all upper bins still zero.
    chain.source.setNch(3, nullptr);
    chain.source.buffer.assign(static_cast<size_t>(2 * 3 * 513), 0.0f);
    const std::vector<float> wider = chain.sendRandom(256, 3);
    expectLowBinsCarry(chain.sink, wider, 3, 513, 1025, 2);
}

TEST(Oversample, InverseTransformGivesTheSameSignalAtTheHigherRate)
{
    // x(t) band-limited below the in Nyquist frequency. The output transform scales its
    // inverse by 1/N of its own, longer size: the wider spectrum's inverse scaled so, sampled
    // at even points, must give back x itself, as the original spectrum's inverse scaled by
    // 1/N of the original size does.
    const int size = 256, nch = 1, factor = 2;
    OversampleChain chain(48000.0, size, 64, nch, factor);
    chain.source.start(nullptr);
    std::vector<float> signal(size);
    for (int t = 0; t < size; ++t)
        signal[t] = static_cast<float>(std::cos(2 * M_PI * 5 * t / size) +
                                       0.5 * std::sin(2 * M_PI * 37 * t / size + 0.3));
    Fft small(size, 1), large(size * factor, 1);
    float* re = chain.source.buffer.data();
    float* im = re + size / 2 + 1;
    small.forwardRow(0, signal.data(), re, im);
    chain.source.emitFrame(64);

    const std::vector<float>& spectrum = chain.sink.spectra.back();
    const int outBins = size * factor / 2 + 1;
    std::vector<float> wide(static_cast<size_t>(size * factor));
    large.inverseRow(0, spectrum.data(), spectrum.data() + outBins, wide.data());
    for (int t = 0; t < size; ++t)
        ASSERT_NEAR(wide[static_cast<size_t>(factor * t)] / (size * factor), signal[t], 1e-5) << t;
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
