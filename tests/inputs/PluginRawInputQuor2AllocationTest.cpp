#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "engine/parallel/ParPool.h"
#include "plugin/inputs/PluginRawInputQuor2.h"
#include "support/engine/HostChainRig.h"
#include "support/engine/NeedsOpenBlas.h"
#include "support/engine/RealtimeCensus.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using HostChainSteadyState = test::NeedsOpenBlas<::testing::TestWithParam<test::HostChainCase>>;

TEST(AllocationCounting, CountsOnlyWhileArmed)
{
    std::vector<int>* before = new std::vector<int>(3);
    delete before;
    test::RealtimeCensus census;
    std::vector<int>* during = new std::vector<int>(3);
    delete during;
    census.end();
    EXPECT_EQ(census.total().allocations, 2) << "the object and its storage";
    std::vector<int>* after = new std::vector<int>(3);
    delete after;
    EXPECT_EQ(census.total().allocations, 2);
}

// The calling thread's chosen allocation fails once, with std::bad_alloc; the others succeed.
TEST(AllocationCounting, FailsTheChosenAllocationOnce)
{
    // Called, not new-expressions, which the compiler may leave out.
    test::AllocationFailure failure(2);
    void* first = ::operator new(8);
    EXPECT_THROW(static_cast<void>(::operator new(8)), std::bad_alloc);
    EXPECT_TRUE(failure.happened());
    void* third = ::operator new(8);
    EXPECT_EQ(failure.allocations(), 3);
    ::operator delete(first);
    ::operator delete(third);
}

// After warm-up, a long run of host callbacks (with the pool's workers, the chain's own thread
// when host blocks are short, and the sink's ticks) allocates nothing on any thread. The
// metadata thread, which re-samples the encoder on its own schedule and may allocate there, is
// given a period far longer than the run: its one pass (the array's status words give 18 degrees
// Celsius, so that it re-samples) comes with the second block and is over before the steady state.
// Each host tick waits for the chain's own thread, as a thread that keeps up in real time has
// finished by then.
TEST_P(HostChainSteadyState, LongRunAllocatesNothing)
{
    const auto [order, hostFrames] = GetParam();
    constexpr double arrayCelsius = 18.0;
    ParPool pool(2, 0);
    test::HostChainRig rig(order, hostFrames, &pool, 3600.0f);
    std::vector<std::vector<float>> blocks =
        test::capsuleNoiseBlocks(16, hostFrames, 21, arrayCelsius);
    int delivered = 0;
    auto callback = [&](int i)
    { delivered += rig.pushInStep(blocks[size_t(i) % blocks.size()].data()).frames > 0 ? 1 : 0; };

    const int warmUp = 24000 / hostFrames; // half a second
    ASSERT_TRUE(rig.warmUp(warmUp, arrayCelsius, callback))
        << "the metadata thread's pass set the encoder to the array's temperature";

    test::RealtimeCensus census;
    for (int i = 0; i < 2 * warmUp; ++i)
        callback(warmUp + i);
    census.end();
    EXPECT_TRUE(rig.caughtUp) << "the chain's thread never caught up";
    EXPECT_EQ(census.total().allocations, 0);
    EXPECT_EQ(delivered, 3 * warmUp) << "the sink received a block for every callback";
}

INSTANTIATE_TEST_SUITE_P(OrdersAndThreads, HostChainSteadyState,
                         ::testing::Values(test::HostChainCase{1, 256}, test::HostChainCase{3, 256},
                                           test::HostChainCase{5, 128}),
                         [](const auto& info) { return info.param.name(); });

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
