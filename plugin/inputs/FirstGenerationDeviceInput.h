#pragma once

#include "engine/filters/FFTNotchFilter.h"
#include "engine/tracking/BufferTracker.h"
#include "plugin/inputs/DeviceResampler.h"
#include "plugin/inputs/FirstGenerationInput.h"

namespace korvat
{

class ParPool;

// What the two first-generation chains of the array device share: the 8 and 16 kHz notches
// after the encoder, the buffer tracker that carries the signal from the device's clock to the
// host's, and the resampler from the device's rate (as the tracker measures it) to the host's,
// made anew at every rate change. The derived chain links them where it processes: after the
// tracker on the host's audio thread (HardwareInputQuor), or before it on the device's callback
// thread (HardwareInputQuorPre).
//
// Threading: see FirstGenerationInput; the device's callback thread pushes into the in port.
class FirstGenerationDeviceInput : public FirstGenerationInput
{
public:
    BufferTracker* getBufferTracker() override { return &tracker; }

    double getMargin() const { return tracker.getMargin(); }
    void setMargin(double seconds) { tracker.setMargin(seconds); }
    // Whether the current resampler is the two-stage one.
    bool isTwoStageResampler() const { return resampler.isTwoStage(); }
    // Replaces the resampler by a new two-stage one (true) or a new six-point interpolator
    // (false), in the same place.
    void setTwoStageResampler(bool twoStage);

protected:
    // The arguments of the host chains, every stage on the pool; clock: the steady clock the
    // tracker reads (tests pass a simulated one).
    FirstGenerationDeviceInput(int order, bool useCore, ParPool* pool, float windowPadding,
                               float smoothing, float coreValue1, float coreValue2, int modelId,
                               float metadataPeriod, float metadataScale, bool estimateScale,
                               SteadyClock& clock);

    // A new resampler for the device's rate (in.fs), linked between the two nodes the derived
    // chain names.
    void rebuildResampler();

    FFTNotchFilter notch8k;
    FFTNotchFilter notch16k;
    BufferTracker tracker;
    DeviceResampler resampler;
    // The nodes before and after the resampler; set by the derived chain.
    AudioNodeBase* beforeResampler = nullptr;
    AudioNodeBase* afterResampler = nullptr;
};

} // namespace korvat
