/*
 * Checks that the editor's embedded resources match their source files and that the name lookups
 * serve them. A table of the two resources pairs each generated name with its file name, expected
 * name hash, array and size, and the tests walk that table. One test compares bytes with the files
 * in the resource folder. Another checks that hash, array, size and original file name agree. A
 * list of near-miss names must find nothing and zero the size, and the last two tests decode the
 * font and the logo.
 */
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "editor/BinaryData.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

std::vector<char> readSourceFile(const std::string& name)
{
    const auto path = std::filesystem::path(KORVAT_RESOURCE_DIR) / "editor" / name;
    std::ifstream file(path, std::ios::binary);
    // A file that fails to open gives an empty vector, which the first test rejects before it
    // compares sizes.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// JUCE's resource-name hash: h = 31 h + c over the name's bytes, each taken as a signed
// char, modulo 2^32.
uint32_t resourceHash(const char* name)
{
    uint32_t h = 0;
    for (; *name != 0; ++name)
        h = 31u * h + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*name)));
    return h;
}

struct Resource
{
    const char* name;
    const char* fileName;
    uint32_t hash;
    const char* data;
    int size;
};

std::vector<Resource> resources()
{
    return {{"ComfortaaSemiBold_ttf", "Comfortaa-SemiBold.ttf", 0x3d9b97a6u,
             BinaryData::ComfortaaSemiBold_ttf, BinaryData::ComfortaaSemiBold_ttfSize},
            {"logo_svg", "logo.svg", 0x78dee5d0u, BinaryData::logo_svg, BinaryData::logo_svgSize}};
}

TEST(BinaryData, ArraysHoldTheSourceFilesUnchanged)
{
    for (const auto& resource : resources())
    {
        SCOPED_TRACE(resource.name);
        const auto file = readSourceFile(resource.fileName);
        ASSERT_FALSE(file.empty());
        // Asserting the size first keeps memcmp from reading past the end of a shorter array.
        ASSERT_EQ(static_cast<int>(file.size()), resource.size);
        EXPECT_EQ(std::memcmp(file.data(), resource.data, file.size()), 0);
    }
}

TEST(BinaryData, NamesResolveToTheirArraysAndFiles)
{
    for (const auto& resource : resources())
    {
        SCOPED_TRACE(resource.name);
        EXPECT_EQ(resourceHash(resource.name), resource.hash);
        // Starting at -1 makes a lookup that leaves the size untouched fail the size check.
        int size = -1;
        EXPECT_EQ(BinaryData::getNamedResource(resource.name, size), resource.data);
        EXPECT_EQ(size, resource.size);
        EXPECT_STREQ(BinaryData::getNamedResourceOriginalFilename(resource.name),
                     resource.fileName);
    }
}

TEST(BinaryData, OtherNamesFindNothing)
{
    // "mPgo_svg" shares the hash of "logo_svg": ('l' + 1) * 31 + ('o' - 31) = 'l' * 31 + 'o'.
    ASSERT_EQ(resourceHash("mPgo_svg"), resourceHash("logo_svg"));
    // The names are null, empty, a prefix, differing by case or by one trailing byte, a file name
    // instead of a resource name, or the colliding name, so a lookup must compare the whole name
    // and not only its hash.
    const char* const names[] = {nullptr,
                                 "",
                                 "logo",
                                 "logo_svg ",
                                 "Logo_svg",
                                 "logo.svg",
                                 "mPgo_svg",
                                 "ComfortaaSemiBold_ttf\x01",
                                 "Comfortaa-SemiBold.ttf"};
    for (const char* name : names)
    {
        SCOPED_TRACE(name == nullptr ? "(null)" : name);
        // Starting at 123 shows that a failed lookup writes zero instead of leaving the size as it
        // was.
        int size = 123;
        EXPECT_EQ(BinaryData::getNamedResource(name, size), nullptr);
        EXPECT_EQ(size, 0);
        EXPECT_EQ(BinaryData::getNamedResourceOriginalFilename(name), nullptr);
    }
}

TEST(BinaryData, FontIsComfortaaSemiBold)
{
    // Loading from the array instead of the file checks that the embedded bytes themselves parse
    // as the font.
    auto typeface = juce::Typeface::createSystemTypefaceFor(
        BinaryData::ComfortaaSemiBold_ttf,
        static_cast<size_t>(BinaryData::ComfortaaSemiBold_ttfSize));
    ASSERT_NE(typeface, nullptr);
    EXPECT_EQ(typeface->getName(), "Comfortaa");
    EXPECT_EQ(typeface->getStyle(), "SemiBold");
}

TEST(BinaryData, LogoIsATinySvgOfItsNaturalSize)
{
    const juce::String text(BinaryData::logo_svg, static_cast<size_t>(BinaryData::logo_svgSize));
    const auto xml = juce::parseXML(text);
    ASSERT_NE(xml, nullptr);
    EXPECT_TRUE(xml->hasTagName("svg"));
    EXPECT_EQ(xml->getStringAttribute("version"), "1.2");
    EXPECT_EQ(xml->getStringAttribute("baseProfile"), "tiny");
    EXPECT_EQ(xml->getStringAttribute("viewBox"), "0 0 44.682 24.506");

    const auto logo = juce::Drawable::createFromImageData(
        BinaryData::logo_svg, static_cast<size_t>(BinaryData::logo_svgSize));
    ASSERT_NE(logo, nullptr);
    const auto bounds = logo->getDrawableBounds();
    // The drawable's bounds follow the viewBox above, so the logo keeps its natural size of 44.682
    // by 24.506 units.
    EXPECT_NEAR(bounds.getX(), 0.0f, 1e-3f);
    EXPECT_NEAR(bounds.getY(), 0.0f, 1e-3f);
    EXPECT_NEAR(bounds.getWidth(), 44.682f, 1e-3f);
    EXPECT_NEAR(bounds.getHeight(), 24.506f, 1e-3f);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
