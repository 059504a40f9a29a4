#include "plugin/inputs/FirstGenerationHostInput.h"

namespace korvat
{

FirstGenerationHostInput::FirstGenerationHostInput(
    int order, bool useCore, ParPool* encoderPool, ParPool* corePool, ParPool* transformPool,
    float blockPeriod, float windowPadding, float smoothing, float coreValue1, float coreValue2,
    int modelId, float metadataPeriod, float metadataScale, bool estimateScale, bool invertCutoff)
    : FirstGenerationInput(order, useCore, encoderPool, corePool, transformPool, windowPadding,
                           smoothing, coreValue1, coreValue2, modelId, metadataPeriod,
                           metadataScale, estimateScale, invertCutoff),
      periodReblock(blockPeriod, true, false), output(true)
{
}

Latency FirstGenerationHostInput::latency()
{
    Latency total = ContainerFilter::latency();
    // The host's first tick finds the Reblock empty and is owed a whole period of silence, of
    // which the host hears one block more than the period's own wait.
    if (total.valid && periodReblock.blocksPerPeriod() >= 2 && in.n > 0 && in.fs > 0.0)
        total.seconds += in.n / in.fs;
    return total;
}

} // namespace korvat
