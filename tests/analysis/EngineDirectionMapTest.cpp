#include <atomic>
#include <cmath>
#include <complex>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/BinWeightings.h"
#include "analysis/EngineDirectionMap.h"
#include "analysis/PlaneWaveEngine.h"
#include "support/engine/FirstOrderGroups.h"
#include "support/engine/MapImages.h"
#include "support/engine/PlaneWaveEncoding.h"
#include "support/engine/SingleThreadBlas.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using test::directionOf;
using test::energyAt;
using test::energyElsewhere;
using test::imageSum;

using EngineDirectionMapTest = test::SingleThreadBlasTest;

// 1024-point frames at 48 kHz (hop 256, padding 144), first order, no smoothing; ringSeconds
// 0.01 keeps two frames readable.
std::unique_ptr<PlaneWaveEngine> makeEngine(int groups = 1, float ringSeconds = 0.01f)
{
    return std::make_unique<PlaneWaveEngine>(256, 144, 4 * groups, groups, 1, 48000.0f, 0.0f, 0.0f,
                                             0.1f, 50, 0.0f, ringSeconds);
}

// Every bin of every group holds one plane wave of amplitude `amplitude` from `from`.
void processWave(PlaneWaveEngine& engine, const Direction& from, double amplitude)
{
    test::ComplexFrame frame(engine.bins(), engine.inputs);
    for (int j = 0; j < engine.bins(); ++j)
        for (int k = 0; k < engine.groups; ++k)
            test::writeGroup(frame, j, k, {{std::complex<double>(0.0, amplitude), from}});
    engine.process(frame.view(), SplitView<3>{});
}

TEST_F(EngineDirectionMapTest, WeighsEveryBinOfTheEngine)
{
    const auto engine = makeEngine();
    ASSERT_EQ(engine->fftSize, 1024);
    const EngineDirectionMap aWeighted(engine.get(), 0.0f, 0.1f, 0.1f, 1.0f, 8, 1,
                                       BinWeighting::aWeighted);
    const EngineDirectionMap flat(engine.get(), 0.0f, 0.1f, 0.1f, 1.0f, 8, 1, BinWeighting::flat);
    const ThreeBandEngineDirectionMap bands(engine.get(), 0.0f, 0.1f, 0.1f, 1.0f, 8, 1);
    ASSERT_EQ(aWeighted.weights.size(), 513u);
    ASSERT_EQ(flat.weights.size(), 513u);
    const ArrayBuffer<1> a = aWeightingWeights(46.875f, 513);
    const ArrayBuffer<1> low = bandWeights(46.875f, 513, lowBand);
    const ArrayBuffer<1> middle = bandWeights(46.875f, 513, middleBand);
    const ArrayBuffer<1> high = bandWeights(46.875f, 513, highBand);
    for (size_t i = 0; i < 513; ++i)
    {
        EXPECT_EQ(aWeighted.weights[i], a.view.data[i]);
        EXPECT_EQ(flat.weights[i], 1.0f);
        EXPECT_EQ(bands.low.weights[i], low.view.data[i]);
        EXPECT_EQ(bands.middle.weights[i], middle.view.data[i]);
        EXPECT_EQ(bands.high.weights[i], high.view.data[i]);
    }
    // One step is one frame: hop / fs = 256 / 48000 s.
    EXPECT_FLOAT_EQ(aWeighted.attack, std::exp(-256.0f / 48000.0f / 0.1f));
    EXPECT_FLOAT_EQ(aWeighted.decay, std::exp(-256.0f / 48000.0f / 1.0f));

    const float two[2] = {1, 1};
    EXPECT_THROW(EngineDirectionMap(engine.get(), 0.0f, 0.1f, 0.1f, 1.0f, 8, 1,
                                    ArrayView<1>{{2}, const_cast<float*>(two)}),
                 std::invalid_argument);
    EXPECT_THROW(EngineDirectionMap(nullptr, 0.0f, 0.1f, 0.1f, 1.0f, 8, 1, BinWeighting::flat),
                 std::invalid_argument);
    EXPECT_THROW(ThreeBandEngineDirectionMap(nullptr, 0.0f, 0.1f, 0.1f, 1.0f, 8, 1),
                 std::invalid_argument);
}

// Every analysed bin of every group adds its wave's energy times the bin's weight; bins 0 and
// N/2 carry no wave. With two frames in one update the older one is decayed by one step.
TEST_F(EngineDirectionMapTest, DepositsTheWavesOfEveryRecord)
{
    const auto engine = makeEngine(2);
    EngineDirectionMap map(engine.get(), 1e-9f, 0.0f, 0.5f, 0.05f, 32, 1, BinWeighting::flat);
    const Direction a = directionOf(30, 20), b = directionOf(-120, -40);
    processWave(*engine, a, 0.5);
    processWave(*engine, b, 2.0);
    map.update();
    const double d = std::exp(-256.0 / 48000.0 / 0.05);
    const double binsAnalysed = 511.0 * 2.0; // two groups
    EXPECT_NEAR(energyAt(map, a), binsAnalysed * 0.25 * d, 1e-3 * binsAnalysed * 0.25);
    EXPECT_NEAR(energyAt(map, b), binsAnalysed * 4.0, 1e-3 * binsAnalysed * 4.0);
    EXPECT_NEAR(imageSum(map.decayed), energyAt(map, a) + energyAt(map, b),
                1e-3 * energyAt(map, b));
    EXPECT_EQ(map.read.load(), 2 * engine->ring.frameRecords);

    // accumulate adds both waves of a record, each weighted by its bin.
    std::vector<WaveRecord> frame(static_cast<size_t>(engine->ring.frameRecords));
    frame[2 * 10 + 1].kind = 2;
    frame[2 * 10 + 1].amplitude[0] = 1.0f;
    frame[2 * 10 + 1].amplitude[1] = 3.0f;
    for (int k = 0; k < 3; ++k)
    {
        frame[2 * 10 + 1].direction[0][k] = (&a.x)[k];
        frame[2 * 10 + 1].direction[1][k] = (&b.x)[k];
    }
    ArrayBuffer<3> images(2, 32, 32);
    map.accumulate(frame.data(), images.view, 0.5f);
    const MapPixel pa = map.directionPixel(a.x, a.y, a.z), pb = map.directionPixel(b.x, b.y, b.z);
    EXPECT_EQ(images.view(pa.hemisphere, pa.row, pa.column), 0.5f);
    EXPECT_EQ(images.view(pb.hemisphere, pb.row, pb.column), 4.5f);
    EXPECT_NEAR(imageSum(images), 5.0, 1e-6);
    ArrayBuffer<3> small(2, 8, 8);
    EXPECT_THROW(map.accumulate(frame.data(), small.view, 1.0f), std::invalid_argument);
}

// The ring keeps two frames readable and has room for a third that the engine writes: a map two
// frames behind reads both, a map three behind (the whole ring) meets the frame being written
// and starts again from the present.
TEST_F(EngineDirectionMapTest, ALagOfTheWholeRingResets)
{
    const auto engine = makeEngine();
    ASSERT_EQ(engine->ring.frames, 2);
    EngineDirectionMap map(engine.get(), 1e-9f, 0.0f, 0.5f, 1.0f, 32, 1, BinWeighting::flat);
    const Direction a = directionOf(30, 20), b = directionOf(-60, 50);
    processWave(*engine, a, 1.0);
    processWave(*engine, a, 1.0);
    map.update();
    EXPECT_GT(energyAt(map, a), 0.0f);

    for (int i = 0; i < 3; ++i)
        processWave(*engine, a, 1.0);
    // The engine has begun the next frame in the oldest unread slots.
    WaveRecord record;
    record.kind = 1;
    record.amplitude[0] = 1.0f;
    for (int k = 0; k < 3; ++k)
        record.direction[0][k] = (&b.x)[k];
    for (int64_t r = 0; r < engine->ring.frameRecords; ++r)
        engine->ring.store(engine->ring.frameSlot() + r, record);
    map.update();
    EXPECT_EQ(imageSum(map.decayed), 0.0);
    EXPECT_EQ(map.level, map.floor);
    EXPECT_EQ(map.read.load(), 5 * engine->ring.frameRecords);

    engine->ring.publishFrame();
    map.update();
    EXPECT_NEAR(energyAt(map, b), static_cast<float>(engine->ring.frameRecords), 1e-3f);
}

// An engine on one thread writing frames of alternating directions (every wave from a, then
// every wave from b), and a map on another: whatever the map keeps lies at a and b only. Run
// under ThreadSanitizer this is also the check that the map's reading races with nothing.
TEST_F(EngineDirectionMapTest, MapOnAnotherThreadUsesWholeFramesOnly)
{
    // 32-point frames (17 bins) at 1 kHz, a ring of two frames: the engine overtakes the map often.
    PlaneWaveEngine engine(16, 0, 4, 1, 1, 1000.0f, 0.0f, 0.0f, 0.1f, 20, 0.0f, 0.032f);
    EngineDirectionMap map(&engine, 1e-9f, 0.0f, 0.5f, 10.0f, 32, 1, BinWeighting::flat);
    const Direction a = directionOf(30, 20), b = directionOf(-150, -60);
    std::atomic<bool> done{false};
    std::thread producer(
        [&]
        {
            for (int n = 0; n < 3000; ++n)
                processWave(engine, n % 2 == 0 ? a : b, 1.0);
            done.store(true);
        });
    int updates = 0;
    double stray = 0.0;
    while (!done.load() || updates < 10)
    {
        map.update();
        ++updates;
        stray = energyElsewhere(map, {a, b});
        if (stray != 0.0)
            break;
    }
    // The producer ends before any verdict: a test that left with it still running would end
    // the whole test binary.
    producer.join();
    EXPECT_EQ(stray, 0.0) << "update " << updates;
    // However often the engine overtook the map, a frame written while the map keeps up is read.
    map.update();
    processWave(engine, a, 1.0);
    map.update();
    EXPECT_GT(energyAt(map, a), 0.0f);
    EXPECT_EQ(energyElsewhere(map, {a, b}), 0.0);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
