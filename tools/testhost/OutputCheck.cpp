/*
 * Scans the output blocks for non-finite samples and keeps the earliest frame where one appears.
 * It also notes whether any finite sample is nonzero. problem() reports a non-finite sample first,
 * then an output with no frames, then silence.
 */
#include "tools/testhost/OutputCheck.h"

#include <cmath>

namespace korvat
{

void OutputCheck::add(const juce::AudioBuffer<float>& block, int channels, int start, int frames,
                      int64_t firstFrame)
{
    for (int c = 0; c < channels; ++c)
    {
        const float* samples = block.getReadPointer(c, start);
        for (int f = 0; f < frames; ++f)
        {
            if (!std::isfinite(samples[f]))
            {
                // The strict comparison keeps the first frame seen. Within one frame it keeps the
                // lowest channel, because channels are scanned in order.
                if (!nonFinite)
                {
                    nonFinite = true;
                    nonFiniteChannel = c;
                    nonFiniteFrame = firstFrame + f;
                }
                else if (firstFrame + f < nonFiniteFrame)
                {
                    nonFiniteChannel = c;
                    nonFiniteFrame = firstFrame + f;
                }
            }
            else if (samples[f] != 0.0f)
                sounding = true;
        }
    }
    // This counts frames, not samples: two 512-frame blocks of any channel count add up to 1024.
    checkedFrames += frames;
}

std::optional<std::string> OutputCheck::problem() const
{
    if (nonFinite)
        return "the output is not finite (NaN or infinity from frame " +
               std::to_string(nonFiniteFrame) + " of channel " + std::to_string(nonFiniteChannel) +
               " on)";
    if (!sounding)
        return checkedFrames == 0
                   ? std::string("there is no output")
                   : "the output is silent (" + std::to_string(checkedFrames) + " frames of zeros)";
    return std::nullopt;
}

} // namespace korvat
