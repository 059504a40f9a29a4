/*
 * Converts PluginSettings to and from the plug-in's state bytes: three little-endian 32-bit words,
 * then the input name ended by a 0 byte, then the trailer unchanged.
 */
#include "tools/testhost/PluginSettings.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvat
{

namespace
{

void appendLittleEndian(std::vector<uint8_t>& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Reads the bytes from lowest to highest significance, the inverse of appendLittleEndian.
uint32_t readLittleEndian(const uint8_t* in)
{
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

} // namespace

std::vector<uint8_t> encodePluginSettings(const PluginSettings& settings)
{
    std::vector<uint8_t> out;
    // 13 is the three 4-byte fields plus the terminator, so "DAW" with no trailer gives 16 bytes.
    out.reserve(13 + settings.input.size() + settings.trailer.size());
    appendLittleEndian(out, static_cast<uint32_t>(PluginSettings::tag));
    appendLittleEndian(out, static_cast<uint32_t>(settings.order));
    // The float's bits are stored as they are, so a decoded gain matches the encoded one bit for
    // bit.
    appendLittleEndian(out, std::bit_cast<uint32_t>(settings.gain));
    out.insert(out.end(), settings.input.begin(), settings.input.end());
    out.push_back(0);
    out.insert(out.end(), settings.trailer.begin(), settings.trailer.end());
    return out;
}

std::optional<PluginSettings> decodePluginSettings(std::span<const uint8_t> bytes)
{
    constexpr size_t fixedBytes = 12;
    if (bytes.size() < fixedBytes + 1 ||
        readLittleEndian(bytes.data()) != static_cast<uint32_t>(PluginSettings::tag))
        return std::nullopt;
    const auto name = bytes.subspan(fixedBytes);
    // The first 0 byte ends the name, and all bytes after it, possibly none, become the trailer.
    const auto terminator = std::find(name.begin(), name.end(), uint8_t{0});
    if (terminator == name.end())
        return std::nullopt;

    PluginSettings settings;
    settings.order = static_cast<int32_t>(readLittleEndian(bytes.data() + 4));
    settings.gain = std::bit_cast<float>(readLittleEndian(bytes.data() + 8));
    settings.input.assign(name.begin(), terminator);
    settings.trailer.assign(terminator + 1, name.end());
    return settings;
}

} // namespace korvat
