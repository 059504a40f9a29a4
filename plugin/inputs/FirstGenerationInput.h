#pragma once

#include "engine/encoder/QuorFilter.h"
#include "engine/encoder/RawAmbixFilter.h"
#include "engine/filters/LFcutoff.h"
#include "engine/filters/OverlapAddInHann.h"
#include "engine/filters/OverlapAddOutTukey.h"
#include "engine/metadata/MetadataChannel.h"
#include "engine/metadata/MetadataExtract.h"
#include "plugin/inputs/PluginProc.h"

namespace korvat
{

class ParPool;

// What the four first-generation input nodes share. They encode with the plain calibrated
// encoder RawAmbixFilter and refine the ambisonic spectra with the array core in a QuorFilter
// (useCore true), or shape the low frequencies of the higher orders with an LFcutoff in its place
// (useCore false); they have no de-emphasis, no thread boundary and no oversampling. Every one
// taps its in port with the metadata extract, whose thread hands the array's temperature to the
// encoder once per metadata period, from every start (from either end of the chain) to the next
// stop.
//
// Each derived node links these members, with its own, in its own chain. The QuorFilter is built
// also when useCore is false, as the encoder's band source, but then it is not linked, never
// started and owns no core; the encoder then sets its channels' bin ranges itself by the same
// rule (see RawAmbixFilter).
//
// Threading: the thread that delivers the node's input pushes into the in port (the tap and the
// block count); formats, start and stop come from the thread that drives the processor's sink,
// under its mutex; setGain from any thread (the gains are atomic).
class FirstGenerationInput : public PluginProc
{
public:
    // Ends the metadata thread if a stop did not.
    ~FirstGenerationInput() override;

    // Counts input blocks for the metadata thread.
    void process(Block block, AudioNodeBase* from) override;
    // Through the in port: ends the metadata thread.
    void stop(AudioNodeBase* from) override;

    // Output gain of the inverse transform; applies from the next frame.
    void setGain(float gain) override;
    float getGain() override { return transformOut.gain.load(std::memory_order_relaxed); }
    // The core of the QuorFilter; null while it has none (before the first start, and always
    // when useCore is false).
    Quor* getQuor() override { return coreFilter.core.get(); }

    // The encoder, for inspection of its state (temperature, ranges).
    RawAmbixFilter& arrayEncoder() { return encoder; }
    // The stage after the notches: the QuorFilter, or the LFcutoff when useCore is false.
    Filter& coreStage();

    const int order;
    const bool useCore;

protected:
    // The pools of the stages (each may be null: the stage then runs on the calling thread):
    // encoderPool for the RawAmbixFilter, corePool for the QuorFilter, transformPool for both
    // transforms. invertCutoff: the LFcutoff limits (true) or boosts (false) the low frequencies.
    // The LFcutoff's corner is speedOfSound(25) / radius * 0.125 of the model's array (about
    // 692 Hz for the 0.0625 m array). The other arguments have the roles of the host encoding
    // chain's.
    FirstGenerationInput(int order, bool useCore, ParPool* encoderPool, ParPool* corePool,
                         ParPool* transformPool, float windowPadding, float smoothing,
                         float coreValue1, float coreValue2, int modelId, float metadataPeriod,
                         float metadataScale, bool estimateScale, bool invertCutoff);

    // Links the start watch to the in port. Each derived chain calls it once its in port is linked
    // to the first inner stage, so that the watch follows the inner chain in the port's links.
    void linkStartWatch();

    // Part of every start, after the inner stages have started and before the metadata members
    // are armed.
    virtual void startingFromInput() {}

    MetadataExtract extract;
    MetadataChannel metadata;
    RawAmbixFilter encoder;
    QuorFilter coreFilter;
    LFcutoff lowFrequencyLimit;
    OverlapAddInHann transformIn;
    OverlapAddOutTukey transformOut;

private:
    // A leaf on the in port, linked after the inner chain. A port forwards a start to its peers
    // in link order, so the start reaches the watch only once it has crossed the inner stages: at
    // the end of the in port's own forwarding when it comes from the source's side, after the
    // inner chain has reached the in port when it comes from the sink's (the QuorFilter has its
    // new core, the encoder its table for the formats in force). The watch then runs the node's
    // set-up; every other call ends at it.
    class StartWatch : public AudioNodeBase
    {
    public:
        explicit StartWatch(FirstGenerationInput& owner) : node(owner) {}

        bool nChanged(AudioNodeBase*) override { return true; }
        bool nchChanged(AudioNodeBase*) override { return true; }
        bool fsChanged(AudioNodeBase*) override { return true; }
        bool fftSizeChanged(AudioNodeBase*) override { return true; }
        void process(Block, AudioNodeBase*) override {}
        void tick(double, AudioNodeBase*) override {}
        void processFrame(Frame, unsigned, AudioNodeBase*) override {}
        void start(AudioNodeBase*) override { node.setUp(); }
        void stop(AudioNodeBase*) override {}
        void timestamp(int64_t, AudioNodeBase*) override {}

    private:
        FirstGenerationInput& node;
    };

    // The metadata members armed, the encoder back at 25 degrees Celsius, its bin ranges (and
    // the core's noise model) set, and the metadata thread started.
    void setUp();

    // Declared last: destroyed first, unlinked before the ports it is linked to.
    StartWatch startWatch{*this};
};

} // namespace korvat
