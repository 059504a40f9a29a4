/*
 * Checks that plugin settings encode to a fixed little-endian layout and decode back to the same
 * values. The layout is a 4-byte tag, a 32-bit order, a 32-bit float gain, the input name with a
 * zero terminator, and then trailer bytes, which decoding hands back unchanged. Input that is cut
 * short or carries a different tag must not decode.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tools/testhost/PluginSettings.h"

using namespace korvat;

namespace KORVAT_TEST_UNIT
{
namespace
{

// Takes plain ints so the expected bytes can be written as hex literals; each value is narrowed to
// uint8_t.
std::vector<uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

} // namespace

TEST(PluginSettingsTest, EncodesTheLittleEndianLayout)
{
    // Tag 0x00010002, order 3, gain 0.5 (IEEE 754 0x3F000000), "DAW" and its terminator.
    const PluginSettings settings{3, 0.5f, "DAW", {}};
    EXPECT_EQ(encodePluginSettings(settings),
              bytes({0x02, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3F,
                     0x44, 0x41, 0x57, 0x00}));

    // Order -1 is all ones; gain 1 is 0x3F800000; the empty name is its terminator alone.
    EXPECT_EQ(encodePluginSettings({-1, 1.0f, "", {}}),
              bytes({0x02, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0x3F,
                     0x00}));
}

TEST(PluginSettingsTest, DecodesWhatItEncodesWithTheTrailerUntouched)
{
    const PluginSettings cases[] = {
        {3, 0.5f, "DAW", {}},
        {-1, 2.25f, "none", {}},
        {5, 0.0f, "velkaron 0A1B2C", {0, 0, 0, 0, 0, 0, 0, 0, 'J', 'U', 'C', 'E'}},
        {1, 1.0f, "", {1, 2, 3}},
        {4, 1.0f, "\xc3\xa9t\xc3\xa9", {}}, // UTF-8 passes byte for byte
    };
    for (const PluginSettings& c : cases)
    {
        const auto decoded = decodePluginSettings(encodePluginSettings(c));
        ASSERT_TRUE(decoded) << c.input;
        EXPECT_EQ(decoded->order, c.order);
        // Compares the gain's bits rather than using ==, so the float must round-trip exactly.
        EXPECT_EQ(std::memcmp(&decoded->gain, &c.gain, sizeof(float)), 0);
        EXPECT_EQ(decoded->input, c.input);
        EXPECT_EQ(decoded->trailer, c.trailer);
    }
}

TEST(PluginSettingsTest, RefusesBytesThatAreNotAWholeState)
{
    const std::vector<uint8_t> good = encodePluginSettings({3, 0.5f, "DAW", {}});
    struct Case
    {
        const char* what;
        std::vector<uint8_t> data;
    };
    // The cuts are 4 bytes (the tag alone), 12 bytes (tag, order and gain) and all but the last
    // byte (the name's terminator gone).
    std::vector<Case> cases = {
        {"empty", {}},
        {"tag only", {good.begin(), good.begin() + 4}},
        {"fixed fields only", {good.begin(), good.begin() + 12}},
        {"name without terminator", {good.begin(), good.end() - 1}},
    };
    std::vector<uint8_t> otherTag = good;
    // Byte 2 turns the tag from 0x00010002 into 0x00020002.
    otherTag[2] = 0x02;
    cases.push_back({"another tag", otherTag});
    std::vector<uint8_t> bigEndian = good;
    // Reversing the four tag bytes gives 00 01 00 02, the same tag stored big-endian.
    std::swap(bigEndian[0], bigEndian[3]);
    std::swap(bigEndian[1], bigEndian[2]);
    cases.push_back({"tag in the other byte order", bigEndian});

    for (const Case& c : cases)
        EXPECT_FALSE(decodePluginSettings(c.data)) << c.what;
}
} // namespace KORVAT_TEST_UNIT
