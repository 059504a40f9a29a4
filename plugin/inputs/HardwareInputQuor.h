#pragma once

#include "engine/filters/Reblock.h"
#include "plugin/inputs/FirstGenerationDeviceInput.h"

namespace korvat
{

class ParPool;

// The first-generation chain of the array device, encoded on the host's audio thread: the
// device's blocks only cross into the buffer tracker on the device's thread; each host callback
// pulls them through the tracker in sub-blocks of about blockPeriod, and they are framed into
// spectra, encoded by the plain calibrated encoder, freed of the 8 and 16 kHz tones, refined by
// the array core (useCore true) or limited at low frequencies order by order (useCore false),
// transformed back, resampled to the host's rate as the tracker measures the device's clock and
// regrouped into the host's block.
//
// Inner chain: in -> BufferTracker -> OverlapAddInHann -> RawAmbixFilter -> notch 8 kHz ->
// notch 16 kHz -> QuorFilter or LFcutoff (inverted) -> OverlapAddOutTukey -> resampler ->
// PeriodReblock -> out; the resampler joins at every rate change, and the MetadataExtract taps
// the in port. The device's own block length stands (an array device delivers 4 ms blocks
// unless asked otherwise); the tracker's margin is the caller's (setMargin), 0 at construction.
//
// Threading: the device's callback thread pushes into the in port (the tap, the block count and
// the tracker's producer side); the host's audio thread runs the rest, with the pool's workers
// inside the transforms, the encoder and the core. See FirstGenerationInput.
class HardwareInputQuor : public FirstGenerationDeviceInput
{
public:
    // The arguments of PluginRawInputQuor; clock: the steady clock the tracker reads.
    HardwareInputQuor(int order, bool useCore, ParPool* pool, float blockPeriod,
                      float windowPadding, float smoothing, float coreValue1, float coreValue2,
                      int modelId, float metadataPeriod, float metadataScale, bool estimateScale,
                      SteadyClock& clock = SteadyClock::system());

    // A rate from the host (out port) is offered to the device side; every rate change starts
    // the tracker's output at the device's rate and makes a new resampler.
    bool fsChanged(AudioNodeBase* from) override;

private:
    PeriodReblock periodReblock;
};

} // namespace korvat
