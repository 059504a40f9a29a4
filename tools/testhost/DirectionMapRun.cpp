/*
 * Runs a capsule recording offline through the plug-in's processor with a capture ring attached,
 * feeding a DirectionMap that a helper thread updates every 10 ms. It then picks the brightest
 * well-separated spots of the decayed images, compares them with the simulated waves, prints the
 * results and writes a picture. runWithDirectionMap fixes the order of steps: checks, processor
 * set-up, ring and map creation, capture attach, block-by-block processing with back-pressure, a
 * last update on the calling thread, then detach. brightestSpots is a greedy search over every
 * pixel, and writeDirectionMap hands its result to drawDirectionMap.
 */
#include "tools/testhost/DirectionMapRun.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/dsp/Blas.h"
#include "engine/platform/OpenBlasLibrary.h"
#include "plugin/QuorProcessor.h"
#include "tools/testhost/OutputFile.h"

namespace korvat
{

namespace
{

constexpr int capsuleChannels = 84;

// Updates a map on a thread of its own every 10 ms until it is stopped (or destroyed).
class MapUpdater
{
public:
    // running is declared before thread, so it is already true when the thread first reads it.
    explicit MapUpdater(DirectionMap& map)
        : thread(
              [this, &map]
              {
                  while (running.load())
                  {
                      map.update();
                      std::this_thread::sleep_for(std::chrono::milliseconds(10));
                  }
              })
    {
    }

    ~MapUpdater() { stop(); }

    // Calling stop more than once is harmless, since joinable is false after the first join; the
    // destructor calls it too, so leaving the updater's scope joins the thread.
    void stop()
    {
        running.store(false);
        if (thread.joinable())
            thread.join();
    }

private:
    std::atomic<bool> running{true};
    std::thread thread;
};

double degreesBetween(const Direction& a, const Direction& b)
{
    // Assumes unit vectors; the clamp keeps acos from returning NaN when rounding pushes the dot
    // product past 1 or -1.
    const double dot = double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z;
    return std::acos(std::clamp(dot, -1.0, 1.0)) / radiansPerDegree;
}

} // namespace

MapRun runWithDirectionMap(const juce::AudioBuffer<float>& capsules, double sampleRate,
                           const MapRunSettings& settings)
{
    // Each precondition is checked before any processor is built, and a failure throws
    // runtime_error with its reason.
    if (!openBlas().isLoaded())
        throw std::runtime_error("a direction map needs OpenBLAS (the settings' \"openblas\")");
    if (capsules.getNumChannels() < capsuleChannels)
        throw std::runtime_error(
            "a direction map needs the 84 capsule signals; the recording has " +
            std::to_string(capsules.getNumChannels()) + " channels");
    if (settings.order < 1 || settings.order > 5)
        throw std::runtime_error("a direction map needs an encoding order of 1 to 5");
    openblas_set_num_threads(1);

    QuorProcessor processor;
    processor.setInput(QuorProcessor::dawInput);
    processor.setOrder(settings.order);
    processor.setGain(settings.gain);
    processor.setRateAndBufferSizeDetails(sampleRate, settings.blockFrames);
    processor.prepareToPlay(sampleRate, settings.blockFrames);
    MapRun run;
    run.format = processor.captureFormat();
    // captureFormat is read only after prepareToPlay has built the chain; zero bins means no
    // capture is possible.
    if (run.format.bins < 1)
        throw std::runtime_error("the chain built for the recording has no array core");

    // At least four entries. For example, a ringSeconds of 2 with an entrySeconds of 0.02 gives
    // 100.
    const auto entries = static_cast<int64_t>(
        std::max(4.0, std::ceil(settings.ringSeconds / run.format.entrySeconds)));
    const auto ring = std::make_shared<DirectionMap::Ring>(entries, CaptureEntry(run.format.bins));
    // A non-positive decaySeconds means no decay: an infinite time constant.
    const double decaySeconds = settings.decaySeconds > 0.0
                                    ? settings.decaySeconds
                                    : std::numeric_limits<double>::infinity();
    // Instant attack and a slow release: with no decay the level is the images' peak.
    run.map = std::make_unique<DirectionMap>(
        static_cast<float>(run.format.binHz), ring, static_cast<float>(run.format.entrySeconds),
        1e-30f, 0.0f, 1.0f, static_cast<float>(decaySeconds), settings.pixels, settings.order);
    // Capture is attached only after the map that reads the ring exists.
    processor.attachCapture(ring);

    const int frames = capsules.getNumSamples();
    // The block has room for the larger channel count. It is cleared for every block, so channels
    // past the 84 capsules, and the tail of a short last block, stay silent.
    const int channels =
        std::max(processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels());
    juce::AudioBuffer<float> block(channels, settings.blockFrames);
    juce::MidiBuffer midi;
    {
        MapUpdater updater(*run.map);
        for (int start = 0; start < frames; start += settings.blockFrames)
        {
            // Offline, the chain may outrun the map: it waits while half the ring is unread.
            while (ring->written.load() - run.map->read.load() > entries / 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const int count = std::min(settings.blockFrames, frames - start);
            block.clear();
            for (int c = 0; c < std::min(capsuleChannels, channels); ++c)
                block.copyFrom(c, 0, capsules, c, start, count);
            processor.processBlock(block, midi);
        }
        // The updater is joined first, so the final update on this thread reads what remains
        // without two updates running at once.
        updater.stop();
    }
    run.map->update();
    // Detached under the chain's frame lock: no frame holds the ring once this returns.
    processor.attachCapture(nullptr);
    processor.releaseResources();
    // The total number of entries written over the run, reported by writeDirectionMap.
    run.entries = ring->written.load();
    return run;
}

// Greedy: each round takes the strongest pixel not yet covered, records it in dB below the map's
// level, and covers every pixel within separationDegrees of it. Spots come out strongest first,
// and fewer than count are returned once every candidate is covered.
std::vector<MapSpot> brightestSpots(const HemisphereImages& map, int count,
                                    double separationDegrees)
{
    struct Candidate
    {
        MapPixel pixel;
        Direction direction;
        float energy;
        bool taken;
    };
    const int s = map.size();
    std::vector<Candidate> candidates;
    for (int h = 0; h < 2; ++h)
        for (int r = 0; r < s; ++r)
            for (int c = 0; c < s; ++c)
            {
                const float energy = map.decayed.view(h, r, c);
                // Pixels with no energy or zero solid angle never become spots.
                if (energy > 0.0f && map.pixelSolidAngle(r, c) > 0.0f)
                    candidates.push_back(
                        {{h, r, c}, map.pixelDirection(float(r), float(c), h), energy, false});
            }
    const float level = std::max(map.level, 1e-30f);
    std::vector<MapSpot> spots;
    while (static_cast<int>(spots.size()) < count)
    {
        const Candidate* best = nullptr;
        for (const Candidate& candidate : candidates)
            if (!candidate.taken && (best == nullptr || candidate.energy > best->energy))
                best = &candidate;
        if (best == nullptr)
            break;
        // A pixel at one tenth of the map's level reads -10 dB.
        spots.push_back({best->direction, best->pixel, 10.0f * std::log10(best->energy / level)});
        const Direction centre = best->direction;
        for (Candidate& candidate : candidates)
            if (degreesBetween(candidate.direction, centre) < separationDegrees)
                candidate.taken = true;
    }
    return spots;
}

void writeDirectionMap(const juce::AudioBuffer<float>& capsules, double sampleRate,
                       const MapRunSettings& settings, const std::vector<Direction>& truth,
                       const std::string& source, const juce::File& png)
{
    const MapRun run = runWithDirectionMap(capsules, sampleRate, settings);
    const DirectionMap& map = *run.map;
    const double entriesPerSecond = 1.0 / run.format.entrySeconds;
    std::printf("direction map: order-%d chain, %d bins A-weighted (%.3f Hz apart), %.1f entries "
                "per second; %lld entries\n",
                settings.order, run.format.bins, run.format.binHz, entriesPerSecond,
                static_cast<long long>(run.entries));
    const double levelDb = 10.0 * std::log10(std::max(map.level, 1e-30f));
    std::printf("map level (its brightest pixel's energy): %.1f dB\n", levelDb);

    // Spots within 20 dB of the level, as many as there are simulated waves (at least 3).
    std::vector<MapSpot> spots =
        brightestSpots(map, std::max<int>(3, static_cast<int>(truth.size())), 20.0);
    // Up to max(3, waves) spots 20 degrees apart are found; those more than 20 dB below the level
    // are then dropped, so fewer may remain.
    std::erase_if(spots, [](const MapSpot& spot) { return spot.decibels < -20.0f; });
    for (size_t i = 0; i < spots.size(); ++i)
    {
        const MapSpot& spot = spots[i];
        std::printf("spot %zu: azimuth %7.2f deg   elevation %6.2f deg   %6.1f dB", i + 1,
                    azimuthDegreesOf(spot.direction), elevationDegreesOf(spot.direction),
                    static_cast<double>(spot.decibels));
        if (!truth.empty())
        {
            // Finds the wave nearest in angle; wave numbers are printed from 1, matching the
            // marks' labels.
            size_t nearest = 0;
            for (size_t k = 1; k < truth.size(); ++k)
                if (degreesBetween(truth[k], spot.direction) <
                    degreesBetween(truth[nearest], spot.direction))
                    nearest = k;
            std::printf("   %.2f deg from wave %zu", degreesBetween(truth[nearest], spot.direction),
                        nearest + 1);
        }
        std::printf("\n");
    }
    for (size_t k = 0; k < truth.size(); ++k)
        std::printf("wave %zu: azimuth %7.2f deg   elevation %6.2f deg\n", k + 1,
                    azimuthDegreesOf(truth[k]), elevationDegreesOf(truth[k]));

    MapPicture picture;
    picture.caption.add(juce::String(source));
    // The top frequency is bins times binHz; for example, 256 bins 93.75 Hz apart give 24.0 kHz.
    picture.caption.add(
        "The plug-in's order-" + juce::String(settings.order) +
        " chain: the array core's plane waves in " + juce::String(run.format.bins) +
        " bins up to " + juce::String(run.format.bins * run.format.binHz / 1000.0, 1) +
        " kHz, A-weighted, " + juce::String(entriesPerSecond, 0) + " frames per second");
    picture.caption.add(juce::String(settings.pixels) + " x " + juce::String(settings.pixels) +
                        " pixels per hemisphere (equal-area, seen from above); decay " +
                        (settings.decaySeconds > 0.0 ? juce::String(settings.decaySeconds, 2) + " s"
                                                     : juce::String("none (the whole recording)")));
    for (size_t k = 0; k < truth.size(); ++k)
        picture.marks.push_back({truth[k], juce::String(static_cast<int>(k) + 1)});
    picture.spots = spots;
    writePng(drawDirectionMap(map, picture), png);
    std::printf("map written to %s\n", png.getFullPathName().toRawUTF8());
}

} // namespace korvat
