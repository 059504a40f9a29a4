#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvat
{

// The plug-in's saved state as a host sees it: the selection the user made. The bytes are, little
// endian, int32 tag 0x00010002, int32 order (-1 = raw capsule signals, 1 to 5 = ambisonic order),
// float32 linear gain, and the input name as UTF-8 followed by one 0 byte. A VST3 wrapper may
// append data of its own after the name; it travels as `trailer`, untouched.
struct PluginSettings
{
    static constexpr int32_t tag = 0x00010002;

    int32_t order = 5;
    float gain = 1.0f;
    std::string input = "DAW";
    std::vector<uint8_t> trailer;
};

// The state bytes of `settings`, its trailer appended.
std::vector<uint8_t> encodePluginSettings(const PluginSettings& settings);

// The settings in `bytes`, or nothing when the bytes do not hold a whole state: too short for the
// fixed fields, another tag, or a name without its terminating 0 byte. Only the layout is checked:
// an order or gain the plug-in would refuse is returned as it is.
std::optional<PluginSettings> decodePluginSettings(std::span<const uint8_t> bytes);

} // namespace korvat
