#pragma once

#include "plugin/inputs/FirstGenerationDeviceInput.h"

namespace korvat
{

class ParPool;

// The first-generation chain of the array device, encoded on the device's callback thread as
// the blocks arrive, before the buffer tracker: the blocks are framed into spectra, encoded by
// the plain calibrated encoder, freed of the 8 and 16 kHz tones, refined by the array core
// (useCore true) or limited at low frequencies order by order (useCore false) and transformed
// back, all within the device's callback; the host's audio thread only resamples the result to
// its own rate as the tracker measures the device's clock. The device is asked for blocks of
// blockPeriod (at least 32 frames), which are also the processing period.
//
// Inner chain: in -> OverlapAddInHann -> RawAmbixFilter -> notch 8 kHz -> notch 16 kHz ->
// QuorFilter or LFcutoff (inverted) -> OverlapAddOutTukey -> BufferTracker -> resampler -> out;
// the resampler joins at every rate change, and the MetadataExtract taps the in port. The
// tracker's margin is half a device block, set anew at every start.
//
// The device's callback has one block's duration for the whole encoding: a device block that
// takes longer reaches the tracker late (see the benchmark results for what the encoding costs).
//
// Threading: the device's callback thread runs the tap, the block count and the whole encoding
// (with the pool's workers inside the transforms, the encoder and the core) up to the tracker's
// producer side; the host's audio thread runs the tracker's consumer side and the resampler. See
// FirstGenerationInput.
class HardwareInputQuorPre : public FirstGenerationDeviceInput
{
public:
    // The arguments of PluginRawInputQuor, except that blockPeriod sets the device's block
    // length; clock: the steady clock the tracker reads.
    HardwareInputQuorPre(int order, bool useCore, ParPool* pool, float blockPeriod,
                         float windowPadding, float smoothing, float coreValue1, float coreValue2,
                         int modelId, float metadataPeriod, float metadataScale, bool estimateScale,
                         SteadyClock& clock = SteadyClock::system());

    // A rate from the host (out port) is offered to the device side; every rate change starts
    // the tracker's output at the device's rate, asks the device for blocks of blockPeriod (at
    // least 32 frames) and makes a new resampler.
    bool fsChanged(AudioNodeBase* from) override;
    // A block length the device side offers (a device that has not been asked yet offers its
    // own) is answered with the chain's, and refused when it differs.
    bool nChanged(AudioNodeBase* from) override;

    const float blockPeriod;

private:
    // Frames per device block at the device's rate: blockPeriod, at least 32.
    int deviceBlock() const;

    // Margin of half a device block.
    void startingFromInput() override;
};

} // namespace korvat
