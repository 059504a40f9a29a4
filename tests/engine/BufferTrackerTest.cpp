#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/Graph.h"
#include "engine/tracking/BufferTracker.h"
#include "support/CaseName.h"
#include "support/engine/ManualClock.h"
#include "support/engine/StreamNodes.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using test::CaptureSink;
using test::isUnbrokenRamp;
using test::ManualClock;
using test::RampSource;

// ---------------------------------------------------------------------------
// SlidingQuantiles

// Order-statistic interpolation computed from a sorted copy.
double bruteQuantile(std::vector<double> window, double p)
{
    std::sort(window.begin(), window.end());
    const int64_t n = int64_t(window.size());
    if (n == 0)
        return std::numeric_limits<double>::quiet_NaN();
    if (n == 1)
        return window[0];
    const double t = n * p - 0.5;
    const int64_t k = std::clamp<int64_t>(int64_t(std::floor(t)), 0, n - 2);
    return window[size_t(k)] + (t - k) * (window[size_t(k + 1)] - window[size_t(k)]);
}

struct QuantileCase
{
    size_t length;
    std::vector<double> probabilities;
    int distinctValues; // 0: continuous values; else integers 0 .. distinctValues-1 (ties)
};

class SlidingQuantilesBrute : public ::testing::TestWithParam<QuantileCase>
{
};

TEST_P(SlidingQuantilesBrute, AgreesWithSortingTheWindow)
{
    const QuantileCase c = GetParam();
    SlidingQuantiles stats(c.length, c.probabilities);
    std::mt19937 rng(3);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> integer(0, std::max(c.distinctValues - 1, 0));
    std::vector<double> inserted;
    for (size_t k = 1; k <= 6 * c.length; ++k)
    {
        const double x = c.distinctValues > 0 ? integer(rng) : normal(rng);
        inserted.push_back(x);
        stats.insert(x);
        // The newest ceil(k/2) values until the window is full, then the newest length.
        const size_t held = std::min((k + 1) / 2, c.length);
        ASSERT_EQ(stats.size(), held) << k;
        const std::vector<double> window(inserted.end() - long(held), inserted.end());
        ASSERT_EQ(stats.writeCount - stats.readCount, held);
        for (size_t i = 0; i < c.probabilities.size(); ++i)
            ASSERT_NEAR(stats.quantile(i), bruteQuantile(window, c.probabilities[i]), 1e-12)
                << "insert " << k << " p " << c.probabilities[i];
    }
    stats.reset();
    EXPECT_TRUE(std::isnan(stats.quantile(0)));
    stats.insert(4.5);
    EXPECT_EQ(stats.quantile(0), 4.5);
}

INSTANTIATE_TEST_SUITE_P(Windows, SlidingQuantilesBrute,
                         ::testing::Values(QuantileCase{128, {0.5, 0.984375, 0.9921875}, 0},
                                           QuantileCase{128, {0.5, 0.984375, 0.9921875}, 5},
                                           QuantileCase{7, {0.0, 0.1, 0.5, 0.9, 1.0}, 0},
                                           QuantileCase{16, {0.25, 0.75, 1.0}, 2},
                                           QuantileCase{3, {0.5}, 0}),
                         [](const auto& info)
                         {
                             return test::caseName("window", info.param.length, "quantiles",
                                                   info.param.probabilities.size(), "distinct",
                                                   info.param.distinctValues);
                         });

TEST(SlidingQuantiles, FullWindowQuantilesAreMeansOfNeighbours)
{
    SlidingQuantiles stats(128, {0.5, 0.984375, 0.9921875});
    std::vector<double> inserted;
    for (int k = 0; k < 255; ++k)
    {
        inserted.push_back(k * 0.5);
        stats.insert(inserted.back());
    }
    std::vector<double> x(inserted.end() - 128, inserted.end());
    std::sort(x.begin(), x.end());
    EXPECT_DOUBLE_EQ(stats.quantile(0), (x[63] + x[64]) / 2);
    EXPECT_DOUBLE_EQ(stats.quantile(1), (x[125] + x[126]) / 2);
    EXPECT_DOUBLE_EQ(stats.quantile(2), (x[126] + x[127]) / 2);
}

// ---------------------------------------------------------------------------
// SlewSmoother

struct SlewCase
{
    const char* what;
    int stages;
    double coefficient, maxStep, jumpThreshold;
    std::vector<double> inputs, outputs;
};

class SlewSmootherTable : public ::testing::TestWithParam<SlewCase>
{
};

TEST_P(SlewSmootherTable, Outputs)
{
    const SlewCase c = GetParam();
    SlewSmoother smoother;
    smoother.configure(c.stages, c.coefficient, c.maxStep, c.jumpThreshold);
    for (size_t i = 0; i < c.inputs.size(); ++i)
        EXPECT_NEAR(smoother.update(c.inputs[i]), c.outputs[i], 1e-12) << c.what << " step " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SlewSmootherTable,
    ::testing::Values(
        // The first input is taken as it is, then a one-pole step response.
        SlewCase{"one pole", 1, 0.5, 0, 0, {2, 4, 4, 4}, {2, 3, 3.5, 3.75}},
        // Two poles: states (2,2) -> (3, 2.5) -> (3.5, 3).
        SlewCase{"two poles", 2, 0.5, 0, 0, {2, 4, 4}, {2, 2.5, 3}},
        // Slew limit 0.1: the cascade moves by 0.5, the output by 0.1 towards the input.
        SlewCase{"rising, limited", 1, 0.5, 0.1, 0, {0, 1, 1}, {0, 0.1, 0.2}},
        SlewCase{"falling, limited", 1, 0.5, 0.1, 0, {0, -1, -1}, {0, -0.1, -0.2}},
        // Moves below the limit are followed exactly.
        SlewCase{"small move", 1, 0.5, 0.3, 0, {0, 0.4}, {0, 0.2}},
        // Beyond the jump threshold output and states jump to the input.
        SlewCase{"jump", 1, 0.5, 0.1, 1.0, {0, 3, 3, 2.8}, {0, 3, 3, 2.9}},
        SlewCase{"no jump below threshold", 1, 0.5, 0.1, 1.0, {0, 1.9}, {0, 0.1}}),
    [](const auto& info) { return test::caseName(info.param.what); });

TEST(SlewSmoother, ClearStartsAfresh)
{
    SlewSmoother smoother;
    smoother.configure(3, 0.01, 0.001, 0);
    smoother.update(1.0);
    // Three stages of 0.01 move 1 -> 1.04 -> 1.0004 -> 1.000004, within the step.
    EXPECT_NEAR(smoother.update(5.0), 1.000004, 1e-12);
    smoother.clear();
    EXPECT_EQ(smoother.update(7.0), 7.0);
    EXPECT_EQ(smoother.update(7.0), 7.0) << "states were set to the input";
}

// ---------------------------------------------------------------------------
// TrendFit

// Weighted least-squares slope computed directly: pair i weighs a_i times the
// product of (1 - a_j) over the later pairs j, a_j = max(1 / j, 1 / timeConstant).
double bruteSlope(const std::vector<double>& t, const std::vector<double>& y, double timeConstant)
{
    const size_t n = t.size();
    std::vector<double> w(n);
    double fade = 1.0;
    for (size_t i = n; i-- > 0;)
    {
        const double a = std::max(1.0 / double(i + 1), 1.0 / timeConstant);
        w[i] = a * fade;
        fade *= 1.0 - a;
    }
    double sw = 0, st = 0, sy = 0;
    for (size_t i = 0; i < n; ++i)
    {
        sw += w[i];
        st += w[i] * t[i];
        sy += w[i] * y[i];
    }
    const double mt = st / sw, my = sy / sw;
    double stt = 0, sty = 0;
    for (size_t i = 0; i < n; ++i)
    {
        stt += w[i] * (t[i] - mt) * (t[i] - mt);
        sty += w[i] * (t[i] - mt) * (y[i] - my);
    }
    return sty / stt;
}

struct TrendCase
{
    double timeConstant;
    double t0;    // first time: a large one must cost no precision
    double slope; // of the line under the noise
    double noise; // standard deviation
    int pairs;
};

class TrendFitBrute : public ::testing::TestWithParam<TrendCase>
{
};

TEST_P(TrendFitBrute, AgreesWithTheDirectWeightedFit)
{
    const TrendCase c = GetParam();
    TrendFit fit;
    fit.configure(c.timeConstant);
    EXPECT_EQ(fit.slope(), 0.0);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> step(0.5e-3, 1.5e-2);
    std::normal_distribution<double> normal(0.0, c.noise);
    std::vector<double> t, y;
    double now = c.t0;
    for (int i = 0; i < c.pairs; ++i)
    {
        now += step(rng);
        t.push_back(now);
        y.push_back(0.25 + c.slope * (now - c.t0) + normal(rng));
        fit.add(t.back(), y.back());
        if (i > 0 && (i % 97 == 0 || i == c.pairs - 1))
        {
            const double expected = bruteSlope(t, y, c.timeConstant);
            ASSERT_NEAR(fit.slope(), expected, 1e-9 * (1.0 + std::abs(expected))) << i;
        }
    }
    if (c.noise == 0.0)
    {
        EXPECT_NEAR(fit.slope(), c.slope, 1e-9);
    }
    fit.clear();
    EXPECT_EQ(fit.slope(), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrendFitBrute,
    ::testing::Values(TrendCase{1e9, 0.0, 2e-4, 1e-3, 600},   // never fades: a plain fit
                      TrendCase{50.0, 0.0, -2e-4, 1e-3, 600}, // fades after 50 pairs
                      TrendCase{2000.0, 3.6e5, -1e-3, 0.0, 3000},
                      TrendCase{3.0, 0.0, 0.0, 1e-3, 50}),
    [](const auto& info)
    {
        return test::caseName("tau", info.param.timeConstant, "t", info.param.t0, "slope",
                              info.param.slope, "noise", info.param.noise);
    }); // the newest few pairs

// ---------------------------------------------------------------------------
// BufferTracker

constexpr double rate = 48000.0;

// device -> tracker -> sink on a clock driven by hand.
struct Rig
{
    explicit Rig(int inN = 192, int outN = 512, int nch = 1, double margin = 0.0)
        : tracker(0.1f, clock)
    {
        connectChain({&device, &tracker, &sink});
        device.setFs(rate, nullptr);
        device.setNch(nch, nullptr);
        device.setN(inN, nullptr);
        sink.setN(outN, nullptr);
        tracker.setMargin(margin);
        device.start(nullptr);
    }

    void deliver(int64_t frames)
    {
        device.timestamp(clock.now(), nullptr);
        device.push(frames);
    }
    void tick(double seconds) { sink.tick(seconds, nullptr); }

    ManualClock clock;
    RampSource device;
    BufferTracker tracker;
    CaptureSink sink;
};

TEST(BufferTracker, RingHoldsFourBufferLengthsPlusTheMargin)
{
    Rig rig(192, 512, 3, 0.064);
    rig.device.start(nullptr); // the margin counts at start
    EXPECT_EQ(rig.tracker.ringFloats(), (100 + 16) * 3 * 192);
    EXPECT_EQ(rig.tracker.arrivalTimes.size(), 116u);
    EXPECT_DOUBLE_EQ(rig.tracker.blockSeconds, 192 / rate);
}

TEST(BufferTracker, TicksBeforeTheFirstBlockPushNothing)
{
    Rig rig;
    for (int i = 0; i < 5; ++i)
        rig.tick(256 / rate);
    EXPECT_EQ(rig.tracker.tickCount, 5);
    EXPECT_TRUE(rig.sink.blockFrames.empty());
    EXPECT_EQ(rig.tracker.quantileHistory.writePosition, 0);
    EXPECT_EQ(rig.tracker.targetHistory.writePosition, 0);
}

TEST(BufferTracker, DropCounters)
{
    Rig rig;
    rig.deliver(192);
    rig.tracker.pendingOutputDrops = 2;
    rig.tick(192 / rate);
    rig.tick(192 / rate);
    EXPECT_EQ(rig.tracker.tickCount, 0);
    EXPECT_TRUE(rig.sink.blockFrames.empty());
    EXPECT_EQ(rig.tracker.pendingOutputDrops, 0);

    rig.tracker.pendingInputDrops = 1;
    const int64_t written = rig.tracker.writePosition();
    rig.deliver(192);
    EXPECT_EQ(rig.tracker.writePosition(), written);
    EXPECT_EQ(rig.tracker.arrivalCount(), 2);
    EXPECT_EQ(rig.tracker.pendingInputDrops, 0);
}

TEST(BufferTracker, WarmUpFillsHalfTheTicksThenTheWindow)
{
    Rig rig(192, 512, 1, 0.002);
    const int64_t blockNs = int64_t(192 / rate * 1e9);
    for (int k = 1; k <= 255; ++k)
    {
        rig.deliver(192);
        rig.tick(192 / rate);
        rig.clock.advance(blockNs);
        const uint64_t held = rig.tracker.delayStats.writeCount - rig.tracker.delayStats.readCount;
        ASSERT_EQ(held, std::min<uint64_t>((k + 1) / 2, 128)) << k;
        if (k == 10)
        {
            EXPECT_EQ(held, 5u);
        }
        ASSERT_EQ(rig.tracker.latency().valid, k == 255) << k;
    }
    EXPECT_DOUBLE_EQ(rig.tracker.latency().seconds, 0.002);
}

TEST(BufferTracker, SteadyProducerGivesEqualQuantilesAndFirstOutputIsRaw)
{
    Rig rig(192, 512, 1, 0.001);
    const int64_t blockNs = int64_t(192 / rate * 1e9);
    for (int k = 0; k < 300; ++k)
    {
        rig.deliver(192);
        rig.tick(192 / rate);
        rig.clock.advance(blockNs);
        if (k == 0)
        {
            // First tick after a reset: the bound is the raw value exactly.
            const double q2 = rig.tracker.quantileHistory.at(1);
            const double q3 = rig.tracker.quantileHistory.at(2);
            EXPECT_DOUBLE_EQ(rig.tracker.targetHistory.at(0), 2 * q3 - q2 + 0.001);
        }
    }
    // A block at every tick: every delay sample is 0, so are all quantiles.
    const int64_t at = rig.tracker.quantileHistory.writePosition - 3;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rig.tracker.quantileHistory.at(at + i), 0.0);
    EXPECT_DOUBLE_EQ(rig.tracker.targetHistory.at(rig.tracker.targetHistory.writePosition - 1),
                     0.001);
    EXPECT_DOUBLE_EQ(rig.sink.fs, rate);
}

TEST(BufferTracker, OverflowResetsAndPushesAnEmptyBlock)
{
    Rig rig;
    const int64_t ringBlocks = rig.tracker.ringFloats() / 192;
    for (int64_t k = 0; k < ringBlocks + 5; ++k)
        rig.deliver(192);
    rig.tick(256 / rate);
    ASSERT_EQ(rig.sink.blockFrames, (std::vector<int64_t>{0}));
    EXPECT_EQ(rig.tracker.tickCount, 0);
    EXPECT_EQ(rig.tracker.tickPeriod, 0.0);
    EXPECT_EQ(rig.tracker.delayStats.size(), 0u);
    EXPECT_EQ(rig.tracker.readPosition(), std::ceil(rig.tracker.readTarget));
}

// Arrivals whose blocks never reach the ring: an overloaded thread before the tracker drops
// blocks while their arrival times still count, or a restart empties the ring while the count
// stays. Either leaves the producer's time ahead of the data; once that exceeds what the margin
// and the bound hold back, the output must pick the data up again rather than stay silent.
TEST(BufferTracker, ArrivalsWithoutTheirBlocksDoNotSilenceTheOutputForGood)
{
    struct Gap
    {
        const char* what;
        int droppedBlocks;
        bool restart;
    };
    for (const Gap gap : {Gap{"blocks dropped on the way", 200, false},
                          Gap{"a restart that empties the ring", 0, true}})
    {
        SCOPED_TRACE(gap.what);
        Rig rig(192, 192, 1, 0.002);
        const int64_t blockNs = int64_t(192 / rate * 1e9);
        auto steady = [&](int blocks, bool store)
        {
            for (int k = 0; k < blocks; ++k)
            {
                if (!store)
                    rig.tracker.pendingInputDrops = 1;
                rig.deliver(192);
                rig.tick(192 / rate);
                rig.clock.advance(blockNs);
            }
        };
        steady(300, true);
        steady(gap.droppedBlocks, false);
        if (gap.restart)
        {
            rig.device.stop(nullptr);
            rig.device.start(nullptr);
        }
        steady(300, true);

        // The last 100 ticks release the ramp again, about a block each (the bound is still
        // settling after the reset: a frame may be skipped or repeated now and then).
        const std::vector<int64_t> frames(rig.sink.blockFrames.end() - 100,
                                          rig.sink.blockFrames.end());
        for (const int64_t f : frames)
            ASSERT_GE(f, 188);
        const std::vector<float> last(rig.sink.samples.end() - 100 * 188, rig.sink.samples.end());
        ASSERT_GT(last.front(), 0.0f);
        for (size_t i = 1; i < last.size(); ++i)
            ASSERT_TRUE(last[i] >= last[i - 1] && last[i] <= last[i - 1] + 4.0f)
                << i << ": " << last[i - 1] << " then " << last[i];
    }
}

TEST(BufferTracker, NotStartedOrWithoutBlockLengthIsHarmless)
{
    ManualClock clock;
    BufferTracker tracker(0.1f, clock);
    RampSource device;
    CaptureSink sink;
    connectChain({&device, &tracker, &sink});
    device.setFs(rate, nullptr);
    device.setNch(2, nullptr);
    // Before start: the arrival counts, the block only moves the write position.
    device.timestamp(clock.now(), nullptr);
    device.setN(0, nullptr);
    device.start(nullptr); // a block length of 0: no ring
    EXPECT_EQ(tracker.ringFloats(), 0);
    std::vector<float> samples(8, 1.0f);
    tracker.process(Block{4, 2, samples.data()}, &tracker.in);
    sink.tick(0.01, nullptr);
    EXPECT_EQ(tracker.arrivalCount(), 1);
    EXPECT_TRUE(sink.blockFrames.empty());
}

TEST(BufferTracker, LateDataWaitHalfATickAtMost)
{
    Rig rig;
    const double period = 192 / rate; // one block per tick: in balance
    const int64_t blockNs = int64_t(192 / rate * 1e9);
    for (int k = 0; k < 40; ++k)
    {
        rig.deliver(192);
        rig.clock.advance(blockNs);
        rig.tick(period);
    }
    // The producer stops: within a few ticks the consumer finds too little data.
    const int64_t before = rig.clock.waits;
    for (int k = 0; k < 5 && rig.clock.waits == before; ++k)
    {
        rig.clock.advance(int64_t(period * 1e9));
        rig.tick(period);
    }
    ASSERT_EQ(rig.clock.waits, before + 1);
    EXPECT_EQ(rig.clock.lastDeadline - rig.clock.lastWaitStart, int64_t(period * 0.5e9));
    // What there was is played, and the bound starts afresh from its raw value.
    EXPECT_EQ(rig.tracker.boundSmoother.output, SlewSmoother::unset);

    // Data that arrive during the wait are released by the same tick.
    Rig late;
    for (int k = 0; k < 40; ++k)
    {
        late.deliver(192);
        late.clock.advance(blockNs);
        late.tick(period);
    }
    // The producer pauses; its next blocks arrive while the consumer waits.
    late.clock.duringWait = [&]
    {
        late.deliver(192);
        late.deliver(192);
    };
    size_t frames = 0;
    const int waitsBefore = late.clock.waits;
    for (int k = 0; k < 5 && late.clock.waits == waitsBefore; ++k)
    {
        late.clock.advance(int64_t(period * 1e9));
        frames = late.sink.samples.size();
        late.tick(period);
    }
    ASSERT_EQ(late.clock.waits, waitsBefore + 1);
    EXPECT_NE(late.tracker.boundSmoother.output, SlewSmoother::unset);
    EXPECT_NEAR(double(late.sink.blockFrames.back()), 192.0, 1.0) << "a whole tick of frames";
    EXPECT_GT(late.sink.samples.size(), frames);
    // The late block goes on where the one before it ended.
    EXPECT_EQ(late.sink.samples[frames], late.sink.samples[frames - 1] + 1.0f);
}

// A tick that finds less than its due frames, even after the wait for late data, counts as dry
// in the statistics the plots read; a tick that gets its frames late, during the wait, does not.
// Forgetting the statistics keeps the count (an overflow forgets them itself); a reset clears it.
TEST(BufferTracker, TicksThatRunDryAreCounted)
{
    // Half a block of margin, as the raw device chain keeps.
    Rig rig(192, 512, 1, 96 / rate);
    const double period = 192 / rate;
    const int64_t blockNs = int64_t(192 / rate * 1e9);
    for (int k = 0; k < 40; ++k)
    {
        rig.deliver(192);
        rig.clock.advance(blockNs);
        rig.tick(period);
    }
    EXPECT_EQ(rig.tracker.dryTicks, 0);

    // Data that arrive while the consumer waits for them.
    rig.clock.duringWait = [&] { rig.deliver(192); };
    for (int k = 0; k < 5 && rig.clock.waits == 0; ++k)
    {
        rig.clock.advance(blockNs);
        rig.tick(period);
    }
    ASSERT_GT(rig.clock.waits, 0);
    EXPECT_EQ(rig.tracker.dryTicks, 0) << "late, but in time";

    // The producer stops.
    const int waits = rig.clock.waits;
    for (int k = 0; k < 5 && rig.clock.waits == waits; ++k)
    {
        rig.clock.advance(blockNs);
        rig.tick(period);
    }
    ASSERT_GT(rig.clock.waits, waits);
    EXPECT_EQ(rig.tracker.dryTicks, 1);
    TrackerHistory history;
    rig.tracker.copyHistory(history);
    EXPECT_EQ(history.dryTicks, 1);

    rig.tracker.resetStatistics();
    EXPECT_EQ(rig.tracker.dryTicks, 1);
    rig.tracker.reset();
    EXPECT_EQ(rig.tracker.dryTicks, 0);
}

// A device opened while the host plays (its statistics reset, as the processor does before it
// opens a device): its blocks of 4 ms arrive from some moment within a host callback on, and each
// host callback reaches the tracker as k ticks of 128 frames at one moment, as the chain that
// encodes on the host's thread pulls the host's block in sub-blocks (k = 1: a consumer that ticks
// in step with its clock), a tick that releases frames taking a share of its period to process
// them before the next one comes. From the first frame released on, every tick releases frames
// and they run on without a frame skipped or played twice; the release starts within the first
// three host callbacks that find data (at the first for a consumer in step).
TEST(BufferTracker, AfterAResetTheReleaseIsOneUnbrokenRun)
{
    constexpr int subFrames = 128;
    constexpr int deviceFrames = 192;
    const double period = subFrames / rate;
    for (const int ticksPerCallback : {1, 2, 4, 8})
        for (const double deviceStart : {0.1, 0.45, 0.8}) // in host callbacks after the reset
            for (const double busy : {0.0, 0.4})          // of a tick's period, to process frames
            {
                SCOPED_TRACE(test::caseName("ticks", ticksPerCallback, "deviceStart", deviceStart,
                                            "busy", busy));
                // As the chain that encodes on the host's thread sets it: half a device block of
                // margin, and out blocks of a sub-block with the resampler's room to spare.
                Rig rig(deviceFrames, subFrames + 4, 1, 0.5 * deviceFrames / rate);
                rig.tracker.resetStatistics();
                const double callbackSeconds = ticksPerCallback * period;
                const int64_t origin = rig.clock.now();
                const auto at = [&](double seconds)
                { rig.clock.time = origin + int64_t(std::llround(seconds * 1e9)); };
                double nextDevice = deviceStart * callbackSeconds;
                int firstRelease = -1;  // host callback of the first frames released
                int firstWithData = -1; // host callback whose ticks first found a block
                for (int callback = 0; callback < 60; ++callback)
                {
                    double now = callback * callbackSeconds;
                    for (int t = 0; t < ticksPerCallback; ++t)
                    {
                        for (; nextDevice <= now; nextDevice += deviceFrames / rate)
                        {
                            at(nextDevice);
                            rig.deliver(deviceFrames);
                        }
                        if (firstWithData < 0 && rig.tracker.arrivalCount() > 0)
                            firstWithData = callback;
                        at(now);
                        const size_t pushed = rig.sink.blockFrames.size();
                        rig.tick(period);
                        const int64_t frames =
                            rig.sink.blockFrames.size() > pushed ? rig.sink.blockFrames.back() : 0;
                        if (firstRelease < 0 && frames > 0)
                            firstRelease = callback;
                        if (firstRelease >= 0)
                        {
                            ASSERT_GT(frames, 0) << "a tick without frames in host callback "
                                                 << callback << ", tick " << t;
                        }
                        if (frames > 0)
                            now += busy * period;
                    }
                }
                ASSERT_GE(firstWithData, 0);
                EXPECT_GE(firstRelease, firstWithData);
                EXPECT_LE(firstRelease, firstWithData + 2);
                // Frames before the device's first one play as silence.
                const auto first = std::find_if(rig.sink.samples.begin(), rig.sink.samples.end(),
                                                [](float s) { return s != 0.0f; });
                ASSERT_NE(first, rig.sink.samples.end());
                EXPECT_TRUE(isUnbrokenRamp(rig.sink.samples, *first))
                    << "a frame skipped or played twice";
            }
}

// The device thread delivers while the host ticks, restarts the tracker and
// forgets its statistics: every emitted frame is whole (its two channels
// consecutive ramp values), and no access races.
TEST(BufferTrackerThreads, ProducerAndConsumerOnTheirOwnThreads)
{
    Rig rig(64, 256, 2, 0.002);
    std::atomic<bool> done{false};
    std::thread device(
        [&]
        {
            std::mt19937 rng(9);
            std::uniform_int_distribution<int> frames(1, 64);
            for (int i = 0; i < 4000; ++i)
            {
                rig.clock.advance(1'000'000);
                rig.deliver(frames(rng));
            }
            done = true;
        });
    int ticks = 0;
    while (!done)
    {
        rig.tick(128 / rate);
        if (++ticks % 500 == 0)
            rig.tracker.start(&rig.tracker.in);
        if (ticks % 700 == 0)
            rig.tracker.resetStatistics();
    }
    device.join();
    const auto& s = rig.sink.samples;
    ASSERT_EQ(s.size() % 2, 0u);
    for (size_t k = 0; k < s.size(); k += 2)
    {
        if (s[k] != 0.0f)
        {
            ASSERT_EQ(s[k + 1], s[k] + 1.0f) << k;
        }
    }
}

// What the plots read: the history as the consumer wrote it, and the ring's capacity in frames.
TEST(BufferTrackerHistory, CopyHoldsTheTicksAtTheirOwnCounts)
{
    Rig rig(192, 512, 3, 0.064);
    TrackerHistory history;
    rig.tracker.copyHistory(history);
    EXPECT_EQ(history.ringFrames, (100 + 16) * 192);
    EXPECT_EQ(history.margin, 0.064);
    EXPECT_EQ(history.tickCount, 0);
    EXPECT_EQ(history.targetWrites, 0);
    EXPECT_EQ(history.delays.size(), 128u);
    EXPECT_EQ(history.quantilesPerTick, 3);

    // Three ticks before the first block, then ten with data.
    for (int i = 0; i < 3; ++i)
        rig.tick(512 / rate);
    for (int i = 0; i < 10; ++i)
    {
        rig.deliver(192);
        rig.clock.advance(4'000'000);
        rig.tick(512 / rate);
    }
    rig.tracker.copyHistory(history);
    EXPECT_EQ(history.tickCount, 13);
    EXPECT_EQ(history.tickPeriod, 512 / rate);
    EXPECT_EQ(history.delayWrites, 10u);
    EXPECT_EQ(history.delayWrites - history.delayReads, 5u);
    EXPECT_EQ(history.quantileWrites, 30);
    EXPECT_EQ(history.targetWrites, 10);
    EXPECT_EQ(history.fillWrites, 10);
    for (int64_t k = 0; k < 10; ++k)
    {
        EXPECT_EQ(history.targets[size_t(k)], rig.tracker.targetHistory.at(k));
        EXPECT_EQ(history.fills[size_t(k)], rig.tracker.fillHistory.at(k));
    }
    for (uint64_t k = history.delayReads; k < history.delayWrites; ++k)
        EXPECT_EQ(history.delays[k % 128], rig.tracker.delayStats.delayWindow[k % 128].load());
}

TEST(BufferTrackerHistory, TheReferenceEmptiesWhenTheTrackerGoes)
{
    std::shared_ptr<LiveReference<BufferTracker>> reference;
    {
        BufferTracker tracker(0.1f);
        reference = tracker.reference();
        EXPECT_EQ(reference->hold().get(), &tracker);
        EXPECT_EQ(tracker.ringFrames(), 0);
    }
    EXPECT_FALSE(reference->hold());
}

// A reader copies the history through the reference while the device thread delivers and the
// host ticks, restarts and resets the tracker: under ThreadSanitizer no access races.
TEST(BufferTrackerThreads, HistoryCopiesWhileTheTrackerRuns)
{
    auto rig = std::make_unique<Rig>(64, 256, 2, 0.002);
    const auto reference = rig->tracker.reference();
    std::atomic<bool> done{false};
    std::atomic<int64_t> copies{0};
    std::thread reader(
        [&]
        {
            TrackerHistory history;
            while (!done)
            {
                const auto held = reference->hold();
                if (!held)
                    continue;
                held->copyHistory(history);
                ASSERT_EQ(history.targets.size(), 128u);
                ASSERT_EQ(history.fills.size(), 1024u);
                ASSERT_EQ(history.quantiles.size(), 384u);
                ++copies;
            }
        });
    std::thread device(
        [&]
        {
            for (int i = 0; i < 3000; ++i)
            {
                rig->clock.advance(1'000'000);
                rig->deliver(32);
            }
        });
    for (int ticks = 1; ticks < 6000; ++ticks)
    {
        rig->tick(128 / rate);
        if (ticks % 1000 == 0)
            rig->tracker.start(&rig->tracker.in);
        if (ticks % 700 == 0)
            rig->tracker.resetStatistics();
        if (ticks % 50 == 0)
            rig->tracker.setMargin(0.001 * (ticks % 3));
    }
    device.join();
    while (copies < 10)
        std::this_thread::yield();
    // The tracker goes while the reader may be copying.
    rig.reset();
    done = true;
    reader.join();
    EXPECT_FALSE(reference->hold());
}

// Closed loop: a producer on a clock that runs fast or slow by skew against the
// host's ticks.
struct LoopResult
{
    std::vector<double> rates;   // published out rate after each tick
    std::vector<int64_t> resets; // ticks at which the statistics were reset
    std::vector<float> samples;  // everything emitted after settling
};

// Host blocks of the closed loop, in frames.
constexpr int hostFrames = 1024;

LoopResult runLoop(double skew, double seconds, double margin, double settleSeconds)
{
    Rig rig(192, 2 * hostFrames, 1, margin);
    rig.device.start(nullptr);
    const double hostPeriod = hostFrames / rate;
    const double devicePeriod = 192 / (rate * (1.0 + skew));
    const int64_t origin = rig.clock.now();
    double nextDevice = 0.0, nextTick = hostPeriod / 2;
    LoopResult result;
    int64_t lastCount = 0;
    size_t settledFrom = 0;
    bool settled = false;
    while (nextTick < seconds)
    {
        if (nextDevice <= nextTick)
        {
            rig.clock.time = origin + int64_t(std::llround(nextDevice * 1e9));
            rig.deliver(192);
            nextDevice += devicePeriod;
            continue;
        }
        rig.clock.time = origin + int64_t(std::llround(nextTick * 1e9));
        if (!settled && nextTick >= settleSeconds)
        {
            settled = true;
            settledFrom = rig.sink.samples.size();
        }
        rig.tick(hostPeriod);
        const int64_t count = rig.tracker.tickCount;
        if (count != lastCount + 1)
            result.resets.push_back(int64_t(nextTick / hostPeriod));
        lastCount = count;
        result.rates.push_back(rig.sink.fs);
        nextTick += hostPeriod;
    }
    result.samples.assign(rig.sink.samples.begin() + long(settledFrom), rig.sink.samples.end());
    return result;
}

struct LoopCase
{
    double skew;
    double seconds;
    // How close the last published rate must be to the producer's: far off,
    // the bound is still taking back, at its own slew limit, what it fell
    // behind while the delay window filled.
    double rateTolerance;
};

class BufferTrackerLoop : public ::testing::TestWithParam<LoopCase>
{
};

// Whatever the drift between the clocks (within the rate clamp), the published
// rate converges to the producer's true rate, with no reset once settled, and
// the ramp passes without gaps, repeats or silence, for as long as it runs.
TEST_P(BufferTrackerLoop, RateConvergesAndTheRampPassesWhole)
{
    const LoopCase c = GetParam();
    const LoopResult r = runLoop(c.skew, c.seconds, 0.002, 8.0);
    for (int64_t at : r.resets)
        EXPECT_LT(at * hostFrames / rate, 8.0) << "reset after settling, at tick " << at;
    ASSERT_FALSE(r.samples.empty());
    EXPECT_TRUE(isUnbrokenRamp(r.samples, r.samples.front())) << "gap or repeat";
    for (float s : r.samples)
        ASSERT_NE(s, 0.0f) << "silence after settling";
    EXPECT_NEAR(r.rates.back() / rate, 1.0 + c.skew, c.rateTolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Skews, BufferTrackerLoop,
    ::testing::Values(LoopCase{0.0, 60.0, 2e-6}, LoopCase{80e-6, 60.0, 2e-6},
                      LoopCase{-80e-6, 60.0, 2e-6}, LoopCase{300e-6, 60.0, 1e-5},
                      LoopCase{-300e-6, 60.0, 1e-5}, LoopCase{1e-3, 60.0, 1e-5},
                      LoopCase{-1e-3, 60.0, 1e-5}, LoopCase{2e-3, 60.0, 1e-4},
                      LoopCase{-2e-3, 60.0, 1e-4},
                      // Long enough for a bound that lagged the
                      // drift to run out of margin many times over
                      // (and short enough for the float ramp to
                      // stay exact).
                      LoopCase{200e-6, 180.0, 2e-6}, LoopCase{-200e-6, 180.0, 2e-6}),
    [](const auto& info)
    { return test::caseName("skewPpm", info.param.skew * 1e6, "seconds", info.param.seconds); });

// Two per cent off: the bound keeps jumping after the producer, the published
// rate reaches the clamp at 0.99 or 1.01 of nominal and never leaves it.
TEST(BufferTrackerLoopLimits, FarOffRatesStayClamped)
{
    for (double skew : {0.02, -0.02})
    {
        const LoopResult r = runLoop(skew, 20.0, 0.002, 8.0);
        EXPECT_TRUE(r.resets.empty()) << skew;
        const auto [low, high] = std::minmax_element(r.rates.begin() + 400, r.rates.end());
        EXPECT_GE(*low, 0.99 * rate - 1e-6);
        EXPECT_LE(*high, 1.01 * rate + 1e-6);
        EXPECT_DOUBLE_EQ(skew > 0 ? *high : *low, (skew > 0 ? 1.01 : 0.99) * rate) << skew;
    }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
