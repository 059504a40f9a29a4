#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "analysis/HemisphereImages.h"
#include "engine/encoder/Quor.h"

namespace korvat
{

// A direction map fed by the array core's capture ring (RawQuorFilter::attachCapture): each
// update consumes the entries written since the last one, and every plane wave of every bin
// (up to 16 per bin) adds its amplitude squared times its bin's weight to the pixel of its
// direction, decayed by the entry's age within the update (HemisphereImages).
//
// The map holds the ring through a shared pointer, so the ring outlives any chain that writes
// into it: a chain keeps only a weak link and writes nothing once the ring is gone, and a chain
// deleted by a rebuild leaves the map reading a ring that merely stops growing.
//
// Threading: the producer (the core's filter) writes entries and advances the ring's `written`;
// one thread calls update and reset, lock-free, while the producer runs. The map reads an entry's
// fields as relaxed atomics and checks afterwards that the producer has not begun to overwrite it
// (CaptureRing); a map that lags by the whole ring, or is overtaken while it reads, resets to the
// present instead of using overwritten entries. `read` is atomic so that other threads may watch
// the map's progress; decayed and level need the caller's own synchronisation.
class DirectionMap : public HemisphereImages
{
public:
    using Ring = CaptureRing<CaptureEntry>;

    // ring: the capture ring, at least one entry, every entry of the same bin count; dt: seconds
    // of audio per entry; weights: one per bin of the entries. Starts reading at the ring's
    // current `written`. Throws std::invalid_argument for a missing or empty ring, entries of
    // different shapes, a weight count other than their bin count, and the values that
    // HemisphereImages refuses.
    DirectionMap(std::shared_ptr<Ring> ring, float dt, float floor, float attackSeconds,
                 float releaseSeconds, float decaySeconds, int s, int order,
                 const ArrayView<1>& weights);
    // A-weighted bins (aWeightingWeights), binHz apart: the array core's bin step.
    DirectionMap(float binHz, std::shared_ptr<Ring> ring, float dt, float floor,
                 float attackSeconds, float releaseSeconds, float decaySeconds, int s, int order);
    // Every bin weighted 1.
    DirectionMap(std::shared_ptr<Ring> ring, float dt, float floor, float attackSeconds,
                 float releaseSeconds, float decaySeconds, int s, int order);

    // Consumes every entry written since the last update: decays the images by one factor per
    // entry, adds the entries' waves and moves the level. With no new entries nothing changes.
    void update();
    // Starts again from the present: reads from the ring's current `written` on, decayed empty,
    // level at the floor.
    void reset();
    // Adds one entry's waves to an image pair (2 x s x s), each amplitude^2 times factor times
    // its bin's weight; counts above 16 read as 16. Throws std::invalid_argument when the entry's
    // bin count is not the weights' or the images are not a pair of this map's size.
    void accumulate(const CaptureEntry& entry, const ArrayView<3>& images, float factor) const;

    // The bins of a ring's entries (the entry at written mod size): what the weights must cover.
    // Throws std::invalid_argument for a missing ring or one without entries.
    static int entryBins(const std::shared_ptr<Ring>& ring);

    std::shared_ptr<Ring> ring;
    // The ring's storage as the last reset took it.
    CaptureEntry* ringData = nullptr;
    int64_t ringSize = 0;
    // Entries consumed: the next entry to read. Written by the updating thread only.
    std::atomic<int64_t> read{0};

private:
    void depositEntry(const CaptureEntry& entry, const ArrayView<3>& images, float factor) const;
};

// Three direction maps on one capture ring, weighted by the three frequency bands of
// bandWeights: below 800 Hz, 800 to 4000 Hz and above 4000 Hz.
class ThreeBandDirectionMap
{
public:
    // The arguments of the A-weighted DirectionMap constructor.
    ThreeBandDirectionMap(float binHz, const std::shared_ptr<DirectionMap::Ring>& ring, float dt,
                          float floor, float attackSeconds, float releaseSeconds,
                          float decaySeconds, int s, int order);

    DirectionMap low;
    DirectionMap middle;
    DirectionMap high;
};

} // namespace korvat
