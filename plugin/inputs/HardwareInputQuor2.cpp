/*
 * Links the array chain that encodes on the host's audio thread, with the tracker right after the
 * in port and the resampler fixed in the chain, and sets the tracker's output rate and margin from
 * the device's format.
 */
#include "plugin/inputs/HardwareInputQuor2.h"

#include "engine/graph/Graph.h"

namespace korvat
{

HardwareInputQuor2::HardwareInputQuor2(int order, ParPool* pool, float maxFrequency,
                                       float blockPeriod, float windowPadding, float smoothing,
                                       float coreValue1, float coreValue2, int modelId,
                                       float metadataPeriod, float metadataScale,
                                       bool estimateScale, SteadyClock& clock)
    : HardwareInputArray(order, pool, maxFrequency, windowPadding, smoothing, coreValue1,
                         coreValue2, modelId, metadataPeriod, metadataScale, estimateScale, clock),
      periodReblock(blockPeriod, false, false), deemphasis(5.0f, 1000.0f)
{
    connect(&in, &extract);
    connectChain({&in, &tracker, &transformIn, &notch8k, &notch16k, &encoder, &oversample,
                  &transformOut, &resampler, &periodReblock, &deemphasis, &out});
}

void HardwareInputQuor2::passDeviceRate()
{
    tracker.out.setFs(in.fs, nullptr);
}

void HardwareInputQuor2::startingFromDevice()
{
    // Skipped while the rate is unknown; for example, a 192-frame block at 48000 Hz lasts 0.004 s,
    // which gives a margin of 0.002 s.
    if (in.fs > 0.0)
        tracker.setMargin(static_cast<float>(in.n * 0.5 / in.fs));
}

} // namespace korvat
