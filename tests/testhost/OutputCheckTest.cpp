/*
 * Tests OutputCheck's verdict on a host's output. Blocks are fed with a channel count, a window of
 * frames and the number the window starts at in the whole output. problem() then gives nothing for
 * usable output, or a message for no output, silence or non-finite samples.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tools/testhost/OutputCheck.h"

using namespace korvat;

namespace KORVAT_TEST_UNIT
{
namespace
{

juce::AudioBuffer<float> zeros(int channels, int frames)
{
    juce::AudioBuffer<float> block(channels, frames);
    block.clear();
    return block;
}

} // namespace

TEST(OutputCheckTest, SoundingFiniteOutputIsUsable)
{
    OutputCheck check;
    juce::AudioBuffer<float> block = zeros(4, 64);
    check.add(block, 4, 0, 64, 0);
    // Even a tiny nonzero sample makes the output usable.
    block.setSample(3, 10, 1e-30f);
    check.add(block, 4, 0, 64, 64);
    EXPECT_FALSE(check.problem());
}

TEST(OutputCheckTest, SilenceIsNoResult)
{
    OutputCheck check;
    // Before any add() the verdict is "no output", which differs from silence.
    EXPECT_EQ(check.problem(), "there is no output");
    juce::AudioBuffer<float> block = zeros(4, 64);
    // Sound outside the checked channels and frames does not count.
    block.setSample(3, 5, 0.5f);
    block.setSample(0, 40, 0.5f);
    check.add(block, 3, 0, 32, 0);
    check.add(block, 3, 0, 32, 32);
    // The frame count sums both windows: 32 + 32 = 64.
    EXPECT_EQ(check.problem(), "the output is silent (64 frames of zeros)");
}

TEST(OutputCheckTest, TheFirstNonFiniteSampleIsNamed)
{
    const float values[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
    for (float bad : values)
    {
        OutputCheck check;
        juce::AudioBuffer<float> block = zeros(4, 64);
        block.setSample(0, 1, 0.25f);
        check.add(block, 4, 0, 64, 0);
        block.setSample(2, 20, bad);
        block.setSample(1, 30, bad);
        // The window starts at block frame 16 and is numbered from 1000. So channel 2's sample at
        // frame 20 is output frame 1004, which comes before channel 1's at frame 1014.
        check.add(block, 4, 16, 48, 1000);
        EXPECT_EQ(check.problem(),
                  "the output is not finite (NaN or infinity from frame 1004 of channel 2 on)")
            << bad;
    }
}
} // namespace KORVAT_TEST_UNIT
