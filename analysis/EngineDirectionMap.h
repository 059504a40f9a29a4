#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "analysis/HemisphereImages.h"
#include "analysis/WaveRecordRing.h"

namespace korvat
{

class PlaneWaveEngine;

// How a map weights its bins when no weights are given.
enum class BinWeighting
{
    aWeighted, // aWeightingWeights
    flat,      // every bin 1
};

// A direction map fed by a PlaneWaveEngine's ring of WaveRecords: each update consumes the frames
// the engine completed since the last one, and both waves of every record (bins x groups per
// frame) add their amplitude squared times their bin's weight to the pixel of their direction,
// decayed by the frame's age within the update (HemisphereImages). One deposit step is one frame
// (hop / fs seconds).
//
// Threading: the engine's process writes the ring on its thread; one thread calls update and
// reset, lock-free, while it runs, reading whole frames through the ring's reading side
// (WaveRecordRing::readFrame). A map that lags by more than the frames the ring keeps readable,
// or is overtaken while it copies a frame, resets to the present. `read` is atomic so that other
// threads may watch the map's progress; decayed and level need the caller's own synchronisation.
// The map must not outlive its engine.
class EngineDirectionMap : public HemisphereImages
{
public:
    // engine: not owned; weights: one per bin of the engine (fftSize / 2 + 1). Starts reading at
    // the ring's current `written`. Throws std::invalid_argument for a null engine, a weight
    // count other than the engine's bins and the values that HemisphereImages refuses.
    EngineDirectionMap(PlaneWaveEngine* engine, float floor, float attackSeconds,
                       float releaseSeconds, float decaySeconds, int s, int order,
                       const ArrayView<1>& weights);
    // The engine's bins A-weighted or flat, fs / fftSize apart.
    EngineDirectionMap(PlaneWaveEngine* engine, float floor, float attackSeconds,
                       float releaseSeconds, float decaySeconds, int s, int order,
                       BinWeighting weighting);

    // Consumes every frame completed since the last update; with none nothing changes.
    void update();
    // Starts again from the present: decayed empty, level at the floor.
    void reset();
    // Adds one frame's records (bins x groups, bin-major, as the ring holds them) to an image
    // pair (2 x s x s), each wave's amplitude^2 times factor times its bin's weight. Throws
    // std::invalid_argument when the images are not a pair of this map's size.
    void accumulate(const WaveRecord* frame, const ArrayView<3>& images, float factor) const;

    // Seconds of audio per frame of an engine: hop / fs.
    static float frameSeconds(const PlaneWaveEngine* engine);

    PlaneWaveEngine* engine;
    // Records consumed: the first record of the next frame to read. Written by the updating
    // thread only.
    std::atomic<int64_t> read{0};

private:
    void depositFrame(const WaveRecord* records, const ArrayView<3>& images, float factor) const;

    // One frame's copy, read from the ring.
    std::vector<WaveRecord> frame;
};

// Three engine maps weighted by the three frequency bands of bandWeights: below 800 Hz, 800 to
// 4000 Hz and above 4000 Hz, the engine's bins fs / fftSize apart.
class ThreeBandEngineDirectionMap
{
public:
    ThreeBandEngineDirectionMap(PlaneWaveEngine* engine, float floor, float attackSeconds,
                                float releaseSeconds, float decaySeconds, int s, int order);

    EngineDirectionMap low;
    EngineDirectionMap middle;
    EngineDirectionMap high;
};

} // namespace korvat
