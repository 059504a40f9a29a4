/*
 * Builds the members that both device chains share and swaps their resampler: one pool serves all
 * three stages, and both resampler methods hand the derived chain's beforeResampler and
 * afterResampler to DeviceResampler::replace, so the derived chain must set those two pointers
 * first.
 */
#include "plugin/inputs/FirstGenerationDeviceInput.h"

namespace korvat
{

FirstGenerationDeviceInput::FirstGenerationDeviceInput(int order, bool useCore, ParPool* pool,
                                                       float windowPadding, float smoothing,
                                                       float coreValue1, float coreValue2,
                                                       int modelId, float metadataPeriod,
                                                       float metadataScale, bool estimateScale,
                                                       SteadyClock& clock)
    : FirstGenerationInput(order, useCore, pool, pool, pool, windowPadding, smoothing, coreValue1,
                           coreValue2, modelId, metadataPeriod, metadataScale, estimateScale, true),
      notch8k(8000.0, 0.1f, 4), notch16k(16000.0, 0.1f, 4), tracker(0.1f, clock)
{
}

void FirstGenerationDeviceInput::setTwoStageResampler(bool twoStage)
{
    resampler.replace(twoStage, beforeResampler, afterResampler);
}

void FirstGenerationDeviceInput::rebuildResampler()
{
    // The kind follows in.fs: 48000 Hz gives the two-stage resampler, and 96000 Hz gives the
    // six-point one alone.
    resampler.replace(DeviceResampler::twoStageFor(in.fs), beforeResampler, afterResampler);
}

} // namespace korvat
