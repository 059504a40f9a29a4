#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/Graph.h"
#include "engine/metadata/MetadataInject.h"
#include "support/engine/MetadataWords.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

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
    std::array<uint16_t, 5> words{1, 0, 0, 0, 0}; // channel 0 carries 1, channel 1 carries 0
    std::vector<float> frame(84, 0.0f);
    test::embedWords(frame.data(), 84, words, s);
    source.process(Block{1, 84, frame.data()}, nullptr);

    struct Case
    {
        int channel;
        double scaled;
        double expected;
    };
    const Case cases[] = {
        {0, 4.0, 5.0}, {0, 5.0, 7.0}, {0, 4.9, 5.0}, {1, 4.9, 4.0}, {83, 4.9, 4.0}};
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

// The injector's five words come from one frame even when the tap's producer overtakes its read:
// after channel 71 (in word 4) the producer publishes two frames, refilling the half being read.
TEST_F(Injector, BitsComeFromOneWholeFrame)
{
    using Words = std::array<uint16_t, 5>;
    const Words first{2, 0x1980, 0x0F0F, 0x00FF, 0x1234};
    const Words second{2, 0x1C00, 0x3333, 0x5555, 0x8421};
    const Words third{2, 0x2040, 0xF0F0, 0xFF00, 0xEDCB};
    const auto publish = [&](const Words& words)
    {
        std::vector<float> frame(84, 0.25f);
        test::embedWords(frame.data(), 84, words);
        // Straight into the tap: through the source, the injector would take its bits as well.
        extract.process(Block{1, 84, frame.data()}, &source);
    };
    const auto overtaking = [&](int overtakenReads, const Words& next, const Words& refill)
    {
        return [&publish, overtakenReads, next, refill, reads = 0](int channel) mutable
        {
            reads += channel == 0 ? 1 : 0;
            if (channel == 71 && reads <= overtakenReads)
            {
                publish(next);
                publish(refill);
            }
        };
    };

    publish(first);
    inject.takeBits([](int) {});
    EXPECT_EQ(inject.bits, carrierBits(first));

    inject.takeBits(overtaking(1, second, third));
    EXPECT_EQ(inject.bits, carrierBits(third)) << "read again: the newest frame";

    // The half being read is refilled, if only with the words it held: no read counts as whole.
    publish(first);
    inject.takeBits(overtaking(Metadata::readAttempts, second, first));
    EXPECT_EQ(inject.bits, carrierBits(third)) << "overtaken in every read: the last bits kept";
}

TEST_F(Injector, OversizedBlockIsClampedToTheBuffer)
{
    std::vector<float> block(20 * 84, 0.5f);
    inject.process(Block{20, 84, block.data()}, &inject.in);
    EXPECT_EQ(sink.lastBlock.frames, 8);
}

// Word 1 holds degrees Celsius times 256 as a signed 16-bit value: 25.0 is 0x1900, -1.0 is
// 0xFF00; temperatures beyond the word's range are held to its ends.
TEST(ArrayStatusWords, ModelIdAndTemperature)
{
    struct Case
    {
        double celsius;
        uint16_t word;
    };
    const Case cases[] = {{25.0, 0x1900},         {-1.0, 0xFF00},        {0.0, 0x0000},
                          {37.25, 0x2540},        {-10.5, 0xF580},       {0.001953125, 0x0001},
                          {127.99609375, 0x7FFF}, {300.0, 0x7FFF},       {-128.0, 0x8000},
                          {-300.0, 0x8000},       {std::nan(""), 0x0000}};
    for (const Case& c : cases)
    {
        const std::array<uint16_t, 5> words = arrayStatusWords(2, c.celsius);
        EXPECT_EQ(words[0], 2);
        EXPECT_EQ(words[1], c.word) << c.celsius << " degrees";
        EXPECT_EQ(words[2] | words[3] | words[4], 0);
    }
}

// The bits of an injected frame decode, through an independent tap, to the words that went in,
// for any scale, and every sample stays within two steps 1/s of where it was.
TEST(InjectCarrierBits, FrameDecodesToItsWords)
{
    const std::array<uint16_t, 5> words{0x0002, 0xF580, 0xFFFF, 0x8001, 0x1234};
    for (double s : {8388608.0, 32768.0, 1000.0})
    {
        std::vector<float> frame(84);
        for (size_t c = 0; c < frame.size(); ++c)
            frame[c] = static_cast<float>(0.9 * std::sin(0.37 * static_cast<double>(c) + 0.1));
        std::vector<float> injected(84);
        injectCarrierBits(frame.data(), injected.data(), 84, carrierBits(words), s);

        MetadataExtract tap(2, static_cast<float>(s), false);
        tap.setNch(84, nullptr);
        tap.start(nullptr);
        tap.process(Block{1, 84, injected.data()}, nullptr);
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ(tap.decodeWord(k), words[static_cast<size_t>(k)]) << "scale " << s;
        for (size_t c = 0; c < frame.size(); ++c)
        {
            EXPECT_LE(std::abs(double(injected[c]) - frame[c]) * s, 2.0 + 1e-6) << c;
            if (c >= 80)
            {
                EXPECT_EQ(carrierInteger(injected[c] * s) & 1, 0) << "channel " << c;
            }
        }
    }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
