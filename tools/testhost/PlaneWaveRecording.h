#pragma once

#include <cstdint>
#include <vector>

#include "engine/encoder/Direction.h"

namespace korvat
{

// A simulated recording of the module's 84-capsule array: one plane wave, a sine or white noise,
// seen through the array model, and optionally further waves of the same kind and level.
struct PlaneWaveRecording
{
    // Where a further wave comes from, in degrees as for the first.
    struct Source
    {
        double azimuthDegrees = 0.0;
        double elevationDegrees = 0.0;
    };

    double azimuthDegrees = 30.0;   // where the wave comes from: from +x towards +y
    double elevationDegrees = 20.0; // above the xy-plane
    double frequency = 0.0;         // Hz of the sine; 0 = Gaussian white noise
    double level = 0.1;             // peak of the sine, or RMS of the noise, at the array's centre
    double seconds = 2.0;
    double sampleRate = 48000.0;
    float celsius = 25.0f;          // air temperature: the speed of sound
    uint32_t seed = 1;              // of the noise
    // > 0: the array's status words (model id, temperature) ride in the last frame of every
    // block of this many frames, as the array's converter sends them; 0: none.
    int statusBlockFrames = 0;
    // RMS of each capsule's own noise (white, independent between capsules, from `seed`), added
    // before the status words; 0: none. About 1e-5 for the array's capsules.
    double noiseLevel = 0.0;
    // Further waves, each with a signal of its own: white noise independent of the others
    // (seeded from `seed`), or the sine delayed by a quarter period more than the wave before.
    std::vector<Source> moreWaves;

    int64_t frames() const;
    // Where the waves come from: the first wave's direction, then those of moreWaves.
    std::vector<Direction> directions() const;
    // The capsule signals, frames x 84 interleaved.
    std::vector<float> synthesise() const;
};

} // namespace korvat
