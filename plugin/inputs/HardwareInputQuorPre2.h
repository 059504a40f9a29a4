#pragma once

#include "engine/encoder/RawQuorFilter.h"
#include "engine/filters/DeemphasisFilter.h"
#include "engine/filters/FFTNotchFilter.h"
#include "engine/filters/OverlapAddInHann.h"
#include "engine/filters/OverlapAddOutTukey.h"
#include "engine/filters/Oversample.h"
#include "engine/filters/Resample_4.h"
#include "engine/metadata/MetadataChannel.h"
#include "engine/metadata/MetadataExtract.h"
#include "engine/parallel/ThreadFilter.h"
#include "engine/tracking/BufferTracker.h"
#include "plugin/inputs/PluginProc.h"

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
class HardwareInputQuorPre2 : public PluginProc
{
public:
    // The arguments of the host encoding chain, with the same roles, except
    // blockPeriod: the device's 4 ms blocks are the processing period here.
    // clock is the steady clock the tracker reads (tests pass a simulated one). The
    // tracker's margin is the setting "buffer" (0.064 s when it is missing or
    // unusable). Throws std::system_error when a thread cannot be created.
    HardwareInputQuorPre2(int order, ParPool* pool, float maxFrequency, float blockPeriod,
                          float windowPadding, float smoothing, float coreValue1, float coreValue2,
                          int modelId, float metadataPeriod, float metadataScale,
                          bool estimateScale, SteadyClock& clock = SteadyClock::system());
    // Ends the metadata thread if a stop did not.
    ~HardwareInputQuorPre2() override;

    // A rate from the host is offered to the device side; every rate change
    // asks the device for 4 ms blocks and sets the oversampling factor.
    bool fsChanged(AudioNodeBase* from) override;
    // Counts device blocks for the metadata thread.
    void process(Block block, AudioNodeBase* from) override;
    // Through the in port: metadata thread armed and started, encoder back at
    // 25 degrees Celsius. The margin stays as the setting gave it.
    void start(AudioNodeBase* from) override;
    // Through the in port: ends the metadata thread.
    void stop(AudioNodeBase* from) override;

    // Output gain of the inverse transform; applies from the next frame.
    void setGain(float gain) override { transformOut.gain.store(gain, std::memory_order_relaxed); }
    float getGain() override { return transformOut.gain.load(std::memory_order_relaxed); }
    BufferTracker* getBufferTracker() override { return &tracker; }
    Quor* getQuor() override { return encoder.core.get(); }

    double getMargin() const { return tracker.getMargin(); }
    void setMargin(double seconds) { tracker.setMargin(seconds); }
    bool isOversampling() const { return oversample.getFactor() > 1; }
    void setOversampling(bool on) { oversample.setFactor(on ? 2 : 1); }

    // The array encoder, for inspection of its state (temperature, core).
    RawQuorFilter& arrayEncoder() { return encoder; }
    // The thread boundary, for inspection of its ring.
    ThreadFilter& threadBoundary() { return threadFilter; }

    const int order;

private:
    MetadataExtract extract;
    MetadataChannel metadata;
    OverlapAddInHann transformIn;
    FFTNotchFilter notch8k;
    FFTNotchFilter notch16k;
    RawQuorFilter encoder;
    Oversample oversample;
    OverlapAddOutTukey transformOut;
    BufferTracker tracker;
    Resample_4 resampler;
    DeemphasisFilter deemphasis;
    // Last member: destroyed first, which stops its thread before the stages it
    // drives go.
    ThreadFilter threadFilter;
};

} // namespace korvat
