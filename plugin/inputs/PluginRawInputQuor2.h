#pragma once

#include "engine/encoder/RawQuorFilter.h"
#include "engine/filters/DeemphasisFilter.h"
#include "engine/filters/FFTNotchFilter.h"
#include "engine/filters/OverlapAddInHann.h"
#include "engine/filters/OverlapAddOutTukey.h"
#include "engine/filters/Reblock.h"
#include "engine/metadata/MetadataChannel.h"
#include "engine/metadata/MetadataExtract.h"
#include "engine/parallel/ThreadFilter.h"
#include "plugin/inputs/PluginProc.h"

namespace korvat
{

class ParPool;

// The host input at order 1 to 5: capsule signals from the host's input bus
// become ambisonics of (order + 1)^2 channels. Host blocks are grouped into
// processing periods of about blockPeriod seconds, framed into spectra, freed
// of the 8 and 16 kHz tones, encoded, transformed back, de-emphasised and
// handed to the host block by block. When a period spans two or more host
// blocks the processing moves to the ThreadFilter's thread, so the audio
// callback stays short. A metadata thread reads the array's temperature from
// the capsule signals and passes it to the encoder.
//
// Inner chain: in -> ThreadFilter -> PeriodReblock -> OverlapAddInHann ->
// notch 8 kHz -> notch 16 kHz -> RawQuorFilter -> OverlapAddOutTukey ->
// DeemphasisFilter -> BlockRequests -> Reblock (pull only) -> out; the
// MetadataExtract taps the in port.
//
// Threading: process and the tick run on the host's audio thread; start and
// stop on the thread that drives the processor's sink, under its mutex;
// setGain from any thread (the gain is atomic). The metadata thread lives from
// construction to destruction.
class PluginRawInputQuor2 : public PluginProc
{
public:
    PluginRawInputQuor2(int order, ParPool* pool, float maxFrequency, float blockPeriod,
                        float windowPadding, float smoothing, float coreValue1, float coreValue2,
                        int modelId, float metadataPeriod, float metadataScale, bool estimateScale);
    ~PluginRawInputQuor2() override;

    void process(Block block, AudioNodeBase* from) override;
    void start(AudioNodeBase* from) override;
    // Stops the processing thread before the stop flood reaches the stages it
    // drives (the flood comes from the sink side); the next start decides anew.
    void stop(AudioNodeBase* from) override;

    // The stages' latencies, plus one host block while the processing runs on the
    // ThreadFilter's thread: a period completed by a host block is processed after
    // that block's tick was answered, so the host hears it from the next callback.
    Latency latency() override;

    // Output gain of the inverse transform; applies from the next frame.
    void setGain(float gain) override { transformOut.gain.store(gain, std::memory_order_relaxed); }
    float getGain() override { return transformOut.gain.load(std::memory_order_relaxed); }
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
    // Offline, a block handed to the ThreadFilter's thread is processed before the
    // host's tick asks for the output (the processing then runs on the audio
    // thread once the thread has caught up), so the output is the one of a
    // real-time run whose thread keeps up, with the same latency.
    void setNonRealtime(bool nonRealtime) override { threadFilter.setSynchronous(nonRealtime); }

    // Whether the processing runs on the ThreadFilter's thread (decided at each start).
    bool processesOnOwnThread() const { return threadFilter.threadRunning(); }

    const int order;

private:
    MetadataExtract extract;
    MetadataChannel metadata;
    BlockRequests requests;
    PeriodReblock periodReblock;
    OverlapAddInHann transformIn;
    FFTNotchFilter notch8k;
    FFTNotchFilter notch16k;
    RawQuorFilter encoder;
    OverlapAddOutTukey transformOut;
    Reblock output;
    DeemphasisFilter deemphasis;
    // Last member: destroyed first, after its thread was stopped.
    ThreadFilter threadFilter;
};

} // namespace korvat
