#pragma once

#include "engine/filters/DeemphasisFilter.h"
#include "engine/parallel/ThreadFilter.h"
#include "plugin/inputs/HardwareInputArray.h"

namespace korvat
{

class ParPool;

// The array device at order 1 to 5, encoded on a thread of its own as the
// device's blocks arrive, before the buffer tracker; the host's audio thread
// only resamples the encoded signal to its own rate, as the tracker measures
// the device's clock, and de-emphasises it. Below a device rate of 88200 Hz the
// spectra are widened twice, so the six-point interpolator always works on a
// signal sampled at 88200 Hz or more. A metadata thread reads the array's
// temperature from the capsule signals and passes it to the encoder.
//
// Inner chain: in -> ThreadFilter -> OverlapAddInHann -> notch 8 kHz ->
// notch 16 kHz -> RawQuorFilter -> Oversample -> OverlapAddOutTukey ->
// BufferTracker -> Resample_4 -> DeemphasisFilter -> out; the MetadataExtract
// taps the in port.
//
// Threading: the device's callback thread runs the tap, the block count and
// the copy into the ThreadFilter's ring; the ThreadFilter's time-critical
// thread (alive from construction to destruction) runs the transforms and the
// encoder up to the tracker's producer side; the host's audio thread runs the
// tracker's consumer side and what follows. Formats, start and stop come from
// the thread that drives the processor's sink, under its mutex; setGain from
// any thread (atomic). The metadata thread runs from a start through the in
// port to the next stop.
class HardwareInputQuorPre2 : public HardwareInputArray
{
public:
    // The arguments of the host encoding chain, with the same roles, except
    // blockPeriod: the device's 4 ms blocks are the processing period here.
    // clock is the steady clock the tracker reads (tests pass a simulated one). The
    // tracker's margin is the setting "buffer" (0.064 s when it is missing or
    // unusable); a start leaves it as it is. Throws std::system_error when a
    // thread cannot be created.
    HardwareInputQuorPre2(int order, ParPool* pool, float maxFrequency, float blockPeriod,
                          float windowPadding, float smoothing, float coreValue1, float coreValue2,
                          int modelId, float metadataPeriod, float metadataScale,
                          bool estimateScale, SteadyClock& clock = SteadyClock::system());

    // Starts the thread boundary's thread, then as the other encoding chain.
    void start(AudioNodeBase* from) override;
    // As the other encoding chain, with the thread boundary's thread ended
    // before the inner stages stop.
    void stop(AudioNodeBase* from) override;

    // The thread boundary, for inspection of its ring.
    ThreadFilter& threadBoundary() { return threadFilter; }

private:
    // The in port tells its peers in link order, this node first: the rate is
    // sent down the chain through the thread boundary.
    void passDeviceRate() override;

    DeemphasisFilter deemphasis;
    // Last member: destroyed first, which stops its thread before the stages it
    // drives go.
    ThreadFilter threadFilter;
};

} // namespace korvat
