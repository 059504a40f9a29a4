#pragma once

#include "engine/encoder/RawQuorFilter.h"
#include "engine/filters/FFTNotchFilter.h"
#include "engine/filters/OverlapAddInHann.h"
#include "engine/filters/OverlapAddOutTukey.h"
#include "engine/filters/Oversample.h"
#include "engine/filters/Resample_4.h"
#include "engine/metadata/MetadataChannel.h"
#include "engine/metadata/MetadataExtract.h"
#include "engine/tracking/BufferTracker.h"
#include "plugin/inputs/PluginProc.h"

namespace korvat
{

class ParPool;

// What the two chains that encode the array device at order 1 to 5 share: the
// metadata tap and its thread, the transforms with the 8 and 16 kHz notches,
// the encoder, the oversampling (twice the rate below a device rate of
// 88200 Hz, so that the six-point interpolator always works on a signal
// sampled at 88200 Hz or more), the buffer tracker and the resampler to the
// host's rate. The derived chain links them, with its own stages, in its own
// order, and says where the device's rate enters the chain.
//
// Threading: the device's callback thread pushes into the in port (the tap
// and the block count); formats, start and stop come from the thread that
// drives the processor's sink, under its mutex; setGain from any thread
// (atomic). The metadata thread runs from a start through the in port to the
// next stop.
class HardwareInputArray : public PluginProc
{
public:
    // Ends the metadata thread if a stop did not.
    ~HardwareInputArray() override;

    // A rate from the host is offered to the device side; every rate change
    // asks the device for 4 ms blocks and sets the oversampling factor.
    bool fsChanged(AudioNodeBase* from) override;
    // Counts device blocks for the metadata thread.
    void process(Block block, AudioNodeBase* from) override;
    // Through the in port: metadata thread armed and started, encoder back at
    // 25 degrees Celsius.
    void start(AudioNodeBase* from) override;
    // Through the in port: ends the metadata thread.
    void stop(AudioNodeBase* from) override;

    // Output gain of the inverse transform; applies from the next frame.
    void setGain(float gain) override { transformOut.gain.store(gain, std::memory_order_relaxed); }
    float getGain() override { return transformOut.gain.load(std::memory_order_relaxed); }
    BufferTracker* getBufferTracker() override { return &tracker; }
    Quor* getQuor() override { return encoder.core.get(); }
    std::shared_ptr<LiveReference<Quor>> coreReference() override
    {
        return encoder.coreReference();
    }
    void attachCapture(const std::shared_ptr<CaptureRing<CaptureEntry>>& ring) override
    {
        encoder.attachCapture(ring);
    }
    CaptureFormat captureFormat() override { return encoder.captureFormat(); }

    double getMargin() const { return tracker.getMargin(); }
    void setMargin(double seconds) { tracker.setMargin(seconds); }
    bool isOversampling() const { return oversample.getFactor() > 1; }
    void setOversampling(bool on) { oversample.setFactor(on ? 2 : 1); }

    // The array encoder, for inspection of its state (temperature, core).
    RawQuorFilter& arrayEncoder() { return encoder; }

    const int order;

protected:
    // The arguments of the host encoding chain, with the same roles (less the
    // processing period, which only one chain uses); clock is the steady clock
    // the tracker reads (tests pass a simulated one).
    HardwareInputArray(int order, ParPool* pool, float maxFrequency, float windowPadding,
                       float smoothing, float coreValue1, float coreValue2, int modelId,
                       float metadataPeriod, float metadataScale, bool estimateScale,
                       SteadyClock& clock);

    // Hands the device's rate (in.fs) to the chain's first stage after the in
    // port, once the device has been asked for its block length, so that the
    // stages below carry it before the oversampling factor and the resampler's
    // block length are derived from it.
    virtual void passDeviceRate() = 0;
    // A start through the in port, after the inner stages have started and
    // before the metadata thread starts.
    virtual void startingFromDevice() {}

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
};

} // namespace korvat
