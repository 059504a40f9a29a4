#pragma once

#include "engine/filters/Gain.h"
#include "plugin/inputs/FirstGenerationHostInput.h"

namespace korvat
{

class ParPool;

// The first-generation host input of ambisonics: the host's input bus carries ambisonic signals
// of (order + 1)^2 channels (ACN, SN3D) whose higher orders were limited at low frequencies, as
// the first-generation array chains without the core deliver them. With useCore true they are
// framed into spectra, given their low frequencies back order by order (the LFcutoff not
// inverted), refined by the array core and transformed back; the core's noise model comes from
// the array encoder, which takes part in the chain's formats, start and stop without receiving a
// signal. With useCore false the node is a plain gain.
//
// Inner chain, useCore true: in -> PeriodReblock -> OverlapAddInHann -> LFcutoff -> QuorFilter ->
// OverlapAddOutTukey -> BlockRequests -> Reblock (pull only) -> out, with the RawAmbixFilter's
// out port linked to the QuorFilter's in port; useCore false: in -> Gain -> out. The
// MetadataExtract taps the in port. The transforms and the core run on the pool. The processed
// samples wait in the last Reblock for the host's tick (see FirstGenerationHostInput).
//
// Threading: the whole chain runs on the thread that pushes the host's blocks; see
// FirstGenerationInput.
class PluginHOAInputQuor : public FirstGenerationHostInput
{
public:
    // The arguments of PluginRawInputQuor.
    PluginHOAInputQuor(int order, bool useCore, ParPool* pool, float blockPeriod,
                       float windowPadding, float smoothing, float coreValue1, float coreValue2,
                       int modelId, float metadataPeriod, float metadataScale, bool estimateScale);

    // The inverse transform's output gain and the Gain's target (ramped across the next block).
    void setGain(float gain) override;

private:
    Gain gain;
};

} // namespace korvat
