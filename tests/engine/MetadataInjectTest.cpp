#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/Graph.h"
#include "engine/metadata/MetadataInject.h"
#include "support/engine/MetadataWords.h"

namespace korvat {
namespace {

// tap <- source -> inject -> sink: the injector writes the tap's words.
class Injector : public ::testing::Test
{
protected:
    Injector() : extract(2, 8388608.0f, false), inject(&extract)
    {
        connect(&source, &extract);
        connectChain({&source, &inject, &sink});
        source.setFs(48000.0, nullptr);
        source.setN(8, nullptr);
        source.setNch(84, nullptr);
        source.start(nullptr);
    }

    AudioSource source;
    MetadataExtract extract;
    MetadataInject inject;
    AudioSink sink;
};

TEST_F(Injector, GridPointsAndCarrierBits)
{
    const double s = 1024.0;
    extract.scale = s;
    std::array<uint16_t, 5> words{1, 0, 0, 0, 0};  // channel 0 carries 1, channel 1 carries 0
    std::vector<float> frame(84, 0.0f);
    test::embedWords(frame.data(), 84, words, s);
    source.process(Block{1, 84, frame.data()}, nullptr);

    struct Case
    {
        int channel;
        double scaled;
        double expected;
    };
    const Case cases[] = {{0, 4.0, 5.0}, {0, 5.0, 7.0}, {0, 4.9, 5.0}, {1, 4.9, 4.0}, {83, 4.9, 4.0}};
    for (const Case& c : cases)
    {
        std::vector<float> block(84, 0.0f);
        block[static_cast<size_t>(c.channel)] = static_cast<float>(c.scaled / s);
        inject.process(Block{1, 84, block.data()}, &inject.in);
        EXPECT_FLOAT_EQ(sink.lastBlock.data[c.channel] * s, c.expected)
            << "channel " << c.channel << " x s " << c.scaled;
    }
}

TEST_F(Injector, RoundTripThroughASecondTap)
{
    const std::array<uint16_t, 5> words{2, 0xFF00, 0x0F0F, 0xA5A5, 0x8001};
    std::vector<float> block(8 * 84);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = 0.3f * std::sin(0.1f * static_cast<float>(i));
    test::embedWords(block.data() + 7 * 84, 84, words);
    source.process(Block{8, 84, block.data()}, nullptr);

    AudioSource resampled;
    MetadataExtract downstream(2, 8388608.0f, false);
    connect(&resampled, &downstream);
    resampled.setNch(84, nullptr);
    resampled.start(nullptr);
    // The injector's output block: every frame carries the words now.
    Block out = sink.lastBlock;
    ASSERT_EQ(out.frames, 8);
    for (int64_t f = 0; f < out.frames; ++f)
    {
        resampled.process(Block{1, 84, out.data + f * 84}, nullptr);
        for (int k = 0; k < 5; ++k)
            ASSERT_EQ(downstream.decodeWord(k), words[static_cast<size_t>(k)]) << f << " " << k;
    }
    for (size_t i = 0; i < block.size(); ++i)
        EXPECT_NEAR(out.data[i], block[i], 2.0 / 8388608.0);
}

TEST_F(Injector, OversizedBlockIsClampedToTheBuffer)
{
    std::vector<float> block(20 * 84, 0.5f);
    inject.process(Block{20, 84, block.data()}, &inject.in);
    EXPECT_EQ(sink.lastBlock.frames, 8);
}

} // namespace
} // namespace korvat
