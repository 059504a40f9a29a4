// Tests that pass or skip, run by TestSkipsTest.sh to check how scripts/testskips sorts the skips
// it finds in GoogleTest's XML reports. Not registered with ctest: some skip on purpose for
// reasons a run could avoid.
#include <gtest/gtest.h>

namespace
{

TEST(SkipSamples, Passes)
{
    SUCCEED();
}

TEST(SkipSamples, SkipsOnTheMachine)
{
    GTEST_SKIP() << "machine: no array interface on this machine";
}

// The reason carries what XML escapes, and a second line.
TEST(SkipSamples, SkipsOnTheMachineForAnEscapedReason)
{
    GTEST_SKIP() << "machine: no <OpenBLAS> & \"friends\"\nat all";
}

// Before the test's body: the skip is the test's.
class SkipSamplesInSetUp : public testing::Test
{
protected:
    void SetUp() override { GTEST_SKIP() << "machine: no array interface on this machine"; }
};

TEST_F(SkipSamplesInSetUp, SkipsBeforeTheBody)
{
    FAIL() << "the body ran after the skip";
}

TEST(SkipSamplesAvoidable, SkipsForAReasonTheRunCouldAvoid)
{
    GTEST_SKIP() << "the module is loaded already; run this test in a process of its own";
}

// The prefix counts only at the start of the message.
TEST(SkipSamplesAvoidable, NamesTheMachineLater)
{
    GTEST_SKIP() << "not the machine's fault\nmachine: it only says so later";
}

// Six cases that skip for one reason.
class SkipSamplesCases : public testing::TestWithParam<int>
{
};

TEST_P(SkipSamplesCases, SkipForOneReason)
{
    GTEST_SKIP() << "machine: one processor";
}

INSTANTIATE_TEST_SUITE_P(Cases, SkipSamplesCases, testing::Range(0, 6));

} // namespace
