#pragma once

#include "engine/filters/FFTNotchFilter.h"
#include "plugin/inputs/FirstGenerationHostInput.h"

namespace korvat
{

class ParPool;

// The first-generation host input of the array: capsule signals from the host's input bus become
// ambisonics of (order + 1)^2 channels. Host blocks are grouped into processing periods of about
// blockPeriod seconds, framed into spectra, encoded by the plain calibrated encoder, freed of the
// 8 and 16 kHz tones, refined by the array core (useCore true) or limited at low frequencies
// order by order (useCore false), transformed back and handed to the host block by block.
//
// Inner chain: in -> PeriodReblock -> OverlapAddInHann -> RawAmbixFilter -> notch 8 kHz ->
// notch 16 kHz -> QuorFilter or LFcutoff (inverted) -> OverlapAddOutTukey -> BlockRequests ->
// Reblock (pull only) -> out; the MetadataExtract taps the in port. The transforms run on the
// calling thread, the encoder and the core on the pool.
//
// The processed samples wait in the last Reblock until the host's tick takes one block of its
// length (see FirstGenerationHostInput).
//
// Threading: the whole chain runs on the thread that pushes the host's blocks (the host's audio
// thread), with the pool inside the encoder and the core; see FirstGenerationInput.
class PluginRawInputQuor : public FirstGenerationHostInput
{
public:
    // The arguments of the host encoding chain (without the core's frequency limit: the core, if
    // any, covers every bin), with useCore second.
    PluginRawInputQuor(int order, bool useCore, ParPool* pool, float blockPeriod,
                       float windowPadding, float smoothing, float coreValue1, float coreValue2,
                       int modelId, float metadataPeriod, float metadataScale, bool estimateScale);

private:
    FFTNotchFilter notch8k;
    FFTNotchFilter notch16k;
};

} // namespace korvat
