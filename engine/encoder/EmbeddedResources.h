#pragma once

#include <cstddef>
#include <span>

namespace korvat
{

// Files of resources/calibration/ assembled into the library at build time, byte for byte. The
// float files are little endian, as the processors the module runs on.
enum class EmbeddedResource
{
    capsuleLayout, // float[84][2]: azimuth, elevation of each capsule in radians
    dbTable,       // float[97][36]
    encoderTable,  // float[97][36][84][2]: real, imaginary
    sectorMatrix3, // float[24][16]
    sectorMatrix4, // float[24][25]
    sectorMatrix5, // float[32][36]
    manifest,      // text: layout, parameters and SHA-256 sums of the files above
};

std::span<const std::byte> embeddedResource(EmbeddedResource resource);

// The resource's file name under resources/calibration/.
const char* embeddedResourceName(EmbeddedResource resource);

} // namespace korvat
