#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace korvat::test {

// Sets the least significant bit (at scale s) of channels 0 ... 79 of one
// frame to the bits of five status words: bit b of word k goes to channel
// 16k + b. Each sample keeps its value to within one step 1/s.
inline void embedWords(float* frame, int channels, const std::array<uint16_t, 5>& words,
                       double scale = 8388608.0)
{
    for (int c = 0; c < channels && c < 80; ++c)
    {
        const int bit = (words[static_cast<size_t>(c / 16)] >> (c % 16)) & 1;
        const double even = 2.0 * std::floor(frame[c] * scale / 2.0);
        frame[c] = static_cast<float>((even + bit) / scale);
    }
}

} // namespace korvat::test
