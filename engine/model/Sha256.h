#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace korvat
{

// SHA-256 (FIPS 180-4) of a byte string, as 64 lower-case hexadecimal digits. Used to tie the
// calibration resources to their manifest.
std::string sha256Hex(std::span<const std::byte> data);

} // namespace korvat
