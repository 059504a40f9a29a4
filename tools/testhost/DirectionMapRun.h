#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>
#include <string>
#include <vector>

#include "analysis/DirectionMap.h"
#include "tools/testhost/DirectionMapPicture.h"

namespace korvat
{

// How a recording runs through the chain for a direction map.
struct MapRunSettings
{
    int order = 5;             // the chain's ambisonic order, 1 to 5
    float gain = 1.0f;         // the chain's output gain (the map reads the core, before it)
    int blockFrames = 512;     // host block size
    int pixels = 64;           // per side of each hemisphere image
    double decaySeconds = 0.0; // the map's decay time; 0: none, the map holds the whole recording
    double ringSeconds = 0.5;  // audio the capture ring holds
};

// What the run leaves: the map with its images after the last entry, and the capture's format.
struct MapRun
{
    std::unique_ptr<DirectionMap> map;
    CaptureFormat format;
    int64_t entries = 0; // entries the chain's core wrote
};

// Runs 84 capsule signals (channels 0 ... 83 of `capsules`, at sampleRate) block by block through
// the plug-in's own processor (QuorProcessor, the code of the VST3 module, built into this host),
// its input "DAW" at the given order, with an A-weighted DirectionMap on the array core's capture
// ring. As a display would, a thread of its own updates the map every 10 ms while the chain runs;
// being offline, the run waits for the map whenever the chain is about to overtake it. The
// processor holds only a weak link to the ring, which the map owns. Throws std::runtime_error when
// OpenBLAS is missing, the recording has fewer than 84 channels, or the chain builds no core.
MapRun runWithDirectionMap(const juce::AudioBuffer<float>& capsules, double sampleRate,
                           const MapRunSettings& settings);

// The `count` brightest spots of a map's decayed images: the brightest pixel, then the brightest
// at least `separationDegrees` away from every spot found before, and so on; fewer when the rest
// of the images is dark. Levels in dB below the map's level.
std::vector<MapSpot> brightestSpots(const HemisphereImages& map, int count,
                                    double separationDegrees);

// The test host's map command: runs the recording, prints what the map found (and how far it
// lies from the simulated waves when `truth` lists them) and writes the picture to `png`.
// `source` describes the recording in the picture's caption.
void writeDirectionMap(const juce::AudioBuffer<float>& capsules, double sampleRate,
                       const MapRunSettings& settings, const std::vector<Direction>& truth,
                       const std::string& source, const juce::File& png);

} // namespace korvat
