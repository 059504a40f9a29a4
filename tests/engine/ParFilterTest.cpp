/*
 * Tests a parallel filter that squares each sample, with channels shared out among pool threads. A
 * pass runs preProcess once to capture the in port's last block and reset the shared channel
 * counter, then run on each pool thread (or once inline with no pool), then postProcess to send
 * out.buffer downstream. The tests check results and per-phase counts across pool sizes, and that
 * only calls arriving from the in port start a pass.
 */
#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/Graph.h"
#include "engine/parallel/ParFilter.h"
#include "support/CaseName.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

// Squares every sample, one channel per work item, into its out port's buffer.
class ChannelSquares : public ParFilter
{
public:
    using ParFilter::ParFilter;

    void preProcess() override
    {
        ++prepared;
        input = in.lastBlock;
        // Every pass's run calls push the counter past nch, so without this reset the next pass
        // would claim no channels and emit stale output.
        nextChannel.store(0, std::memory_order_relaxed);
    }

    void run() override
    {
        runs.fetch_add(1, std::memory_order_relaxed);
        // fetch_add gives each channel index to exactly one caller, so concurrent runs write
        // disjoint columns of out.buffer; every run exits once the counter reaches nch.
        for (int64_t c; (c = nextChannel.fetch_add(1, std::memory_order_relaxed)) < input.nch;)
            for (int64_t f = 0; f < input.frames; ++f)
            {
                const float x = input.data[f * input.nch + c];
                out.buffer[static_cast<size_t>(f * input.nch + c)] = x * x;
            }
    }

    void postProcess() override
    {
        ++emitted;
        // The block points at out.buffer itself, which the test checks by comparing the sink's
        // data pointer with the buffer's.
        out.process(Block{input.frames, input.nch, out.buffer.data()}, this);
    }

    Block input;
    std::atomic<int64_t> nextChannel{0};
    // Counts run calls, once per pool thread per pass.
    std::atomic<int> runs{0};
    int prepared = 0;
    int emitted = 0;
};

class ParFilterChain : public ::testing::TestWithParam<int>
{
};

// source -> squares -> sink over many blocks: the sink gets every square,
// whichever pool threads computed them.
TEST_P(ParFilterChain, EmitsEveryResultOfThePass)
{
    const int requested = GetParam();
    std::unique_ptr<ParPool> pool =
        requested == 0 ? nullptr : std::make_unique<ParPool>(requested, 0);
    AudioSource source;
    ChannelSquares squares(pool.get());
    AudioSink sink;
    connectChain({&source, &squares, &sink});
    constexpr int frames = 32;
    constexpr int channels = 84;
    source.setN(frames, nullptr);
    source.setNch(channels, nullptr);
    source.start(nullptr);
    ASSERT_EQ(squares.out.buffer.size(), static_cast<size_t>(frames * channels));

    std::vector<float> samples(frames * channels);
    for (int block = 0; block < 100; ++block)
    {
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<float>((static_cast<int>(i) * 7 + block * 13) % 101) - 50.0f;
        source.process(Block{frames, channels, samples.data()}, nullptr);
        ASSERT_EQ(sink.lastBlock.data, squares.out.buffer.data());
        ASSERT_EQ(sink.lastBlock.frames, frames);
        ASSERT_EQ(sink.lastBlock.nch, channels);
        for (size_t i = 0; i < samples.size(); ++i)
            ASSERT_EQ(sink.lastBlock.data[i], samples[i] * samples[i]) << "block " << block;
    }
    EXPECT_EQ(squares.prepared, 100);
    EXPECT_EQ(squares.emitted, 100);
    // Read back from the pool because the parameter may be 0 or -1 rather than a thread count.
    const int threads = pool ? pool->threadCount() : 1;
    EXPECT_EQ(squares.runs.load(), 100 * threads);
}

// 0: no pool at all.
INSTANTIATE_TEST_SUITE_P(Pools, ParFilterChain, ::testing::Values(0, 1, 2, 8, -1),
                         [](const auto& info) { return test::caseName("threads", info.param); });

TEST(ParFilter, WithoutPoolRunsTheTaskOnceInline)
{
    ChannelSquares squares;
    float sample = 3.0f;
    squares.in.lastBlock = Block{1, 1, &sample};
    squares.out.buffer.assign(1, 0.0f);
    // With no pool one pass runs run a single time inline, so 3 squared gives 9.
    squares.process(squares.in.lastBlock, &squares.in);
    EXPECT_EQ(squares.runs.load(), 1);
    EXPECT_EQ(squares.out.buffer[0], 9.0f);
}

// Data counts only when it arrives through the in port.
TEST(ParFilter, IgnoresDataFromAnywhereButItsInPort)
{
    ChannelSquares squares;
    AudioSource stranger;
    float sample = 2.0f;
    squares.in.lastBlock = Block{1, 1, &sample};
    squares.out.buffer.assign(1, 0.0f);
    float re[3] = {};
    float im[3] = {};
    const Frame frame{re, im, 1, 3, 3, 1};

    struct FromCase
    {
        AudioNodeBase* from;
        int processed;
    };
    // Only the in port starts a pass, for blocks and for frames alike, hence the 2 * processed
    // after both calls.
    const FromCase cases[] = {
        {&squares.out, 0}, {&stranger, 0}, {nullptr, 0}, {&squares, 0}, {&squares.in, 1},
    };
    for (const FromCase& c : cases)
    {
        const int before = squares.prepared;
        squares.process(squares.in.lastBlock, c.from);
        EXPECT_EQ(squares.prepared - before, c.processed);
        squares.processFrame(frame, 4, c.from);
        EXPECT_EQ(squares.prepared - before, 2 * c.processed);
        EXPECT_EQ(squares.emitted, squares.prepared) << "every pass is emitted";
    }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
