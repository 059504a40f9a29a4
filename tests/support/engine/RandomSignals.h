#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace korvat::test {

// count values uniform in [-amplitude, amplitude), drawn from rng.
inline std::vector<float> randomFloats(size_t count, std::mt19937& rng, float amplitude = 1.0f)
{
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> values(count);
    for (float& v : values)
        v = dist(rng);
    return values;
}

// The same from a fresh generator seeded with seed.
inline std::vector<float> randomFloats(size_t count, unsigned seed, float amplitude = 1.0f)
{
    std::mt19937 rng(seed);
    return randomFloats(count, rng, amplitude);
}

} // namespace korvat::test
