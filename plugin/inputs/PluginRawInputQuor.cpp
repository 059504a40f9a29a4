/*
 * Assembles the first-generation host input from FirstGenerationHostInput, which receives every
 * constructor argument, and adds two FFT notch stages at 8 kHz and 16 kHz. The notches sit between
 * the encoder and the core stage, so the core sees spectra that no longer contain those tones.
 */
#include "plugin/inputs/PluginRawInputQuor.h"

#include "engine/graph/Graph.h"

namespace korvat
{

PluginRawInputQuor::PluginRawInputQuor(int order, bool useCore, ParPool* pool, float blockPeriod,
                                       float windowPadding, float smoothing, float coreValue1,
                                       float coreValue2, int modelId, float metadataPeriod,
                                       float metadataScale, bool estimateScale)
    : FirstGenerationHostInput(order, useCore, pool, pool, nullptr, blockPeriod, windowPadding,
                               smoothing, coreValue1, coreValue2, modelId, metadataPeriod,
                               metadataScale, estimateScale, true),
      notch8k(8000.0, 0.1f, 4), notch16k(16000.0, 0.1f, 4)
{
    // The metadata extractor is fed from the in port alongside the main chain, not as one of its
    // links.
    connect(&in, &extract);
    connectChain({&in, &periodReblock, &transformIn, &encoder, &notch8k, &notch16k, &coreStage(),
                  &transformOut, &requests, &output, &out});
    // Called only after every stage is connected.
    linkStartWatch();
}

} // namespace korvat
