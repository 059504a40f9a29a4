#include "plugin/inputs/HardwareInputQuorPre.h"

#include <algorithm>

#include "engine/graph/Graph.h"

namespace korvat
{

namespace
{

// The shortest device block the chain asks for, in frames.
constexpr int shortestDeviceBlock = 32;

} // namespace

HardwareInputQuorPre::HardwareInputQuorPre(int order, bool useCore, ParPool* pool, float period,
                                           float windowPadding, float smoothing, float coreValue1,
                                           float coreValue2, int modelId, float metadataPeriod,
                                           float metadataScale, bool estimateScale,
                                           SteadyClock& clock)
    : FirstGenerationDeviceInput(order, useCore, pool, windowPadding, smoothing, coreValue1,
                                 coreValue2, modelId, metadataPeriod, metadataScale, estimateScale,
                                 clock),
      blockPeriod(period)
{
    beforeResampler = &tracker;
    afterResampler = &out;
    connect(&in, &extract);
    connectChain(
        {&in, &transformIn, &encoder, &notch8k, &notch16k, &coreStage(), &transformOut, &tracker});
    linkStartWatch();
}

bool HardwareInputQuorPre::fsChanged(AudioNodeBase* from)
{
    if (from != &in)
        in.setFs(out.fs, this);
    tracker.out.setFs(in.fs, nullptr);
    in.setN(deviceBlock(), this);
    rebuildResampler();
    return true;
}

bool HardwareInputQuorPre::nChanged(AudioNodeBase* from)
{
    if (from != &in || !(in.fs > 0.0) || in.n == deviceBlock())
        return true;
    in.setN(deviceBlock(), this);
    return false;
}

int HardwareInputQuorPre::deviceBlock() const
{
    return std::max(shortestDeviceBlock, static_cast<int>(blockPeriod * in.fs));
}

void HardwareInputQuorPre::startingFromInput()
{
    if (in.fs > 0.0)
    {
        // Half a device block, unless the host's blocks are shorter than the device's: the
        // tracker then needs a whole one not to run dry between the device's blocks.
        const double deviceSeconds = in.n / in.fs;
        const bool shortHostBlocks = out.fs > 0.0 && out.n > 0 && out.n / out.fs < deviceSeconds;
        tracker.setMargin(static_cast<float>(deviceSeconds * (shortHostBlocks ? 1.0 : 0.5)));
    }
}

} // namespace korvat
