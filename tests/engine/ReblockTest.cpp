#include <algorithm>
#include <atomic>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/filters/Reblock.h"
#include "engine/graph/Graph.h"
#include "support/CaseName.h"
#include "support/engine/StreamNodes.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using test::CaptureSink;
using test::isUnbrokenRamp;
using test::RampSource;

constexpr double rate = 48000.0;

// source -> [BlockRequests] -> Reblock -> sink with the given formats, started.
struct Chain
{
    Chain(int inN, int outN, int nch, bool pullOnly, bool stopRequests = false) : reblock(pullOnly)
    {
        if (stopRequests)
            connectChain({&source, &requests, &reblock, &sink});
        else
            connectChain({&source, &reblock, &sink});
        source.setFs(rate, nullptr);
        source.setNch(nch, nullptr);
        source.setN(inN, nullptr);
        sink.setN(outN, nullptr);
        source.start(nullptr);
    }

    void tickOneBlock() { sink.tick(sink.n / rate, nullptr); }

    RampSource source;
    BlockRequests requests;
    Reblock reblock;
    CaptureSink sink;
};

struct LengthCase
{
    int inN, outN, nch;
};

class ReblockPush : public ::testing::TestWithParam<LengthCase>
{
};

TEST_P(ReblockPush, EmitsEveryCompleteOutBlockAndKeepsTheStream)
{
    const LengthCase c = GetParam();
    Chain chain(c.inN, c.outN, c.nch, false);
    ASSERT_EQ(chain.reblock.in.n, c.inN);
    ASSERT_EQ(chain.reblock.out.n, c.outN);

    int64_t delivered = 0;
    for (int i = 0; i < 40; ++i)
    {
        const size_t before = chain.sink.blockFrames.size();
        chain.source.push(c.inN);
        delivered += c.inN;
        // Every complete out block leaves at once, and nothing more.
        EXPECT_EQ(int64_t(chain.sink.blockFrames.size()), delivered / c.outN)
            << "input block " << i;
        for (size_t b = before; b < chain.sink.blockFrames.size(); ++b)
            EXPECT_EQ(chain.sink.blockFrames[b], c.outN);
    }
    EXPECT_TRUE(isUnbrokenRamp(chain.sink.samples));
    EXPECT_EQ(int64_t(chain.sink.samples.size()), (delivered / c.outN) * c.outN * c.nch);

    // The first out block waits for whole input blocks beyond the first.
    const int waitingBlocks = (c.outN + c.inN - 1) / c.inN - 1;
    const Latency latency = chain.reblock.latency();
    EXPECT_TRUE(latency.valid);
    EXPECT_DOUBLE_EQ(latency.seconds, waitingBlocks * c.inN / rate);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReblockPush,
                         ::testing::Values(LengthCase{64, 192, 2}, LengthCase{512, 128, 1},
                                           LengthCase{100, 64, 3}, LengthCase{64, 100, 1},
                                           LengthCase{192, 64, 4}, LengthCase{37, 53, 2},
                                           LengthCase{128, 128, 5}),
                         [](const auto& info)
                         {
                             return test::caseName("in", info.param.inN, "out", info.param.outN,
                                                   "channels", info.param.nch);
                         });

TEST(ReblockPush, ThirdShortBlockCompletesTheFirstLongOne)
{
    Chain chain(64, 192, 1, false);
    chain.source.push(64);
    chain.source.push(64);
    EXPECT_TRUE(chain.sink.blockFrames.empty());
    chain.source.push(64);
    EXPECT_EQ(chain.sink.blockFrames, (std::vector<int64_t>{192}));
    EXPECT_DOUBLE_EQ(chain.reblock.latency().seconds, 128 / rate);
}

TEST(Reblock, LatencyIsInvalidWithoutAnInputFormat)
{
    Reblock reblock(false);
    EXPECT_FALSE(reblock.latency().valid);
}

TEST(Reblock, AutomaticRingHoldsBothBlockLengthsTimesChannelsSquared)
{
    Chain chain(192, 64, 16, true);
    EXPECT_EQ(chain.reblock.ringFloats(), (64 + 192) * 16 * 16);
    chain.reblock.setCapacity(10);
    EXPECT_EQ(chain.reblock.ringFloats(), 10 * 16);
    chain.source.stop(nullptr);
    EXPECT_EQ(chain.reblock.ringFloats(), 0);
}

TEST(Reblock, BlocksBeforeStartAreDropped)
{
    Reblock reblock(false);
    CaptureSink sink;
    RampSource source;
    connectChain({&source, &reblock, &sink});
    source.setNch(1, nullptr);
    source.setN(4, nullptr);
    sink.setN(4, nullptr);
    source.push(8);
    EXPECT_TRUE(sink.blockFrames.empty());
}

struct UnderrunCase
{
    int inN, outN;
};

class ReblockUnderrun : public ::testing::TestWithParam<UnderrunCase>
{
};

// Nothing arrives upstream: whole input blocks of silence stand in for the
// missing data, one out block leaves, and data that arrive later queue behind
// the rest of the silence.
TEST_P(ReblockUnderrun, SilenceOfWholeInputBlocksThenTheData)
{
    const UnderrunCase c = GetParam();
    Chain chain(c.inN, c.outN, 2, true);
    chain.reblock.setCapacity(8 * (c.inN + c.outN));
    chain.tickOneBlock();
    EXPECT_EQ(chain.source.ticks, (c.outN + c.inN - 1) / c.inN);
    ASSERT_EQ(chain.sink.blockFrames, (std::vector<int64_t>{c.outN}));
    for (float s : chain.sink.samples)
        ASSERT_EQ(s, 0.0f);

    const int64_t silenceFrames = int64_t((c.outN + c.inN - 1) / c.inN) * c.inN;
    const int64_t leftOver = silenceFrames - c.outN;
    // Enough data for the left-over silence and a few out blocks after it.
    const int blocks = int((leftOver + 4 * c.outN) / c.inN) + 1;
    for (int i = 0; i < blocks; ++i)
        chain.source.push(c.inN);
    chain.sink.samples.clear();
    for (int i = 0; i < 4; ++i)
        chain.tickOneBlock();
    ASSERT_EQ(chain.sink.samples.size(), size_t(4 * c.outN * 2));
    for (int64_t k = 0; k < 4 * c.outN * 2; ++k)
    {
        const float expect = k < leftOver * 2 ? 0.0f : float(k - leftOver * 2 + 1);
        ASSERT_EQ(chain.sink.samples[size_t(k)], expect) << "sample " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReblockUnderrun,
                         ::testing::Values(UnderrunCase{192, 64}, UnderrunCase{64, 192},
                                           UnderrunCase{100, 64}, UnderrunCase{64, 64},
                                           UnderrunCase{48, 100}),
                         [](const auto& info)
                         { return test::caseName("in", info.param.inN, "out", info.param.outN); });

TEST(ReblockPull, ProducersThatAnswerTicksLeaveNoSilence)
{
    Chain chain(64, 192, 1, true);
    chain.source.answerTicks = true;
    for (int i = 0; i < 10; ++i)
        chain.tickOneBlock();
    EXPECT_EQ(chain.sink.samples.size(), size_t(10 * 192));
    EXPECT_TRUE(isUnbrokenRamp(chain.sink.samples));
    for (float s : chain.sink.samples)
        ASSERT_NE(s, 0.0f);
}

TEST(ReblockPull, ShortfallIsMadeUpOnlyToTheDeliveredData)
{
    // One input block of 48 arrives; the shortfall up to two input blocks is silence.
    Chain chain(48, 64, 1, true);
    chain.source.push(48);
    chain.tickOneBlock();
    std::vector<float> expect(64, 0.0f);
    for (int k = 0; k < 48; ++k)
        expect[size_t(k)] = float(k + 1);
    EXPECT_EQ(chain.sink.samples, expect);
}

TEST(ReblockPull, RequestsBeyondOneOutBlockAreCut)
{
    Chain chain(32, 64, 3, true);
    for (int i = 0; i < 4; ++i)
        chain.source.push(32);
    chain.sink.tick(10 * 64 / rate, nullptr);
    EXPECT_EQ(chain.sink.blockFrames, (std::vector<int64_t>{64}));
    EXPECT_EQ(chain.sink.samples.size(), size_t(64 * 3));
    EXPECT_TRUE(isUnbrokenRamp(chain.sink.samples));
}

TEST(ReblockPull, ShortRequestsLeaveTheRestOfTheBlockSilent)
{
    Chain chain(64, 64, 1, true);
    chain.source.push(64);
    chain.sink.tick(10 / rate, nullptr);
    ASSERT_EQ(chain.sink.samples.size(), 64u);
    for (int k = 0; k < 64; ++k)
        EXPECT_EQ(chain.sink.samples[size_t(k)], k < 10 ? float(k + 1) : 0.0f);
    chain.sink.samples.clear();
    chain.sink.tick(10 / rate, nullptr);
    EXPECT_EQ(chain.sink.samples[0], 11.0f) << "the stream goes on where the short request ended";
}

TEST(ReblockPull, BlockRequestsKeepTicksFromTheProducers)
{
    Chain chain(64, 64, 1, true, true);
    chain.tickOneBlock();
    EXPECT_EQ(chain.source.ticks, 0);
    EXPECT_EQ(chain.sink.blockFrames, (std::vector<int64_t>{64}));
}

struct LateCase
{
    int inN, outN;
    bool answerTicks; // the producer answers ticks, else a BlockRequests stops them
    int lateTick;     // the producer delivers nothing for this tick
    int lateTicks;    // nor for the next ones, then all it owes at once

    std::string name() const
    {
        return test::caseName("in", inN, "out", outN, answerTicks ? "answering" : "requestsStopped",
                              "late", lateTick, "for", lateTicks);
    }

    friend void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name(); }
};

class ReblockLateData : public ::testing::TestWithParam<LateCase>
{
};

// A pull-only Reblock fed in step with its ticks, one tick behind them as a
// processing thread is (a block of in.n once the consumer's time before this
// tick has reached it, or an answer to every tick from the second on), once
// with the producer late for a few ticks and once without. The first tick puts
// its silence ahead of the data in both runs. Late, the consumer hears silence
// where the data were missing and, from the first tick after the producer has
// caught up, the very samples of the run without delay: what came late for the
// silence is dropped.
TEST_P(ReblockLateData, DropsWhatCameLateAndKeepsTheTimeline)
{
    const LateCase c = GetParam();
    const int channels = 2;
    const int ticks = c.lateTick + c.lateTicks + 8;
    auto run = [&](bool late)
    {
        Chain chain(c.inN, c.outN, channels, true, !c.answerTicks);
        int64_t due = 0; // input frames the consumer's time had reached before this tick
        int64_t pushed = 0;
        for (int t = 0; t < ticks; ++t)
        {
            const bool holding = late && t >= c.lateTick && t < c.lateTick + c.lateTicks;
            if (c.answerTicks)
                chain.source.answerTicks = t > 0 && !holding;
            else if (!holding)
                for (; pushed + c.inN <= due; pushed += c.inN)
                    chain.source.push(c.inN);
            due += c.outN;
            chain.tickOneBlock();
        }
        EXPECT_EQ(chain.sink.blockFrames, std::vector<int64_t>(size_t(ticks), c.outN));
        return chain.sink.samples;
    };
    const std::vector<float> onTime = run(false);
    const std::vector<float> late = run(true);
    ASSERT_EQ(late.size(), onTime.size());

    const size_t tickFloats = size_t(c.outN) * channels;
    const size_t caughtUp = size_t(c.lateTick + c.lateTicks) * tickFloats;
    int64_t lost = 0;
    for (size_t k = 0; k < late.size(); ++k)
    {
        if (late[k] == onTime[k])
            continue;
        ASSERT_LT(k, caughtUp) << "sample " << k << " differs after the producer caught up";
        ASSERT_EQ(late[k], 0.0f) << "sample " << k;
        ++lost;
    }
    EXPECT_GT(lost, 0) << "the late ticks were heard";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReblockLateData,
    ::testing::Values(LateCase{256, 128, false, 3, 2}, LateCase{256, 128, false, 3, 4},
                      LateCase{192, 64, false, 5, 2}, LateCase{64, 192, false, 2, 1},
                      LateCase{96, 128, false, 4, 2}, LateCase{64, 64, true, 3, 2},
                      LateCase{32, 48, true, 4, 1}),
    [](const auto& info) { return info.param.name(); });

// A producer in step with the ticks that holds back part of an input block (the
// consumer asks for a short block, whose frames complete no input block) after
// ticks that found their data: that first underrun puts one whole input block
// of silence ahead of the data, which from then on cover every tick, short or
// not. The consumer hears the stream unbroken behind that one block of silence.
TEST(ReblockPull, ProducerHoldingBackPartOfABlockCostsOneBlockOfSilenceOnce)
{
    const int n = 256;
    Chain chain(n, n, 1, true, true);
    const int requests[] = {n, n, 100, n, n, 37, n, n, n, 200, n, n};
    int64_t due = 0;
    int64_t pushed = 0;
    std::vector<float> heard;
    for (int frames : requests)
    {
        due += frames;
        for (; pushed + n <= due; pushed += n)
            chain.source.push(n);
        const size_t before = chain.sink.samples.size();
        chain.sink.tick(frames / rate, nullptr);
        ASSERT_EQ(chain.sink.samples.size(), before + n);
        heard.insert(heard.end(), chain.sink.samples.begin() + std::ptrdiff_t(before),
                     chain.sink.samples.begin() + std::ptrdiff_t(before) + frames);
    }
    EXPECT_TRUE(isUnbrokenRamp(heard));
    const int64_t silent = std::count(heard.begin(), heard.end(), 0.0f);
    EXPECT_EQ(silent, n);
    // The silence is one run, from the first short request on.
    const auto first = std::find(heard.begin(), heard.end(), 0.0f);
    EXPECT_EQ(first - heard.begin(), 2 * n);
    EXPECT_TRUE(std::all_of(first, first + n, [](float v) { return v == 0.0f; }));
}

struct OverflowCase
{
    int nch;
    int capacity;        // frames
    int64_t blockFrames; // of each block pushed
    int blocks;
    const char* line; // the overflow line of the last block
};

class ReblockOverflow : public ::testing::TestWithParam<OverflowCase>
{
};

// The newest data survive in stream order; nothing is written beyond the ring.
TEST_P(ReblockOverflow, DropsTheOldestData)
{
    const OverflowCase c = GetParam();
    Chain chain(4, 4, c.nch, true);
    chain.reblock.setCapacity(c.capacity);
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < c.blocks; ++i)
        chain.source.push(c.blockFrames);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(c.line), std::string::npos) << printed;

    const int64_t produced = chain.source.produced;
    const int64_t kept = int64_t(c.capacity) * c.nch;
    for (int i = 0; i < c.capacity / 4; ++i)
        chain.tickOneBlock();
    ASSERT_EQ(chain.sink.samples.size(), size_t(kept));
    EXPECT_EQ(chain.sink.samples.front(), float(produced - kept + 1));
    EXPECT_TRUE(isUnbrokenRamp(chain.sink.samples, float(produced - kept + 1)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReblockOverflow,
    ::testing::Values(OverflowCase{1, 8, 4, 3, "reblock overflow 4 0 4 4\n"},
                      OverflowCase{2, 8, 3, 3, "reblock overflow 3 2 4 4\n"},
                      OverflowCase{1, 8, 20, 1, "reblock overflow 20 8 4 4\n"},
                      OverflowCase{3, 12, 50, 2, "reblock overflow 50 0 4 4\n"}),
    [](const auto& info)
    {
        return test::caseName("channels", info.param.nch, "capacity", info.param.capacity, "block",
                              info.param.blockFrames, "blocks", info.param.blocks);
    });

TEST(ReblockOverflow, PushModeAlsoKeepsTheNewest)
{
    Chain chain(4, 8, 1, false);
    chain.reblock.setCapacity(4);
    ::testing::internal::CaptureStdout();
    chain.source.push(6);
    ::testing::internal::GetCapturedStdout();
    // An out block longer than the ring can never be completed.
    EXPECT_TRUE(chain.sink.blockFrames.empty());
    chain.reblock.setCapacity(16);
    chain.source.push(8);
    EXPECT_EQ(chain.sink.samples.size(), 8u);
    EXPECT_TRUE(isUnbrokenRamp(chain.sink.samples, 7.0f));
}

// Random-length blocks from a producer thread while the consumer ticks. The
// first tick, before anything arrived, puts whole input blocks of silence ahead
// of the stream; from then on every sample comes out at its own place behind
// that silence, or not at all: a tick that finds too little plays silence in
// place of what is missing, and those samples are dropped when they come.
TEST(ReblockThreads, PacedProducerKeepsItsPlaceInTheStream)
{
    Chain chain(32, 48, 2, true, true);
    chain.reblock.setCapacity(4096);
    chain.tickOneBlock();
    const int64_t lead = int64_t((48 + 32 - 1) / 32) * 32 * 2;
    std::atomic<bool> done{false};
    std::thread producer(
        [&]
        {
            std::mt19937 rng(5);
            std::uniform_int_distribution<int> length(1, 96);
            for (int i = 0; i < 3000; ++i)
            {
                const int frames = length(rng);
                const int64_t room = int64_t(2048) * 2;
                while (chain.reblock.writer.position() - chain.reblock.reader.position() +
                           frames * 2 >
                       room)
                    std::this_thread::yield();
                chain.source.push(frames);
            }
            done = true;
        });
    while (!done)
        chain.tickOneBlock();
    producer.join();
    for (int i = 0; i < 4096 / 48 + 2; ++i)
        chain.tickOneBlock();
    const std::vector<float>& s = chain.sink.samples;
    int64_t heard = 0;
    for (size_t k = 0; k < s.size(); ++k)
    {
        if (s[k] == 0.0f)
            continue;
        ASSERT_EQ(int64_t(s[k]), int64_t(k) - lead + 1) << "sample " << k;
        ++heard;
    }
    EXPECT_GT(heard, 0);
    EXPECT_LE(heard, chain.source.produced);
}

TEST(ReblockThreads, OverflowingProducerOnlyLeavesGaps)
{
    Chain chain(32, 48, 2, true, true);
    chain.reblock.setCapacity(64);
    std::atomic<bool> done{false};
    ::testing::internal::CaptureStdout();
    std::thread producer(
        [&]
        {
            for (int i = 0; i < 3000; ++i)
                chain.source.push(1 + i % 40);
            done = true;
        });
    while (!done)
        chain.tickOneBlock();
    producer.join();
    ::testing::internal::GetCapturedStdout();
    // Whole frames in increasing order: dropped data leave gaps, never repeats
    // or torn frames.
    float last = 0.0f;
    const auto& s = chain.sink.samples;
    for (size_t k = 0; k + 1 < s.size(); k += 2)
    {
        if (s[k] == 0.0f)
        {
            ASSERT_EQ(s[k + 1], 0.0f);
            continue;
        }
        ASSERT_GT(s[k], last);
        ASSERT_EQ(s[k + 1], s[k] + 1.0f);
        last = s[k + 1];
    }
}

// ---------------------------------------------------------------------------
// PeriodReblock

struct PeriodCase
{
    double fs;
    std::vector<int> targets; // for driving n 32, 64, 128, 192, 256, 480, 512, 1024, 2048
};

class PeriodReblockTable : public ::testing::TestWithParam<PeriodCase>
{
};

TEST_P(PeriodReblockTable, TargetLengthNearFourMilliseconds)
{
    const PeriodCase c = GetParam();
    const int driving[] = {32, 64, 128, 192, 256, 480, 512, 1024, 2048};
    for (size_t i = 0; i < std::size(driving); ++i)
    {
        for (bool fromInput : {true, false})
        {
            PeriodReblock stage(0.004f, fromInput, false);
            stage.driving->setFs(c.fs, nullptr);
            stage.driving->setN(driving[i], nullptr);
            EXPECT_EQ(stage.target->n, c.targets[i]) << "fs " << c.fs << " n " << driving[i];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, PeriodReblockTable,
    ::testing::Values(PeriodCase{44100, {192, 192, 128, 192, 256, 160, 128, 128, 128}},
                      PeriodCase{48000, {192, 192, 256, 192, 256, 160, 128, 256, 256}},
                      PeriodCase{96000, {384, 384, 384, 384, 512, 480, 512, 256, 512}}),
    [](const auto& info) { return test::caseName("fs", info.param.fs); });

TEST(PeriodReblock, BlocksPerPeriodAt48k)
{
    const std::pair<int, int> cases[] = {{32, 6}, {64, 3}, {128, 2}, {192, 1}, {256, 1}, {2048, 1}};
    for (auto [n, k] : cases)
    {
        PeriodReblock stage(0.004f, true, false);
        EXPECT_EQ(stage.blocksPerPeriod(), 1) << "no format yet";
        stage.in.setFs(48000, nullptr);
        stage.in.setN(n, nullptr);
        EXPECT_EQ(stage.blocksPerPeriod(), k) << n;
    }
}

TEST(PeriodReblock, TargetSideLengthStaysThere)
{
    RampSource source;
    PeriodReblock stage(0.004f, true, false);
    CaptureSink sink;
    connectChain({&source, &stage, &sink});
    source.setFs(48000, nullptr);
    source.setN(64, nullptr);
    EXPECT_EQ(sink.n, 192);
    EXPECT_TRUE(sink.setN(100, nullptr));
    EXPECT_EQ(stage.out.n, 100);
    EXPECT_EQ(source.n, 64);
    EXPECT_EQ(stage.in.n, 64);
}

TEST(PeriodReblock, RateChangeOnTheDrivingSideResizesTheTarget)
{
    RampSource source;
    PeriodReblock stage(0.004f, false, false);
    CaptureSink sink;
    connectChain({&source, &stage, &sink});
    sink.setN(512, nullptr);
    sink.setFs(48000, nullptr);
    EXPECT_EQ(source.fs, 48000);
    EXPECT_EQ(source.n, 128);
    sink.setFs(96000, nullptr);
    EXPECT_EQ(source.n, 512);
}

TEST(NearestDivisor, MatchesBruteForce)
{
    for (int n = 1; n <= 600; ++n)
    {
        for (int p = 1; p <= 300; ++p)
        {
            const int q = (n + p / 2) / p;
            int best = 1;
            if (q > 0)
            {
                int bestDistance = n + 1;
                for (int d = n; d >= 1; --d) // larger first, so ties keep the larger
                    if (n % d == 0 && std::abs(d - q) < bestDistance)
                    {
                        best = d;
                        bestDistance = std::abs(d - q);
                    }
            }
            ASSERT_EQ(nearestDivisor(n, p), best) << "n " << n << " p " << p;
        }
    }
    EXPECT_EQ(nearestDivisor(480, 0), 1);
    EXPECT_EQ(nearestDivisor(0, 192), 1);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
