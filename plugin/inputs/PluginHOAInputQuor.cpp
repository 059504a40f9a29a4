#include "plugin/inputs/PluginHOAInputQuor.h"

#include "engine/graph/Graph.h"

namespace korvat
{

PluginHOAInputQuor::PluginHOAInputQuor(int order, bool useCore, ParPool* pool, float blockPeriod,
                                       float windowPadding, float smoothing, float coreValue1,
                                       float coreValue2, int modelId, float metadataPeriod,
                                       float metadataScale, bool estimateScale)
    : FirstGenerationHostInput(order, useCore, nullptr, pool, pool, blockPeriod, windowPadding,
                               smoothing, coreValue1, coreValue2, modelId, metadataPeriod,
                               metadataScale, estimateScale, false)
{
    connect(&in, &extract);
    if (useCore)
    {
        // The encoder is linked first, so that a start from the sink's side reaches it before it
        // goes on towards the in port and the start watch, which sets its ranges (from the source's
        // side the watch comes after the whole flood).
        connect(&encoder, &coreFilter);
        connectChain({&in, &periodReblock, &transformIn, &lowFrequencyLimit, &coreFilter,
                      &transformOut, &requests, &output, &out});
    }
    else
    {
        connectChain({&in, &gain, &out});
    }
    linkStartWatch();
}

void PluginHOAInputQuor::setGain(float target)
{
    FirstGenerationInput::setGain(target);
    gain.setGain(target);
}

} // namespace korvat
