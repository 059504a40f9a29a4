#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/IirDesign.h"
#include "engine/filters/RationalFilter.h"
#include "engine/graph/Graph.h"
#include "support/CaseName.h"
#include "support/engine/BlockCollector.h"
#include "support/engine/RandomSignals.h"
#include "support/engine/StreamNodes.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

// Direct form I in double precision from the single-polynomial form of the design: a structure
// independent of the section split and of the filter's register layout.
std::vector<double> referenceResponse(ZeroPoleGain design, const std::vector<float>& x)
{
    std::vector<double> a;
    std::vector<double> b;
    design.toPolynomials(a, b);
    std::vector<double> y(x.size(), 0.0);
    for (size_t n = 0; n < x.size(); ++n)
    {
        double acc = 0.0;
        for (size_t k = 0; k < b.size() && k <= n; ++k)
            acc += b[k] * x[n - k];
        for (size_t k = 1; k < a.size() && k <= n; ++k)
            acc -= a[k] * y[n - k];
        y[n] = acc;
    }
    return y;
}

std::vector<float> noise(size_t count, unsigned seed)
{
    return test::randomFloats(count, seed);
}

struct RationalChain
{
    // source -> filter -> collector with the given format; the filter is started by hand, as a
    // subclass's start would.
    void build(int channels, int blockFrames, std::vector<std::vector<IirSection>> cascades)
    {
        connectChain({&source, &filter, &collector});
        source.setFs(48000.0, nullptr);
        source.setN(blockFrames, nullptr);
        source.setNch(channels, nullptr);
        filter.setSections(cascades);
        filter.prepareState(&filter.in);
    }

    // Pushes interleaved frames in blocks of the given lengths, cycling through them.
    void push(const std::vector<float>& interleaved, int channels, std::vector<int64_t> lengths)
    {
        input = interleaved;
        test::pushInBlocks(source, input, channels, lengths);
    }

    AudioSource source;
    RationalFilter filter;
    test::BlockCollector collector;
    std::vector<float> input;
};

class RationalFilterTest : public ::testing::Test, public RationalChain
{
};

std::vector<float> interleave(const std::vector<std::vector<float>>& channels)
{
    std::vector<float> out(channels.size() * channels[0].size());
    for (size_t c = 0; c < channels.size(); ++c)
        for (size_t f = 0; f < channels[c].size(); ++f)
            out[f * channels.size() + c] = channels[c][f];
    return out;
}

// Float registers near poles close to z = 1 limit the agreement to about 1e-5 of the peak; a
// wrong coefficient, section order or register update shows up at the level of the signal.
void expectMatchesReference(const std::vector<float>& output, size_t channels, size_t channel,
                            const std::vector<double>& reference, double tolerance)
{
    ASSERT_EQ(output.size(), reference.size() * channels);
    double peak = 0.0;
    for (const double v : reference)
        peak = std::max(peak, std::abs(v));
    double worst = 0.0;
    for (size_t f = 0; f < reference.size(); ++f)
        worst = std::max(worst, std::abs(output[f * channels + channel] - reference[f]));
    EXPECT_LE(worst, tolerance * peak) << "channel " << channel << " peak " << peak;
}

struct SharedCase
{
    const char* name;
    ZeroPoleGain (*make)();
    int channels;
};

const SharedCase sharedCases[] = {
    {"lowPass4x1", [] { return butterworth(0.2, 4, false); }, 1},
    {"highPass3x5", [] { return butterworth(0.05, 3, true); }, 5},
    {"lowPass5x36", [] { return butterworth(0.6, 5, false); }, 36},
    {"deemphasis200Hzx9",
     [] { return designRationalFilter(200.0f, 0.0f, 0, false, 2000.0f, 48000.0f); }, 9},
};

class SharedCascade : public RationalFilterTest, public ::testing::WithParamInterface<SharedCase>
{
};

// One cascade shared by every channel, in single precision: each channel follows the design.
TEST_P(SharedCascade, EveryChannelFollowsTheDesign)
{
    const SharedCase& param = GetParam();
    const ZeroPoleGain design = param.make();
    build(param.channels, 64, {toSections(design)});
    std::vector<std::vector<float>> perChannel;
    for (int c = 0; c < param.channels; ++c)
        perChannel.push_back(noise(1500, 11u + static_cast<unsigned>(c)));
    push(interleave(perChannel), param.channels, {64});
    for (int c = 0; c < param.channels; ++c)
        expectMatchesReference(collector.samples, param.channels, c,
                               referenceResponse(design, perChannel[c]), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Designs, SharedCascade, ::testing::ValuesIn(sharedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One cascade per channel: channel c runs cascade c, in double-precision arithmetic.
TEST_F(RationalFilterTest, PerChannelCascadesFilterTheirOwnChannel)
{
    const std::vector<ZeroPoleGain> designs{
        butterworth(0.1, 2, false), butterworth(0.3, 5, true),
        designRationalFilter(50.0f, 0.0f, 0, false, 700.0f, 48000.0f)};
    std::vector<std::vector<IirSection>> cascades;
    std::vector<std::vector<float>> perChannel;
    for (size_t c = 0; c < designs.size(); ++c)
    {
        cascades.push_back(toSections(designs[c]));
        perChannel.push_back(noise(1200, 40u + static_cast<unsigned>(c)));
    }
    build(3, 128, cascades);
    push(interleave(perChannel), 3, {128});
    for (size_t c = 0; c < designs.size(); ++c)
        expectMatchesReference(collector.samples, 3, c,
                               referenceResponse(designs[c], perChannel[c]), 1e-4);
}

struct BlockingCase
{
    bool perChannel;
    int channels;
};

class BlockLengths : public RationalFilterTest, public ::testing::WithParamInterface<BlockingCase>
{
};

// The registers carry the state across blocks, so the output does not depend on how the signal
// is cut; a block longer than the out buffer is handed on in pieces that fit.
TEST_P(BlockLengths, OutputIsTheSameWhateverTheBlockLengths)
{
    const auto [perChannel, channels] = GetParam();
    const std::vector<IirSection> sections =
        toSections(designRationalFilter(5.0f, 0.0f, 0, false, 1000.0f, 48000.0f));
    const std::vector<std::vector<IirSection>> cascades(perChannel ? channels : 1, sections);
    const std::vector<float> signal = noise(static_cast<size_t>(1000 * channels), 3u);

    std::vector<float> first;
    for (const std::vector<int64_t>& lengths :
         {std::vector<int64_t>{192}, {1}, {7}, {64}, {7, 192, 1, 64}, {500}, {0, 192}})
    {
        RationalChain chain;
        chain.build(channels, 192, cascades);
        chain.push(signal, channels, lengths);
        ASSERT_EQ(chain.collector.samples.size(), signal.size());
        for (const int64_t frames : chain.collector.blockFrames)
            EXPECT_LE(frames, 192);
        if (first.empty())
            first = chain.collector.samples;
        else
            EXPECT_EQ(chain.collector.samples, first) << "first length " << lengths[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, BlockLengths,
                         ::testing::Values(BlockingCase{false, 1}, BlockingCase{false, 13},
                                           BlockingCase{true, 2}, BlockingCase{true, 5}),
                         [](const auto& info)
                         {
                             return test::caseName(info.param.perChannel ? "perChannel" : "shared",
                                                   "channels", info.param.channels);
                         });

TEST_F(RationalFilterTest, RefusesBlocksItCannotFilter)
{
    std::vector<float> samples(4 * 64, 1.0f);

    // Before any sections: dropped.
    connectChain({&source, &filter, &collector});
    source.setFs(48000.0, nullptr);
    source.setN(16, nullptr);
    source.setNch(4, nullptr);
    source.process(Block{16, 4, samples.data()}, nullptr);
    EXPECT_TRUE(collector.blockFrames.empty());

    // Two cascades for four channels: the per-channel path has no cascade for channels 2 and 3.
    const std::vector<IirSection> sections = toSections(butterworth(0.1, 2, false));
    filter.setSections({sections, sections});
    filter.prepareState(&filter.in);
    source.process(Block{16, 4, samples.data()}, nullptr);
    EXPECT_TRUE(collector.blockFrames.empty());

    // A block whose channel count differs from the registers'.
    filter.setSections({sections});
    filter.prepareState(&filter.in);
    source.process(Block{16, 5, samples.data()}, nullptr);
    source.process(Block{16, 3, samples.data()}, nullptr);
    EXPECT_TRUE(collector.blockFrames.empty());

    source.process(Block{16, 4, samples.data()}, nullptr);
    EXPECT_EQ(collector.blockFrames, std::vector<int64_t>{16});
}

TEST_F(RationalFilterTest, RegistersHaveRoomForTheLongestSection)
{
    IirSection firstOrder{{1.0, -0.5}, {0.5, 0.5}};
    IirSection longer{{1.0, 0.1, 0.2, -0.05}, {1.0}};
    build(6, 32, {{firstOrder}, {firstOrder, longer}, {}, {}, {}, {}});
    EXPECT_EQ(filter.state.extents[0], 2);
    EXPECT_EQ(filter.state.extents[1], 4);
    EXPECT_EQ(filter.state.extents[2], 6);
}

TEST_F(RationalFilterTest, CascadeWithoutSectionsPassesTheSignal)
{
    build(3, 32, {{}});
    const std::vector<float> signal = noise(3 * 40, 9u);
    push(signal, 3, {32});
    EXPECT_EQ(collector.samples, signal);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
