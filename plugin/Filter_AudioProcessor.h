#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/graph/AudioNode.h"
#include "engine/graph/Graph.h"

namespace korvat {

// The samples a host is told for a latency of `seconds` at `rate`: the product
// truncated toward zero, where a product within a millionth of a sample of a
// whole number counts as that number (the rounding error of a sum of stage
// latencies in seconds).
int latencyInSamples(double rate, double seconds);

// Bridge between the host's audio callback and the node graph. The host's
// input enters through the free-standing `source`, the graph's output is
// collected by `sink`; the subclass links its chain between the two under
// `mutex` and never while the audio thread holds it.
//
// Threading: processBlock runs on the host's audio thread and only try-locks
// `mutex` (busy means a silent block). prepareToPlay and releaseResources run
// on the host's activating thread and lock it blocking, as do the subclass's
// setters on the message thread. `latency` and the cached latency path are
// read and written only under `mutex`. The host hears of a new latency only
// after `mutex` is released: a host may answer the notification at once, on
// the same thread, by deactivating and activating the plug-in again, which
// takes `mutex`. Notifications from different threads are serialised by a lock
// of their own, which the audio thread only tries.
class Filter_AudioProcessor : public juce::AudioProcessor
{
public:
    // The largest magnitude a host sample keeps on its way into the graph: larger
    // ones are clipped to it, and NaN and infinities enter as 0, so that no stage
    // overflows and nothing non-finite reaches a filter's or smoother's state
    // (+120 dB above digital full scale; no converter delivers more).
    static constexpr float maxInputMagnitude = 1.0e6f;

    explicit Filter_AudioProcessor(const BusesProperties& buses);
    ~Filter_AudioProcessor() override;

    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

protected:
    // Recomputes the source-to-sink path and its latency; a valid latency waits
    // for reportLatency. The subclass calls this under `mutex` after it has
    // relinked the graph, so that the audio thread finds the path ready.
    void graphChanged();
    // The work of prepareToPlay, under `mutex`: stop, format source and sink for
    // the host's rate and block length, start, and find the latency (which
    // waits for reportLatency).
    void prepareGraph(double sampleRate, int maximumExpectedSamplesPerBlock);
    // Tells the host the latency that waits to be told, if any (latencyInSamples).
    // Call it without `mutex`.
    void reportLatency();
    // Keeps a source that pushes from a thread of its own (an array device) out
    // of the graph while the sink stops or starts the chain; called under `mutex`.
    // Nothing to hold by default.
    virtual std::unique_lock<std::recursive_mutex> holdExternalInput() { return {}; }
    // Called by processBlock on the audio thread, with `mutex` held and the graph
    // running, before the host's block enters it. Nothing by default.
    virtual void beforeBlock() {}

    AudioSource source;
    AudioSink sink;
    std::mutex mutex;
    Latency latency;

private:
    // Pushes frames [offset, offset + frames) of the host buffer through the
    // graph and copies what reaches the sink to the same span of the outputs.
    void processPiece(juce::AudioBuffer<float>& buffer, int offset, int frames);
    void refreshLatencyPath(double rate);
    void updateLatency();
    // Keeps latency (found at rate) to be told to the host.
    void noteLatency(double rate);

    // The path's storage stays, so that a search on the audio thread (after a
    // link changed anywhere in the process) allocates nothing.
    PathFinder pathFinder;
    std::vector<AudioNodeBase*> latencyPath;
    uint64_t latencyPathGeneration = ~uint64_t{0};
    // Samples waiting to be told to the host; -1 when there are none.
    std::atomic<int> unreportedLatency{-1};
    // Held while the host is told; recursive, since the host may prepare the
    // plug-in again from inside the notification.
    std::recursive_mutex reportMutex;
};

} // namespace korvat
