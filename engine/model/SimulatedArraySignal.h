#pragma once

#include <cstdint>
#include <vector>

namespace korvat
{

// What the simulated array hears: one sinusoidal plane wave, the two stationary tones that the
// array's electronics add to every capsule (8 kHz and 16 kHz), and the array's temperature.
struct SimulatedArrayScene
{
    double azimuthDegrees = 30.0;   // from +x towards +y
    double elevationDegrees = 10.0; // up from the xy-plane
    double frequencyHz = 1000.0;    // of the plane wave
    double level = 0.1;             // peak of the plane wave at the array's centre (full scale 1)
    double toneLevel = 0.001;       // peak of each stationary tone, the same on every capsule
    float celsius = 25.0f;          // sets the speed of sound of the synthesis
    // RMS of each capsule's own noise (white, independent between capsules): about -100 dBFS,
    // some 80 steps of the converter, as the array's capsules and preamplifiers make it. Without
    // it a periodic scene would use only a few dozen converter values per capsule, too few for
    // the quantisation step (and with it the status words) to be measured from the signal.
    double noiseLevel = 1e-5;
};

// The endless capsule signals of a simulated array: the scene above rendered through the
// array model (engine/model) at one sample rate, each capsule's own noise added (the same noise
// in every loop, from a fixed seed), and quantised to a 24-bit converter's grid,
// with the array's status words (model id and temperature) in the least significant bit of
// channels 0 ... 79 of every frame.
//
// The signal is a loop of loopFrames() frames (0.1 s): every frequency is moved to the nearest
// multiple of the loop's fundamental, and the capsule responses of the model are applied to
// three periods of which the middle one is kept, so the loop joins without a seam.
//
// Channels beyond the array's capsules are silent; an interface with fewer channels delivers
// the first ones. A rate that is not positive or above maxSampleRate (StreamLimits.h) gives a
// silent signal of no loop frames. A wave at or above Nyquist moves to the highest multiple
// below it.
//
// Threading: built on any thread; render is then called by one thread at a time (the simulated
// interface's thread). sample is read-only.
class SimulatedArraySignal
{
public:
    SimulatedArraySignal(const SimulatedArrayScene& scene, double sampleRate, int channels);

    int channels() const { return channelCount; }
    int64_t loopFrames() const { return frames; }
    // Frequencies actually rendered (snapped to the loop).
    double waveFrequency() const { return renderedWaveHz; }

    // The sample of channel c at running frame index i (any i >= 0).
    float sample(int64_t i, int c) const;

    // Writes the next `count` frames, channel c to out[c][0 ... count - 1], for c below
    // outChannels; channels the signal does not have are written as zero. Continues where the
    // previous call ended.
    void render(float* const* out, int outChannels, int count);
    // Moves on by count frames without writing them (frames an interface recorded and lost).
    void skip(int64_t count) { nextFrame += count; }

    // Running frame index of the next render.
    int64_t position() const { return nextFrame; }

private:
    int channelCount;
    int64_t frames = 0;
    double renderedWaveHz = 0.0;
    std::vector<float> loop; // frames x channelCount, frame-major
    int64_t nextFrame = 0;
};

// 2^23: full scale of a 24-bit converter.
inline constexpr double converterFullScale = 8388608.0;

// x on a 24-bit converter's grid: the nearest multiple of 2^-23, halfway points away from zero,
// clipped to [-1, 1 - 2^-23].
float quantiseTo24Bit(double x);

} // namespace korvat
