/*
 * Builds the first-generation chain that encodes on the host's audio thread: the tracker comes
 * right after the in port, and each rate change sets the tracker's output rate and rebuilds the
 * resampler.
 */
#include "plugin/inputs/HardwareInputQuor.h"

#include "engine/graph/Graph.h"

namespace korvat
{

HardwareInputQuor::HardwareInputQuor(int order, bool useCore, ParPool* pool, float blockPeriod,
                                     float windowPadding, float smoothing, float coreValue1,
                                     float coreValue2, int modelId, float metadataPeriod,
                                     float metadataScale, bool estimateScale, SteadyClock& clock)
    : FirstGenerationDeviceInput(order, useCore, pool, windowPadding, smoothing, coreValue1,
                                 coreValue2, modelId, metadataPeriod, metadataScale, estimateScale,
                                 clock),
      periodReblock(blockPeriod, false, false)
{
    // The resampler made at each rate change sits between these two stages, after the inverse
    // transform and before the regrouping.
    beforeResampler = &transformOut;
    afterResampler = &periodReblock;
    connect(&in, &extract);
    connectChain(
        {&in, &tracker, &transformIn, &encoder, &notch8k, &notch16k, &coreStage(), &transformOut});
    connectChain({&periodReblock, &out});
    linkStartWatch();
}

bool HardwareInputQuor::fsChanged(AudioNodeBase* from)
{
    // A rate from the host's side is passed on to the device side; one from the in port is already
    // there.
    if (from != &in)
        in.setFs(out.fs, this);
    tracker.out.setFs(in.fs, nullptr);
    rebuildResampler();
    return true;
}

} // namespace korvat
