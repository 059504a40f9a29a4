#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/IirDesign.h"
#include "engine/filters/DeemphasisFilter.h"
#include "engine/graph/Graph.h"
#include "engine/parallel/ThreadFilter.h"
#include "support/CaseName.h"
#include "support/engine/BlockCollector.h"
#include "support/engine/FloatMode.h"
#include "support/engine/StreamNodes.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

constexpr double pi = std::numbers::pi;

// source -> DeemphasisFilter(5 Hz, 1000 Hz) -> collector, as the input chains build it.
struct DeemphasisChain
{
    explicit DeemphasisChain(double fs, int channels = 2, int blockFrames = 192)
    {
        connectChain({&source, &filter, &collector});
        source.setFs(fs, nullptr);
        source.setN(blockFrames, nullptr);
        source.setNch(channels, nullptr);
    }

    void start() { source.start(nullptr); }

    void push(const std::vector<float>& interleaved, const std::vector<int64_t>& lengths)
    {
        input = interleaved;
        test::pushInBlocks(source, input, source.nch, lengths);
    }

    AudioSource source;
    DeemphasisFilter filter{5.0f, 1000.0f};
    test::BlockCollector collector;
    std::vector<float> input;
};

std::vector<float> noise(size_t count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 0.3f);
    std::vector<float> v(count);
    for (float& s : v)
        s = dist(rng);
    return v;
}

TEST(DeemphasisFilter, StartDesignsTwoSectionsWithThreeRegistersEach)
{
    DeemphasisChain chain(48000.0, 7);
    EXPECT_TRUE(chain.filter.cascades.empty());
    chain.start();
    ASSERT_EQ(chain.filter.cascades.size(), 1u);
    const std::vector<IirSection>& sections = chain.filter.cascades[0];
    ASSERT_EQ(sections.size(), 2u);
    // The first section is first order: a real pole at e^{-2 pi 5 / fs} and a zero at 1.
    EXPECT_NEAR(sections[0].a[1], -std::exp(-2.0 * pi * 5.0 / 48000.0), 1e-15);
    EXPECT_EQ(sections[0].a[2], 0.0);
    EXPECT_EQ(sections[0].b[2], 0.0);
    EXPECT_EQ(chain.filter.state.extents[0], 2);
    EXPECT_EQ(chain.filter.state.extents[1], 3);
    EXPECT_EQ(chain.filter.state.extents[2], 7);
}

// Steady-state gain of the running filter for a cosine, against the design's response.
struct ToneCase
{
    double hz;
    double expectedDb; // landmark level, NAN where only the design is the reference
    double landmarkTolerance;
};

class DeemphasisTone : public ::testing::TestWithParam<ToneCase>
{
};

TEST_P(DeemphasisTone, SteadyStateGainFollowsTheDesign)
{
    const auto [hz, expectedDb, landmarkTolerance] = GetParam();
    const double fs = 48000.0;
    DeemphasisChain chain(fs, 1);
    chain.start();
    // One second lets the 5 Hz poles settle far below the measurement's resolution.
    const size_t total = 48000;
    const double omega = 2.0 * pi * hz / fs;
    std::vector<float> tone(total);
    for (size_t i = 0; i < total; ++i)
        tone[i] = static_cast<float>(0.1 * std::cos(omega * static_cast<double>(i)));
    chain.push(tone, {192});
    ASSERT_EQ(chain.collector.samples.size(), total);

    // Projection of the last 9600 samples (a whole number of periods for these tones) on the
    // cosine and the sine.
    double c = 0.0;
    double s = 0.0;
    const size_t first = total - 9600;
    for (size_t i = first; i < total; ++i)
    {
        c += chain.collector.samples[i] * std::cos(omega * static_cast<double>(i));
        s += chain.collector.samples[i] * std::sin(omega * static_cast<double>(i));
    }
    const double scale = hz == fs / 2.0 ? 1.0 : 2.0;
    const double gain = std::hypot(c, s) * scale / 9600.0 / 0.1;

    const ZeroPoleGain design = designRationalFilter(5.0f, 0.0f, 0, false, 1000.0f, 48000.0f);
    const double designGain = std::abs(design.evaluate(std::polar(1.0, omega)));
    EXPECT_NEAR(20.0 * std::log10(gain), 20.0 * std::log10(designGain), 0.005) << hz << " Hz";
    if (!std::isnan(expectedDb))
    {
        EXPECT_NEAR(20.0 * std::log10(gain), expectedDb, landmarkTolerance) << hz << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(Tones, DeemphasisTone,
                         ::testing::Values(ToneCase{24000.0, 0.0, 0.005},
                                           ToneCase{12000.0, NAN, 0.0}, ToneCase{1000.0, 3.0, 0.05},
                                           ToneCase{250.0, NAN, 0.0}, ToneCase{100.0, NAN, 0.0}),
                         [](const auto& info) { return test::caseName("tone", info.param.hz); });

// Every rate a host may run at: after two seconds (the 5 Hz poles' transient long gone) the
// filter's gain at each tone is the design's, and its output stays bounded. Poles this close to
// z = 1 (5 Hz at 384 kHz) are what single-precision registers and coefficients cannot hold.
class DeemphasisRate : public ::testing::TestWithParam<double>
{
};

TEST_P(DeemphasisRate, SteadyStateGainFollowsTheDesignAtEveryRate)
{
    const double fs = GetParam();
    const ZeroPoleGain design =
        designRationalFilter(5.0f, 0.0f, 0, false, 1000.0f, static_cast<float>(fs));
    for (double hz : {20.0, 1000.0, 15000.0})
    {
        DeemphasisChain chain(fs, 1, static_cast<int>(fs / 250.0));
        chain.start();
        const size_t total = static_cast<size_t>(2.0 * fs);
        const double omega = 2.0 * pi * hz / fs;
        std::vector<float> tone(total);
        for (size_t i = 0; i < total; ++i)
            tone[i] = static_cast<float>(0.1 * std::cos(omega * static_cast<double>(i)));
        chain.push(tone, {chain.source.n});
        const std::vector<float>& y = chain.collector.samples;
        ASSERT_EQ(y.size(), total);
        double peak = 0.0;
        for (float v : y)
            peak = std::max(peak, std::abs(static_cast<double>(v)));
        EXPECT_LT(peak, 100.0) << hz << " Hz";

        // Least-squares amplitude of cos and sin over the last 0.1 s.
        double cc = 0.0, ss = 0.0, cs = 0.0, yc = 0.0, ys = 0.0;
        for (size_t i = total - static_cast<size_t>(0.1 * fs); i < total; ++i)
        {
            const double c = std::cos(omega * static_cast<double>(i));
            const double s = std::sin(omega * static_cast<double>(i));
            cc += c * c;
            ss += s * s;
            cs += c * s;
            yc += y[i] * c;
            ys += y[i] * s;
        }
        const double det = cc * ss - cs * cs;
        const double a = (yc * ss - ys * cs) / det;
        const double b = (ys * cc - yc * cs) / det;
        const double gain = std::hypot(a, b) / 0.1;
        const double designGain = std::abs(design.evaluate(std::polar(1.0, omega)));
        EXPECT_NEAR(20.0 * std::log10(gain), 20.0 * std::log10(designGain), 0.01) << hz << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(HostRates, DeemphasisRate,
                         ::testing::Values(44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0,
                                           352800.0, 384000.0),
                         [](const ::testing::TestParamInfo<double>& info)
                         { return std::to_string(static_cast<int>(info.param)) + "Hz"; });

TEST(DeemphasisFilter, OutputIsIdenticalWhateverTheBlockLengths)
{
    const int channels = 5;
    const std::vector<float> signal = noise(static_cast<size_t>(channels) * 2000, 21u);
    std::vector<float> reference;
    for (const std::vector<int64_t>& lengths :
         {std::vector<int64_t>{192}, {1}, {7}, {64}, {64, 7, 1, 192}})
    {
        DeemphasisChain chain(48000.0, channels);
        chain.start();
        chain.push(signal, lengths);
        ASSERT_EQ(chain.collector.samples.size(), signal.size());
        if (reference.empty())
            reference = chain.collector.samples;
        else
            EXPECT_EQ(chain.collector.samples, reference) << "blocks of " << lengths[0];
    }
}

TEST(DeemphasisFilter, RestartClearsTheRegisters)
{
    const std::vector<float> signal = noise(2 * 600, 5u);
    DeemphasisChain chain(48000.0);
    chain.start();
    chain.push(signal, {192});
    const std::vector<float> first = chain.collector.samples;
    chain.source.stop(nullptr);
    chain.collector.samples.clear();
    chain.start();
    chain.push(signal, {192});
    EXPECT_EQ(chain.collector.samples, first);
}

TEST(DeemphasisFilter, NothingIsHandedOnBeforeAStartWithARate)
{
    std::vector<float> samples(2 * 64, 0.5f);
    DeemphasisChain chain(48000.0);
    chain.source.process(Block{64, 2, samples.data()}, nullptr);
    EXPECT_TRUE(chain.collector.blockFrames.empty());

    DeemphasisChain noRate(0.0);
    EXPECT_NO_THROW(noRate.start());
    EXPECT_TRUE(noRate.filter.cascades.empty());
    noRate.source.process(Block{64, 2, samples.data()}, nullptr);
    EXPECT_TRUE(noRate.collector.blockFrames.empty());
}

TEST(DeemphasisFilter, EachStartDesignsForTheRateThenInForce)
{
    DeemphasisChain chain(48000.0, 1);
    chain.start();
    const double at48k = chain.filter.cascades[0][0].a[1];
    chain.source.stop(nullptr);
    chain.source.setFs(96000.0, nullptr);
    chain.start();
    EXPECT_NEAR(chain.filter.cascades[0][0].a[1], -std::exp(-2.0 * pi * 5.0 / 96000.0), 1e-15);
    EXPECT_NE(chain.filter.cascades[0][0].a[1], at48k);
}

// After a second of noise, digital silence: the registers decay towards 0 and, where subnormal
// numbers are kept, fall into a subnormal limit cycle that never reaches 0 and costs many times
// the time per sample. Behind a thread boundary, as in the device chains, whose thread flushes
// them (though the producer's thread keeps subnormals), the output holds none.
TEST(DeemphasisFilter, SilenceAfterNoiseGivesNoSubnormalsBehindAThreadBoundary)
{
    constexpr double fs = 48000.0;
    constexpr int channels = 2;
    constexpr int blockFrames = 192;
    constexpr int noiseBlocks = 250;    // 1 s
    constexpr int silenceBlocks = 2000; // 8 s
    const test::KeepSubnormals producer;
    AudioSource source;
    ThreadFilter boundary(0.1f, nullptr, false);
    DeemphasisFilter filter{5.0f, 1000.0f};
    test::BlockCollector collector;
    connectChain({&source, &boundary, &filter, &collector});
    source.setFs(fs, nullptr);
    source.setN(blockFrames, nullptr);
    source.setNch(channels, nullptr);
    source.start(nullptr);

    const std::vector<float> loud = noise(size_t(noiseBlocks) * blockFrames * channels, 5u);
    std::vector<float> block(size_t(blockFrames) * channels);
    const int64_t ringFloats = int64_t(boundary.sampleRing.size());
    for (int b = 0; b < noiseBlocks + silenceBlocks; ++b)
    {
        if (b < noiseBlocks)
            std::copy_n(loud.begin() + int64_t(b) * blockFrames * channels, block.size(),
                        block.begin());
        else
            std::fill(block.begin(), block.end(), 0.0f);
        // Wait for room in the boundary's ring: a block that finds none would be dropped.
        while (boundary.sampleWriter.position() - boundary.sampleReader.position() +
                       int64_t(block.size()) >
                   ringFloats ||
               boundary.countWriter.position() - boundary.countReader.position() >=
                   boundary.countWriter.size)
            std::this_thread::yield();
        source.process(Block{blockFrames, channels, block.data()}, nullptr);
    }
    while (boundary.countReader.position() != boundary.countWriter.position())
        std::this_thread::yield();
    boundary.stopThread();

    const std::vector<float>& out = collector.samples;
    ASSERT_EQ(out.size(), size_t(noiseBlocks + silenceBlocks) * blockFrames * channels);
    size_t subnormals = 0;
    for (const float v : out)
        subnormals += std::fpclassify(v) == FP_SUBNORMAL ? 1 : 0;
    EXPECT_EQ(subnormals, 0u);
    // The last second has decayed far below anything audible. (With flushing, the second-order
    // section settles into a cycle of normal numbers near 1e-35, where its smallest product
    // flushes to 0: harmless, and as fast as any other number.)
    const size_t lastSecond = size_t(fs) * channels;
    EXPECT_TRUE(std::all_of(out.end() - int64_t(lastSecond), out.end(),
                            [](float v) { return std::fabs(v) < 1e-30f; }));
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
