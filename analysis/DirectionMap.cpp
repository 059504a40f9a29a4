/*
 * Feeds a HemisphereImages map from the capture ring. Construction checks that every entry has the
 * weights' bin count. Each update walks the entries between the consumed position `read` and the
 * producer's `written`, deposits every wave into `fresh` with a per-entry decay, and folds `fresh`
 * into the running image through finishUpdate. Overrun is caught twice: before reading, from the
 * lag, and after each entry, from the producer's new position. Either case resets to the present.
 * The three-band map is three independent maps on one ring, each with its own band weights and
 * read position.
 */
#include "analysis/DirectionMap.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "analysis/BinWeightings.h"
#include "engine/encoder/PlaneWaves.h"
#include "engine/parallel/RingFields.h"

namespace korvat
{

namespace
{

void require(bool condition, const std::string& message)
{
    if (!condition)
        throw std::invalid_argument("DirectionMap: " + message);
}

// Checks the layouts that depositEntry indexes into: amplitudes bins x maxPlaneWaves, directions
// bins x maxPlaneWaves x 3, and one count per bin.
bool entryHasShape(const CaptureEntry& entry, int64_t bins)
{
    return entry.amplitudes.rows == bins && entry.amplitudes.cols == maxPlaneWaves &&
           entry.directions.view.extents[0] == bins &&
           entry.directions.view.extents[1] == maxPlaneWaves &&
           entry.directions.view.extents[2] == 3 &&
           static_cast<int64_t>(entry.counts.size()) == bins;
}

// The weights, once the ring is known to be whole and its entries to have one bin per weight.
const ArrayView<1>& checkedWeights(const std::shared_ptr<DirectionMap::Ring>& ring,
                                   const ArrayView<1>& weights)
{
    // Runs inside the base-class initializer, so a bad ring or weight count throws before
    // HemisphereImages copies the weights. entryBins makes the null and empty checks first.
    const int64_t bins = DirectionMap::entryBins(ring);
    for (int64_t e = 0; e < ring->size; ++e)
        require(entryHasShape(ring->data[e], bins), "every entry of the ring must hold " +
                                                        std::to_string(bins) + " bins of " +
                                                        std::to_string(maxPlaneWaves) + " waves");
    require(weights.extents[0] == bins, "there are " + std::to_string(weights.extents[0]) +
                                            " weights for entries of " + std::to_string(bins) +
                                            " bins");
    return weights;
}

} // namespace

int DirectionMap::entryBins(const std::shared_ptr<Ring>& ring)
{
    require(ring != nullptr, "there is no ring");
    require(ring->size >= 1 && ring->data != nullptr, "the ring has no entries");
    // Every entry has been or will be checked to share one shape, so the slot at written mod size
    // stands for them all.
    const int64_t slot = ring->written.load(std::memory_order_acquire) % ring->size;
    return static_cast<int>(ring->data[slot].bins());
}

// The base class is built before `ring` is initialised, so captureRing still holds the ring while
// checkedWeights reads it.
DirectionMap::DirectionMap(std::shared_ptr<Ring> captureRing, float dt, float floorLevel,
                           float attackSeconds, float releaseSeconds, float decaySeconds, int s,
                           int order, const ArrayView<1>& binWeights)
    : HemisphereImages(dt, floorLevel, attackSeconds, releaseSeconds, decaySeconds, s, order,
                       checkedWeights(captureRing, binWeights)),
      ring(std::move(captureRing))
{
    // Needs `ring` set: takes the ring's storage and starts at its current `written`.
    reset();
}

// The weight buffer is a temporary that lasts until the delegated constructor returns, and the
// base constructor copies the weights out of it. captureRing is passed by copy, which leaves it
// readable by entryBins in the same expression.
DirectionMap::DirectionMap(float binHz, std::shared_ptr<Ring> captureRing, float dt,
                           float floorLevel, float attackSeconds, float releaseSeconds,
                           float decaySeconds, int s, int order)
    : DirectionMap(captureRing, dt, floorLevel, attackSeconds, releaseSeconds, decaySeconds, s,
                   order, aWeightingWeights(binHz, entryBins(captureRing)).view)
{
}

DirectionMap::DirectionMap(std::shared_ptr<Ring> captureRing, float dt, float floorLevel,
                           float attackSeconds, float releaseSeconds, float decaySeconds, int s,
                           int order)
    : DirectionMap(captureRing, dt, floorLevel, attackSeconds, releaseSeconds, decaySeconds, s,
                   order, flatWeights(entryBins(captureRing)).view)
{
}

void DirectionMap::reset()
{
    // Update indexes only this snapshot of storage and size.
    ringData = ring->data;
    ringSize = ring->size;
    // Entries already in the ring are skipped: the map starts empty with the next entry written.
    read.store(ring->written.load(std::memory_order_acquire), std::memory_order_release);
    restart();
}

void DirectionMap::update()
{
    // Example: ringSize 8 and read 10. If written is 17, pending is 7 and entries 10 to 16 are
    // read. If written is 18, pending is 8 and the map resets. A negative pending means `written`
    // is behind `read`, which also resets.
    const int64_t written = ring->written.load(std::memory_order_acquire);
    const int64_t first = read.load(std::memory_order_relaxed);
    const int64_t pending = written - first;
    // A lag of the whole ring means the oldest unread slot is the one the producer fills next:
    // it may be half overwritten already.
    if (pending < 0 || pending >= ringSize)
    {
        reset();
        return;
    }
    fresh.clear();
    for (int64_t i = 0; i < pending; ++i)
    {
        const int64_t entry = first + i;
        // Entry i is pending - 1 - i entries older than the newest. With decay 0.9 and pending 3
        // the factors are 0.81, 0.9 and 1, and finishUpdate then decays the older image by 0.9^3.
        depositEntry(ringData[entry % ringSize], fresh.view, power(decay, pending - 1 - i));
        // The entry was whole if the producer had not yet begun its slot's next entry.
        if (ring->written.load(std::memory_order_acquire) - entry >= ringSize)
        {
            // The partial deposits are dropped: finishUpdate is not reached, and `fresh` is
            // cleared at the start of the next update.
            reset();
            return;
        }
        // Advancing after each entry lets other threads follow the progress entry by entry.
        read.store(entry + 1, std::memory_order_release);
    }
    finishUpdate(pending);
}

void DirectionMap::accumulate(const CaptureEntry& entry, const ArrayView<3>& images,
                              float factor) const
{
    // weights.size() is the map's bin count, which the constructor made equal to the ring's
    // entries.
    require(entryHasShape(entry, static_cast<int64_t>(weights.size())),
            "the entry does not hold one bin per weight");
    requireImagePair(images);
    depositEntry(entry, images, factor);
}

void DirectionMap::depositEntry(const CaptureEntry& entry, const ArrayView<3>& images,
                                float factor) const
{
    const int64_t bins = static_cast<int64_t>(weights.size());
    for (int64_t j = 0; j < bins; ++j)
    {
        // The clamp keeps an out-of-range count from reading past the row's maxPlaneWaves waves or
        // going negative.
        const int count =
            std::clamp(loadRingField(entry.counts[static_cast<size_t>(j)]), 0, maxPlaneWaves);
        const float scale = factor * weights[static_cast<size_t>(j)];
        const float* amplitudes = entry.amplitudes.row(j);
        // Wave k's direction is the three consecutive floats at 3k in bin j's row.
        const float* directions = &entry.directions.view(j, 0, 0);
        for (int k = 0; k < count; ++k)
            deposit(images, loadRingField(amplitudes[k]), loadRingField(directions[3 * k]),
                    loadRingField(directions[3 * k + 1]), loadRingField(directions[3 * k + 2]), scale);
    }
}

// Each member calls entryBins itself and starts at `written` as it stands at its own construction.
// The three read positions can differ if the producer advances in between.
ThreeBandDirectionMap::ThreeBandDirectionMap(float binHz,
                                             const std::shared_ptr<DirectionMap::Ring>& ring,
                                             float dt, float floor, float attackSeconds,
                                             float releaseSeconds, float decaySeconds, int s,
                                             int order)
    : low(ring, dt, floor, attackSeconds, releaseSeconds, decaySeconds, s, order,
          bandWeights(binHz, DirectionMap::entryBins(ring), lowBand).view),
      middle(ring, dt, floor, attackSeconds, releaseSeconds, decaySeconds, s, order,
             bandWeights(binHz, DirectionMap::entryBins(ring), middleBand).view),
      high(ring, dt, floor, attackSeconds, releaseSeconds, decaySeconds, s, order,
           bandWeights(binHz, DirectionMap::entryBins(ring), highBand).view)
{
}

} // namespace korvat
