#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/BinWeightings.h"
#include "analysis/DirectionMap.h"
#include "engine/encoder/PlaneWaves.h"
#include "engine/parallel/ParPool.h"
#include "support/engine/AmbisonicPlaneWave.h"
#include "support/engine/HostChainRig.h"
#include "support/engine/LoopedArrayRecording.h"
#include "support/engine/MapImages.h"
#include "support/engine/PlaneWaveEncoding.h"
#include "support/engine/SingleThreadBlas.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using Ring = DirectionMap::Ring;
using test::angleBetween;
using test::directionOf;
using test::energyAt;
using test::energyElsewhere;
using test::imageSum;

std::shared_ptr<Ring> makeRing(int64_t entries, int bins)
{
    return std::make_shared<Ring>(entries, CaptureEntry(bins));
}

struct Wave
{
    int bin;
    float amplitude;
    Direction from;
};

// Fills the entry the producer writes next as the array core does (every bin's 16 slots, the
// waves of a bin first), without publishing it.
void fillCurrent(Ring& ring, const std::vector<Wave>& waves, std::optional<int> count = {})
{
    CaptureEntry& entry = ring.current();
    for (int j = 0; j < entry.bins(); ++j)
    {
        float amplitudes[maxPlaneWaves] = {};
        Direction directions[maxPlaneWaves] = {};
        int n = 0;
        for (const Wave& w : waves)
            if (w.bin == j && n < maxPlaneWaves)
            {
                amplitudes[n] = w.amplitude;
                directions[n] = w.from;
                ++n;
            }
        entry.store(j, amplitudes, directions, count && n > 0 ? *count : n);
    }
}

void publish(Ring& ring, const std::vector<Wave>& waves)
{
    fillCurrent(ring, waves);
    ring.advance();
}

// A flat map of 32 x 32 pixels and order 1 on the ring.
std::unique_ptr<DirectionMap> flatMap(const std::shared_ptr<Ring>& ring, float dt = 0.01f,
                                      float floor = 1e-6f, float attack = 0.05f,
                                      float release = 0.3f, float decay = 0.2f)
{
    return std::make_unique<DirectionMap>(ring, dt, floor, attack, release, decay, 32, 1);
}

using DirectionMapTest = test::SingleThreadBlasTest;

const Direction front = {1, 0, 0};
const Direction up = {0, 0, 1};
const Direction left = {0, 1, 0};

TEST_F(DirectionMapTest, DepositsEveryNewEntryDecayedByItsAge)
{
    const auto ring = makeRing(8, 4);
    publish(*ring, {{1, 1.0f, front}}); // before the map: never read
    const float binWeights[4] = {0.5f, 1.0f, 2.0f, 4.0f};
    DirectionMap map(ring, 0.01f, 1e-6f, 0.0f, 0.3f, 0.2f, 32, 1,
                     {{4}, const_cast<float*>(binWeights)});
    EXPECT_EQ(map.read.load(), 1);

    const Direction a = directionOf(30, 20), b = directionOf(-120, -40);
    publish(*ring, {{0, 2.0f, a}, {3, 1.0f, b}});
    publish(*ring, {{2, 1.0f, a}});
    publish(*ring, {{1, 3.0f, b}, {1, 1.0f, a}});
    map.update();
    EXPECT_EQ(map.read.load(), 4);
    const double d = std::exp(-0.01 / 0.2);
    EXPECT_NEAR(energyAt(map, a), 4.0 * 0.5 * d * d + 1.0 * 2.0 * d + 1.0 * 1.0, 1e-5);
    EXPECT_NEAR(energyAt(map, b), 1.0 * 4.0 * d * d + 9.0 * 1.0, 1e-5);
    EXPECT_NEAR(imageSum(map.decayed), energyAt(map, a) + energyAt(map, b), 1e-5);
    EXPECT_EQ(energyAt(map, front), 0.0f);

    // Nothing new: images and level stay as they are.
    const ArrayBuffer<3> before = map.decayed;
    const float level = map.level;
    map.update();
    EXPECT_EQ(map.level, level);
    for (int64_t i = 0; i < before.view.count(); ++i)
        ASSERT_EQ(map.decayed.view.data[i], before.view.data[i]);

    // One more entry decays the rest by one step.
    publish(*ring, {});
    map.update();
    EXPECT_NEAR(energyAt(map, b), (4.0 * d * d + 9.0) * d, 1e-5);
}

// A burst of entries, then silence: the decayed image follows the decay time; the level rises
// with the attack time towards the peak and falls with the release time, never below the floor.
TEST_F(DirectionMapTest, LevelFollowsABurstThenSilence)
{
    const double dt = 0.01, attack = 0.05, release = 0.3, floor = 0.02;
    for (const int entriesPerUpdate : {1, 5})
    {
        const auto ring = makeRing(16, 2);
        // No memory in the images (decay time 0): each update's peak is its newest entry's.
        const auto map =
            flatMap(ring, float(dt), float(floor), float(attack), float(release), 0.0f);
        const double energy = 4.0; // amplitude 2
        for (int n = 1; n <= 40; ++n)
        {
            publish(*ring, {{1, 2.0f, up}});
            if (n % entriesPerUpdate != 0)
                continue;
            map->update();
            const double expected = energy - (energy - floor) * std::exp(-n * dt / attack);
            ASSERT_NEAR(map->level, expected, 1e-4 * energy) << n;
        }
        const double top = map->level;
        for (int n = 1; n <= 200; ++n)
        {
            publish(*ring, {});
            if (n % entriesPerUpdate != 0)
                continue;
            map->update();
            const double expected = std::max(top * std::exp(-n * dt / release), floor);
            ASSERT_NEAR(map->level, expected, 1e-4 * energy) << n;
            ASSERT_GE(map->level, float(floor));
        }
        EXPECT_EQ(map->level, float(floor));
    }

    // With a decay time, one burst entry fades as exp(-t / decaySeconds).
    const auto ring = makeRing(16, 2);
    const auto map = flatMap(ring, float(dt), float(floor), float(attack), float(release), 0.1f);
    publish(*ring, {{0, 1.0f, left}});
    map->update();
    for (int n = 1; n <= 30; ++n)
    {
        publish(*ring, {});
        if (n % 3 != 0)
            continue;
        map->update();
        ASSERT_NEAR(energyAt(*map, left), std::exp(-n * dt / 0.1), 1e-5) << n;
    }
}

// A map that lags by the whole ring reads the slot the producer fills next: here the producer
// has half written it. The map starts again from the present instead.
TEST_F(DirectionMapTest, ALagOfTheWholeRingResets)
{
    const auto ring = makeRing(4, 2);
    const auto map = flatMap(ring);
    const Direction a = directionOf(30, 20), b = directionOf(-60, 50);
    publish(*ring, {{0, 1.0f, a}});
    map->update();
    ASSERT_GT(energyAt(*map, a), 0.0f);
    for (int i = 0; i < 4; ++i)
        publish(*ring, {{0, 1.0f, a}});
    fillCurrent(*ring, {{0, 1.0f, b}}); // the next entry, in the oldest unread slot
    map->update();
    EXPECT_EQ(energyAt(*map, b), 0.0f);
    EXPECT_EQ(imageSum(map->decayed), 0.0);
    EXPECT_EQ(map->level, map->floor);
    EXPECT_EQ(map->read.load(), 5);

    // From there on it follows the ring again.
    ring->advance();
    map->update();
    EXPECT_NEAR(energyAt(*map, b), 1.0f, 1e-6f);
    EXPECT_EQ(map->read.load(), 6);
}

TEST_F(DirectionMapTest, ALagBeyondTheRingResets)
{
    const auto ring = makeRing(4, 2);
    const auto map = flatMap(ring);
    const Direction a = directionOf(30, 20), b = directionOf(-60, 50);
    publish(*ring, {{0, 1.0f, a}});
    map->update();
    for (int i = 0; i < 7; ++i)
        publish(*ring, {{0, 1.0f, a}});
    map->update();
    EXPECT_EQ(imageSum(map->decayed), 0.0);
    EXPECT_EQ(map->read.load(), 8);
    publish(*ring, {{1, 1.0f, b}});
    map->update();
    EXPECT_EQ(energyAt(*map, a), 0.0f);
    EXPECT_NEAR(energyAt(*map, b), 1.0f, 1e-6f);

    // A lag of one less than the ring is read whole.
    for (int i = 0; i < 3; ++i)
        publish(*ring, {{1, 1.0f, a}});
    map->update();
    EXPECT_GT(energyAt(*map, a), 2.0f);
    EXPECT_EQ(map->read.load(), 12);
}

// NaN or infinite amplitudes and directions, and silent waves, are left out; the rest of the
// entry still lands, and the images and the level stay finite.
TEST_F(DirectionMapTest, WavesThatAreNotNumbersAreLeftOut)
{
    const auto ring = makeRing(4, 3);
    const auto map = flatMap(ring);
    const float nan = std::nanf(""), inf = INFINITY;
    const Direction a = directionOf(30, 20);
    publish(*ring, {{0, nan, a},
                    {0, inf, a},
                    {0, -inf, a},
                    {0, 1e30f, a}, // its square is infinite
                    {0, 0.0f, a},
                    {0, -0.0f, a},
                    {1, 1.0f, Direction{nan, 0, 0}},
                    {1, 1.0f, Direction{0, inf, 0}},
                    {1, 1.0f, Direction{0, 0, -inf}},
                    {2, 0.5f, a},
                    {2, -0.5f, a}});
    map->update();
    for (int64_t i = 0; i < map->decayed.view.count(); ++i)
        ASSERT_TRUE(std::isfinite(map->decayed.view.data[i])) << i;
    EXPECT_NEAR(energyAt(*map, a), 0.5f, 1e-6f);
    EXPECT_NEAR(imageSum(map->decayed), 0.5, 1e-6);
    EXPECT_TRUE(std::isfinite(map->level));
}

// A count above 16 reads as 16, so the map never takes the next bin's first wave (or memory past
// the entry) for a 17th wave of this one; a negative count as 0.
TEST_F(DirectionMapTest, CountsBeyondSixteenWavesReadAsSixteen)
{
    const auto ring = makeRing(4, 2);
    const float binWeights[2] = {1.0f, 0.0f};
    DirectionMap map(ring, 0.01f, 1e-6f, 0.0f, 0.3f, 1.0f, 32, 1,
                     {{2}, const_cast<float*>(binWeights)});
    const Direction a = directionOf(30, 20), b = directionOf(-100, -50);
    std::vector<Wave> waves(16, Wave{0, 1.0f, a});
    waves.push_back({1, 1.0f, b});
    fillCurrent(*ring, waves, 17);
    ring->advance();
    map.update();
    EXPECT_NEAR(energyAt(map, a), 16.0f, 1e-5f);
    EXPECT_EQ(energyAt(map, b), 0.0f);

    fillCurrent(*ring, {{0, 1.0f, b}}, -3);
    ring->advance();
    map.update();
    EXPECT_EQ(energyAt(map, b), 0.0f);
}

TEST_F(DirectionMapTest, RefusesRingsAndWeightsThatDoNotMatch)
{
    const float three[3] = {1, 1, 1};
    const ArrayView<1> threeWeights{{3}, const_cast<float*>(three)};
    EXPECT_THROW(DirectionMap(nullptr, 0.01f, 0.0f, 0.1f, 0.1f, 1.0f, 8, 1, threeWeights),
                 std::invalid_argument);
    EXPECT_THROW(DirectionMap(nullptr, 0.01f, 0.0f, 0.1f, 0.1f, 1.0f, 8, 1), std::invalid_argument);
    EXPECT_THROW(DirectionMap(46.875f, nullptr, 0.01f, 0.0f, 0.1f, 0.1f, 1.0f, 8, 1),
                 std::invalid_argument);
    // A ring without entries has no slot to read the bin count from.
    const auto empty = makeRing(0, 3);
    EXPECT_THROW(DirectionMap(empty, 0.01f, 0.0f, 0.1f, 0.1f, 1.0f, 8, 1, threeWeights),
                 std::invalid_argument);
    EXPECT_THROW(DirectionMap(empty, 0.01f, 0.0f, 0.1f, 0.1f, 1.0f, 8, 1), std::invalid_argument);
    EXPECT_THROW(DirectionMap(46.875f, empty, 0.01f, 0.0f, 0.1f, 0.1f, 1.0f, 8, 1),
                 std::invalid_argument);
    EXPECT_THROW(ThreeBandDirectionMap(46.875f, empty, 0.01f, 0.0f, 0.1f, 0.1f, 1.0f, 8, 1),
                 std::invalid_argument);
    // One weight per bin of the entries, and entries all alike.
    const auto ring = makeRing(4, 4);
    EXPECT_THROW(DirectionMap(ring, 0.01f, 0.0f, 0.1f, 0.1f, 1.0f, 8, 1, threeWeights),
                 std::invalid_argument);
    const auto mixed = makeRing(4, 3);
    mixed->storage[2] = CaptureEntry(5);
    EXPECT_THROW(DirectionMap(mixed, 0.01f, 0.0f, 0.1f, 0.1f, 1.0f, 8, 1, threeWeights),
                 std::invalid_argument);
    EXPECT_NO_THROW(
        DirectionMap(makeRing(4, 3), 0.01f, 0.0f, 0.1f, 0.1f, 1.0f, 8, 1, threeWeights));

    // accumulate takes entries of the map's bins and image pairs of its size only.
    DirectionMap map(makeRing(4, 3), 0.01f, 0.0f, 0.1f, 0.1f, 1.0f, 8, 1, threeWeights);
    ArrayBuffer<3> images(2, 8, 8);
    ArrayBuffer<3> small(2, 4, 4);
    EXPECT_THROW(map.accumulate(CaptureEntry(4), images.view, 1.0f), std::invalid_argument);
    EXPECT_THROW(map.accumulate(CaptureEntry(3), small.view, 1.0f), std::invalid_argument);
    EXPECT_NO_THROW(map.accumulate(CaptureEntry(3), images.view, 1.0f));
}

TEST_F(DirectionMapTest, WeightedConstructorsWeighTheEntriesBins)
{
    const auto ring = makeRing(4, 426);
    const float binHz = 48000.0f / 1024.0f;
    const DirectionMap aWeighted(binHz, ring, 0.004f, 0.0f, 0.1f, 0.1f, 1.0f, 8, 1);
    const DirectionMap flat(ring, 0.004f, 0.0f, 0.1f, 0.1f, 1.0f, 8, 1);
    const ThreeBandDirectionMap bands(binHz, ring, 0.004f, 0.0f, 0.1f, 0.1f, 1.0f, 8, 1);
    const ArrayBuffer<1> a = aWeightingWeights(binHz, 426);
    const ArrayBuffer<1> low = bandWeights(binHz, 426, lowBand);
    const ArrayBuffer<1> middle = bandWeights(binHz, 426, middleBand);
    const ArrayBuffer<1> high = bandWeights(binHz, 426, highBand);
    ASSERT_EQ(aWeighted.weights.size(), 426u);
    ASSERT_EQ(flat.weights.size(), 426u);
    for (size_t i = 0; i < 426; ++i)
    {
        EXPECT_EQ(aWeighted.weights[i], a.view.data[i]);
        EXPECT_EQ(flat.weights[i], 1.0f);
        EXPECT_EQ(bands.low.weights[i], low.view.data[i]);
        EXPECT_EQ(bands.middle.weights[i], middle.view.data[i]);
        EXPECT_EQ(bands.high.weights[i], high.view.data[i]);
    }
    EXPECT_EQ(aWeighted.weights[0], 0.0f);
}

// A producer that writes two kinds of entry (every wave of every bin from a with amplitude 1, or
// from b with amplitude 2) into a ring of two entries, each slot alternating between them, and a
// map on another thread that falls behind it again and again. The map does not decay, so whole
// entries leave energy at a in multiples of 512 (32 bins of 16 waves) and at b in multiples of
// 2048, and nowhere else. A wave read while the producer overwrote it would take its amplitude
// from one kind and its direction (or part of it) from the other. Run under ThreadSanitizer this
// is also the check that reading the ring races with nothing.
TEST_F(DirectionMapTest, MapOnAnotherThreadUsesWholeEntriesOnly)
{
    constexpr int bins = 32;
    constexpr double aEntry = bins * maxPlaneWaves, bEntry = 4.0 * aEntry;
    const auto ring = makeRing(2, bins);
    const Direction a = directionOf(30, 20), b = directionOf(-150, -60);
    float aAmplitudes[maxPlaneWaves], bAmplitudes[maxPlaneWaves];
    Direction aDirections[maxPlaneWaves], bDirections[maxPlaneWaves];
    for (int k = 0; k < maxPlaneWaves; ++k)
    {
        aAmplitudes[k] = 1.0f;
        bAmplitudes[k] = 2.0f;
        aDirections[k] = a;
        bDirections[k] = b;
    }
    const auto map = flatMap(ring, 0.01f, 1e-6f, 0.01f, 0.1f, INFINITY);
    const auto wholeEntries = [&](int update)
    {
        const double atA = energyAt(*map, a), atB = energyAt(*map, b);
        EXPECT_EQ(energyElsewhere(*map, {a, b}), 0.0) << "update " << update;
        EXPECT_EQ(std::fmod(atA, aEntry), 0.0) << "update " << update << ": " << atA;
        EXPECT_EQ(std::fmod(atB, bEntry), 0.0) << "update " << update << ": " << atB;
        return !::testing::Test::HasFailure();
    };

    // As the array core writes an entry: the bins' stores, then the advance.
    const auto publishKind = [&](bool fromA)
    {
        CaptureEntry& entry = ring->current();
        for (int j = 0; j < bins; ++j)
            entry.store(j, fromA ? aAmplitudes : bAmplitudes, fromA ? aDirections : bDirections,
                        maxPlaneWaves);
        ring->advance();
    };

    // Between entries the producer pauses for a random few microseconds, about what the map
    // needs to read an entry, so that the map starts reading at lags of 0 and 1 as often as it
    // finds itself a whole ring behind, and is now and then overtaken while it reads.
    std::atomic<bool> done{false};
    std::thread producer(
        [&]
        {
            std::mt19937 rng(5);
            std::uniform_int_distribution<int> pause(0, 12);
            for (int n = 0; n < 6000; ++n)
            {
                publishKind((n / 2) % 2 == 0); // each slot alternates between the kinds
                const auto until =
                    std::chrono::steady_clock::now() + std::chrono::microseconds(pause(rng));
                while (std::chrono::steady_clock::now() < until)
                {
                }
            }
            done.store(true);
        });
    int updates = 0;
    while (!done.load() || updates < 10)
    {
        map->update();
        if (!wholeEntries(++updates))
            break;
    }
    producer.join();
    // Once the producer rests, the map follows it again.
    map->update();
    publishKind(true);
    map->update();
    EXPECT_GT(energyAt(*map, a), 0.0f);
    wholeEntries(updates + 1);
}

// The array core of a running order-3 host chain captures into a ring that a map on another
// thread follows; the chain's input is one plane wave from a known direction. The map's brightest
// pixel lies on the wave's direction.
TEST_F(DirectionMapTest, FollowsALiveChainOnAnotherThread)
{
    constexpr int hostFrames = 256;
    ParPool pool(2, 0);
    test::HostChainRig rig(3, hostFrames, &pool);
    const Direction from = directionOf(-40, 25);
    // Sines spread over the core's range, a whole number of cycles per loop of 0.25 s.
    std::vector<double> hz;
    for (double f = 300.0; f < 8000.0; f *= 1.12)
        hz.push_back(f);
    const test::LoopedArrayRecording recording(from, 48000.0, 12000, hz, 0.01, 25.0f,
                                               {2, 6400, 0, 0, 0});

    std::vector<float> block(size_t{hostFrames} * 84);
    int64_t played = 0;
    const auto play = [&](int blocks)
    {
        for (int i = 0; i < blocks; ++i)
        {
            recording.fill(played, hostFrames, block.data());
            played += hostFrames;
            rig.push(block.data());
        }
    };
    play(4); // the chain has started and knows its format
    const CaptureFormat format = rig.node.captureFormat();
    ASSERT_EQ(format.bins, 426);
    EXPECT_DOUBLE_EQ(format.binHz, 46.875);
    // Host blocks of 256 frames are longer than the chain's 4 ms: each is one frame.
    EXPECT_DOUBLE_EQ(format.entrySeconds, 256 / 48000.0);

    const auto ring = makeRing(64, format.bins);
    DirectionMap map(static_cast<float>(format.binHz), ring,
                     static_cast<float>(format.entrySeconds), 1e-12f, 0.01f, 0.5f, 1.0f, 32, 3);
    rig.node.attachCapture(ring);

    std::atomic<bool> done{false};
    std::thread reader(
        [&]
        {
            while (!done.load())
            {
                map.update();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    // About 0.4 s of audio; the chain waits for the map when it would overtake it, as an offline
    // renderer may (a live chain would not: its map resets instead).
    for (int i = 0; i < 75; ++i)
    {
        while (ring->written.load() - map.read.load() > ring->size / 2)
            std::this_thread::yield();
        play(1);
    }
    done.store(true);
    reader.join();
    map.update();
    rig.node.attachCapture(nullptr);
    EXPECT_GT(ring->written.load(), 50);

    MapPixel brightest;
    float peak = 0.0f;
    for (int h = 0; h < 2; ++h)
        for (int r = 0; r < 32; ++r)
            for (int c = 0; c < 32; ++c)
                if (map.decayed.view(h, r, c) > peak)
                {
                    peak = map.decayed.view(h, r, c);
                    brightest = {h, r, c};
                }
    ASSERT_GT(peak, 0.0f);
    const Direction seen =
        map.pixelDirection(float(brightest.row), float(brightest.column), brightest.hemisphere);
    EXPECT_LT(angleBetween(seen, from), 8.0 * std::numbers::pi / 180.0);
    EXPECT_GE(map.level, peak * 0.5f);

    // Detached, the chain writes nothing more into it.
    const int64_t written = ring->written.load();
    play(8);
    EXPECT_EQ(ring->written.load(), written);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
