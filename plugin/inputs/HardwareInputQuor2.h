#pragma once

#include "engine/filters/DeemphasisFilter.h"
#include "engine/filters/Reblock.h"
#include "plugin/inputs/HardwareInputArray.h"

namespace korvat
{

class ParPool;

// The array device at order 1 to 5, encoded on the host's audio thread. The
// device's blocks only cross into the buffer tracker on the device's thread;
// each host callback pulls them through the tracker in sub-blocks of about
// blockPeriod, and they are framed into spectra, freed of the 8 and 16 kHz
// tones, encoded, widened to twice the rate below a device rate of 88200 Hz
// (so that the six-point interpolator always works on a signal sampled at
// 88200 Hz or more), transformed back, resampled to the host's rate as the
// tracker measures the device's clock, regrouped into the host's block and
// de-emphasised. A metadata thread reads the array's temperature from the
// capsule signals and passes it to the encoder.
//
// Inner chain: in -> BufferTracker -> OverlapAddInHann -> notch 8 kHz ->
// notch 16 kHz -> RawQuorFilter -> Oversample -> OverlapAddOutTukey ->
// Resample_4 -> PeriodReblock -> DeemphasisFilter -> out; the MetadataExtract
// taps the in port.
//
// Threading: the device's callback thread pushes into the in port (the tap,
// the block count and the tracker's producer side); the host's audio thread
// runs the rest, with the pool's workers inside the transforms and the
// encoder. Formats, start and stop come from the thread that drives the
// processor's sink, under its mutex; setGain from any thread (atomic). The
// metadata thread runs from a start through the in port to the next stop.
class HardwareInputQuor2 : public HardwareInputArray
{
public:
    // The arguments of the host encoding chain, with the same roles; clock is
    // the steady clock the tracker reads (tests pass a simulated one).
    HardwareInputQuor2(int order, ParPool* pool, float maxFrequency, float blockPeriod,
                       float windowPadding, float smoothing, float coreValue1, float coreValue2,
                       int modelId, float metadataPeriod, float metadataScale, bool estimateScale,
                       SteadyClock& clock = SteadyClock::system());

private:
    // The tracker's output starts at the device's rate.
    void passDeviceRate() override;
    // Margin of half a device block, set anew at every start.
    void startingFromDevice() override;

    PeriodReblock periodReblock;
    DeemphasisFilter deemphasis;
};

} // namespace korvat
