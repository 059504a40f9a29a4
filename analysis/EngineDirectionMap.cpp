/*
 * Feeds a HemisphereImages map from a PlaneWaveEngine's WaveRecordRing, counting progress in
 * records but reading whole frames. Each update checks that the next frame is still readable and
 * copies each completed frame into the member buffer `frame` through readFrame. It then deposits
 * both waves of every record with a per-frame decay and folds the result in with finishUpdate. The
 * helper functions check the engine pointer before any of its members are read, including in the
 * constructors' initializers.
 */
#include "analysis/EngineDirectionMap.h"

#include <stdexcept>
#include <string>

#include "analysis/BinWeightings.h"
#include "analysis/PlaneWaveEngine.h"

namespace korvat
{

namespace
{

void require(bool condition, const std::string& message)
{
    if (!condition)
        throw std::invalid_argument("EngineDirectionMap: " + message);
}

const PlaneWaveEngine& requireEngine(const PlaneWaveEngine* engine)
{
    require(engine != nullptr, "there is no engine");
    return *engine;
}

const ArrayView<1>& checkedWeights(const PlaneWaveEngine* engine, const ArrayView<1>& weights)
{
    const int bins = requireEngine(engine).bins();
    require(weights.extents[0] == bins, "there are " + std::to_string(weights.extents[0]) +
                                            " weights for an engine of " + std::to_string(bins) +
                                            " bins");
    return weights;
}

float binStep(const PlaneWaveEngine* engine)
{
    const PlaneWaveEngine& e = requireEngine(engine);
    // Example: fs 48000 and fftSize 1024 give bins 46.875 Hz apart.
    return e.fs / static_cast<float>(e.fftSize);
}

ArrayBuffer<1> weightsFor(const PlaneWaveEngine* engine, BinWeighting weighting)
{
    const int bins = requireEngine(engine).bins();
    return weighting == BinWeighting::aWeighted ? aWeightingWeights(binStep(engine), bins)
                                                : flatWeights(bins);
}

} // namespace

float EngineDirectionMap::frameSeconds(const PlaneWaveEngine* engine)
{
    const PlaneWaveEngine& e = requireEngine(engine);
    // This is integer halving: windowLength 1024 at 48000 Hz gives 512 / 48000, about 10.7 ms, and
    // an odd length drops its half sample.
    return static_cast<float>(e.windowLength / 2) / e.fs;
}

// The base initializer runs frameSeconds and checkedWeights first, so a null source throws before
// source->ring is read to size `frame`.
EngineDirectionMap::EngineDirectionMap(PlaneWaveEngine* source, float floorLevel,
                                       float attackSeconds, float releaseSeconds,
                                       float decaySeconds, int s, int order,
                                       const ArrayView<1>& binWeights)
    : HemisphereImages(frameSeconds(source), floorLevel, attackSeconds, releaseSeconds,
                       decaySeconds, s, order, checkedWeights(source, binWeights)),
      engine(source), frame(static_cast<size_t>(source->ring.frameRecords))
{
    // Needs `engine` set, which the initializer list has done.
    reset();
}

EngineDirectionMap::EngineDirectionMap(PlaneWaveEngine* source, float floorLevel,
                                       float attackSeconds, float releaseSeconds,
                                       float decaySeconds, int s, int order, BinWeighting weighting)
    : EngineDirectionMap(source, floorLevel, attackSeconds, releaseSeconds, decaySeconds, s, order,
                         weightsFor(source, weighting).view)
{
}

void EngineDirectionMap::reset()
{
    // `read` counts records, so it is the frame count times frameRecords: 100 frames of 64 records
    // start it at 6400.
    read.store(engine->ring.framesWritten() * engine->ring.frameRecords, std::memory_order_release);
    restart();
}

void EngineDirectionMap::update()
{
    const WaveRecordRing& ring = engine->ring;
    const int64_t complete = ring.framesWritten();
    // Integer division turns the record count back into a frame index.
    const int64_t first = read.load(std::memory_order_relaxed) / ring.frameRecords;
    // A lag of the whole ring (the readable frames plus the one being written) reaches the frame
    // the engine is overwriting: start again from the present.
    if (first > complete || first < ring.oldestReadableFrame(complete))
    {
        // A first beyond complete means the ring's count fell below the map's. A first before
        // oldestReadableFrame means the frame may be overwritten. Both restart empty.
        reset();
        return;
    }
    const int64_t pending = complete - first;
    fresh.clear();
    for (int64_t i = 0; i < pending; ++i)
    {
        if (!ring.readFrame(first + i, frame.data()))
        {
            // readFrame failing means the engine overtook the copy. The frames already deposited
            // in this update are dropped with `fresh` at the next update.
            reset();
            return;
        }
        // Frame i gets decay^(pending - 1 - i), so the newest completed frame counts fully.
        depositFrame(frame.data(), fresh.view, power(decay, pending - 1 - i));
        // Stored as the record index of the next frame, which keeps `read` a multiple of
        // frameRecords.
        read.store((first + i + 1) * ring.frameRecords, std::memory_order_release);
    }
    finishUpdate(pending);
}

void EngineDirectionMap::accumulate(const WaveRecord* records, const ArrayView<3>& images,
                                    float factor) const
{
    // The record count is not checked here: the caller must pass the bins x groups records of one
    // frame.
    requireImagePair(images);
    depositFrame(records, images, factor);
}

void EngineDirectionMap::depositFrame(const WaveRecord* records, const ArrayView<3>& images,
                                      float factor) const
{
    const int groups = engine->groups;
    const int64_t bins = static_cast<int64_t>(weights.size());
    for (int64_t b = 0; b < bins; ++b)
    {
        const float scale = factor * weights[static_cast<size_t>(b)];
        for (int k = 0; k < groups; ++k)
        {
            // Records are bin-major, so bin b's groups occupy b * groups to b * groups + groups -
            // 1. deposit skips waves with zero or non-finite amplitude.
            const WaveRecord& r = records[b * groups + k];
            for (int w = 0; w < 2; ++w)
                deposit(images, r.amplitude[w], r.direction[w][0], r.direction[w][1],
                        r.direction[w][2], scale);
        }
    }
}

// requireEngine and binStep check the engine before each bins() call, so a null engine throws
// before it is dereferenced.
ThreeBandEngineDirectionMap::ThreeBandEngineDirectionMap(PlaneWaveEngine* engine, float floor,
                                                         float attackSeconds, float releaseSeconds,
                                                         float decaySeconds, int s, int order)
    : low(engine, floor, attackSeconds, releaseSeconds, decaySeconds, s, order,
          bandWeights(binStep(engine), requireEngine(engine).bins(), lowBand).view),
      middle(engine, floor, attackSeconds, releaseSeconds, decaySeconds, s, order,
             bandWeights(binStep(engine), requireEngine(engine).bins(), middleBand).view),
      high(engine, floor, attackSeconds, releaseSeconds, decaySeconds, s, order,
           bandWeights(binStep(engine), requireEngine(engine).bins(), highBand).view)
{
}

} // namespace korvat
