#pragma once

#include "engine/filters/Gain.h"
#include "engine/metadata/MetadataExtract.h"
#include "engine/metadata/MetadataInject.h"
#include "engine/tracking/BufferTracker.h"
#include "plugin/inputs/DeviceResampler.h"
#include "plugin/inputs/PluginProc.h"

namespace korvat
{

// The array device at order -1: the capsule signals themselves, carried from
// the device's clock to the host's and resampled to the host's rate, with the
// array's status words written back into the least significant bits of the
// resampled samples, so that a recording still carries them.
//
// Inner chain: in -> BufferTracker -> resampler -> MetadataInject -> Gain -> out;
// the MetadataExtract taps the in port. The resampler is built anew at every
// rate change: the two-stage one (windowed-sinc doubling, then the six-point
// interpolator) below a device rate of 88200 Hz, the interpolator alone above.
//
// Threading: the device's callback thread pushes into the in port (the tap and
// the tracker's producer side); the host's audio thread ticks the out port and
// runs everything after the tracker. Formats, start and stop come from the
// thread that drives the processor's sink, under its mutex; setGain from any
// thread (the gain target is atomic).
class HardwareInputRaw : public PluginProc
{
public:
    // clock: the steady clock the tracker reads (tests pass a simulated one).
    explicit HardwareInputRaw(SteadyClock& clock = SteadyClock::system());

    // A rate from the host (out port) is offered to the device side; every rate
    // change asks the device for 4 ms blocks and rebuilds the resampler.
    bool fsChanged(AudioNodeBase* from) override;
    // Sets the tracker's margin to half a device block.
    void start(AudioNodeBase* from) override;

    // The change is ramped across the next block.
    void setGain(float target) override { gain.setGain(target); }
    float getGain() override { return gain.getGain(); }
    BufferTracker* getBufferTracker() override { return &tracker; }

    double getMargin() const { return tracker.getMargin(); }
    void setMargin(double seconds) { tracker.setMargin(seconds); }
    // Whether the current resampler is the two-stage one.
    bool isTwoStageResampler() const;
    // Replaces the resampler by a new two-stage one (true) or a new six-point
    // interpolator (false).
    void setTwoStageResampler(bool twoStage);

private:
    MetadataExtract extract;
    BufferTracker tracker;
    DeviceResampler resampler;
    MetadataInject inject;
    Gain gain;
};

} // namespace korvat
