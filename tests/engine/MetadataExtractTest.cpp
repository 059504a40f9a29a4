#include <array>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/Graph.h"
#include "engine/metadata/MetadataExtract.h"
#include "support/engine/MetadataWords.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

// A free-standing source feeding a tap, as an input node's in port does.
class Tap : public ::testing::Test
{
protected:
    void startWith(int channels, bool collect = false)
    {
        extract = std::make_unique<MetadataExtract>(2, 8388608.0f, collect);
        connect(&source, extract.get());
        source.setNch(channels, nullptr);
        source.setN(4, nullptr);
        source.setFs(48000.0, nullptr);
        source.start(nullptr);
    }

    // Pushes a block of `frames` frames whose last frame carries the words.
    void push(const std::array<uint16_t, 5>& words, int frames = 4)
    {
        const int channels = source.nch;
        block.assign(static_cast<size_t>(frames * channels), 0.0f);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = 0.01f * static_cast<float>(i % 17) - 0.05f;
        test::embedWords(block.data() + (frames - 1) * channels, channels, words);
        source.process(Block{frames, channels, block.data()}, nullptr);
    }

    AudioSource source;
    std::unique_ptr<MetadataExtract> extract;
    std::vector<float> block;
};

TEST_F(Tap, WordTable)
{
    startWith(84);
    struct Case
    {
        std::array<uint16_t, 5> words;
    };
    const Case cases[] = {
        {{2, 0x1900, 0, 0, 0}},        // 25.0 degrees
        {{2, 0xFF00, 0xABCD, 1, 0x8000}},  // -1.0 degrees
        {{3, 0x7FFF, 0xFFFF, 0xFFFF, 0xFFFF}},
        {{0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases)
    {
        push(c.words);
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ(extract->decodeWord(k), c.words[static_cast<size_t>(k)]) << "word " << k;
        std::array<uint16_t, 5> read{};
        ASSERT_TRUE(extract->decodeWords(read));
        EXPECT_EQ(read, c.words);
    }
    EXPECT_EQ(static_cast<int16_t>(0xFF00) * 0.00390625f, -1.0f);
}

TEST_F(Tap, NarrowFrameDecodesMissingWordsAsZero)
{
    startWith(64);
    push({2, 0x1900, 0x1234, 0x5678, 0xFFFF});
    EXPECT_EQ(extract->decodeWord(0), 2);
    EXPECT_EQ(extract->decodeWord(3), 0x5678);
    EXPECT_EQ(extract->decodeWord(4), 0) << "channels 64 to 79 are missing";
}

TEST_F(Tap, NothingBeforeTheFirstBlockAndOnlyTheLastFrameCounts)
{
    startWith(84);
    EXPECT_EQ(extract->decodeWord(0), 0);
    EXPECT_EQ(extract->decodeTemperature(), 25.0) << "no model id yet";
    push({2, 6400, 0, 0, 0}, 1);
    push({2, 100, 0, 0, 0}, 7);
    EXPECT_EQ(extract->decodeWord(1), 100);
    EXPECT_EQ(extract->scale.load(), 8388608.0);
}

// A reader held up in the middle of the frame while the producer publishes `published` (after
// the reader has read channel `after`, in each of its first `overtakenReads` reads of the frame).
// The producer refills the half being read with the second frame it publishes.
TEST_F(Tap, TemperatureComesFromOneWholeFrame)
{
    const std::array<uint16_t, 5> first{2, 0x1980, 0, 0, 0};  // 25.5 degrees
    const std::array<uint16_t, 5> second{2, 0x1C00, 0, 0, 0}; // 28.0 degrees
    const std::array<uint16_t, 5> third{2, 0x2040, 0, 0, 0};  // 32.25 degrees
    const std::array<uint16_t, 5> otherModel{3, 0x2040, 0, 0, 0};
    struct Case
    {
        const char* name;
        int after;
        std::vector<std::array<uint16_t, 5>> published;
        int overtakenReads;
        std::optional<double> celsius;
    };
    // A torn read mixes the first frame's temperature word with the third's into 0x2080 (32.5
    // degrees), or pairs the first frame's model id with the other model's word (32.25 degrees):
    // temperatures that no frame carries.
    const Case cases[] = {
        {"one frame published during the read", 16 + 7, {second}, 1, 25.5},
        {"two frames in the middle of the temperature", 16 + 7, {second, third}, 1, 32.25},
        {"two frames between model id and temperature", 15, {second, otherModel}, 1, 25.0},
        {"two frames in every read", 16 + 7, {second, third}, Metadata::readAttempts, std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        startWith(84);
        push(first);
        int reads = 0;
        const auto overtake = [&](int channel)
        {
            reads += channel == 0 ? 1 : 0;
            if (channel == c.after && reads <= c.overtakenReads)
                for (const std::array<uint16_t, 5>& words : c.published)
                    push(words);
        };
        EXPECT_EQ(extract->decodeTemperature(overtake), c.celsius);
    }
}

TEST_F(Tap, RingCollectsChannelZeroOnlyWhenAsked)
{
    startWith(84, false);
    push({2, 0, 0, 0, 0}, 4);
    EXPECT_EQ(extract->count.load(), 0);

    startWith(3, true);
    std::array<float, MetadataExtract::ringSize> copy{};
    std::vector<float> samples(3 * 700);
    float next = 0.0f;
    for (int round = 0; round < 3; ++round)
    {
        for (int f = 0; f < 700; ++f)
            samples[static_cast<size_t>(3 * f)] = next++;
        source.process(Block{700, 3, samples.data()}, nullptr);
        if (round < 2)
        {
            EXPECT_FALSE(extract->copyRing(copy)) << "fewer than 2048 samples";
        }
    }
    ASSERT_TRUE(extract->copyRing(copy));
    for (int i = 0; i < MetadataExtract::ringSize; ++i)
        ASSERT_EQ(copy[static_cast<size_t>(i)], static_cast<float>(2100 - 2048 + i)) << i;
}

TEST(CarrierInteger, OutOfRangeCarriesNothing)
{
    EXPECT_EQ(carrierInteger(4.5), 5);
    EXPECT_EQ(carrierInteger(-4.5), -4);
    EXPECT_EQ(carrierInteger(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(carrierInteger(std::numeric_limits<double>::infinity()), 0);
    EXPECT_EQ(carrierInteger(1e12), 0);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
