#pragma once

#include "engine/encoder/RawQuorFilter.h"
#include "engine/filters/DeemphasisFilter.h"
#include "engine/filters/FFTNotchFilter.h"
#include "engine/filters/OverlapAddInHann.h"
#include "engine/filters/OverlapAddOutTukey.h"
#include "engine/filters/Oversample.h"
#include "engine/filters/Reblock.h"
#include "engine/filters/Resample_4.h"
#include "engine/metadata/MetadataChannel.h"
#include "engine/metadata/MetadataExtract.h"
#include "engine/tracking/BufferTracker.h"
#include "plugin/inputs/PluginProc.h"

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
class HardwareInputQuor2 : public PluginProc
{
public:
    // The arguments of the host encoding chain, with the same roles; clock is
    // the steady clock the tracker reads (tests pass a simulated one).
    HardwareInputQuor2(int order, ParPool* pool, float maxFrequency, float blockPeriod,
                       float windowPadding, float smoothing, float coreValue1, float coreValue2,
                       int modelId, float metadataPeriod, float metadataScale, bool estimateScale,
                       SteadyClock& clock = SteadyClock::system());
    // Ends the metadata thread if a stop did not.
    ~HardwareInputQuor2() override;

    // A rate from the host is offered to the device side; every rate change
    // asks the device for 4 ms blocks and sets the oversampling factor.
    bool fsChanged(AudioNodeBase* from) override;
    // Counts device blocks for the metadata thread.
    void process(Block block, AudioNodeBase* from) override;
    // Through the in port: margin of half a device block, metadata thread
    // armed and started, encoder back at 25 degrees Celsius.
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
    PeriodReblock periodReblock;
    DeemphasisFilter deemphasis;
};

} // namespace korvat
