#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/graph/AudioNode.h"

namespace korvat {

// Bridge between the host's audio callback and the node graph. The host's
// input enters through the free-standing `source`, the graph's output is
// collected by `sink`; the subclass links its chain between the two under
// `mutex` and never while the audio thread holds it.
//
// Threading: processBlock runs on the host's audio thread and only try-locks
// `mutex` (busy means a silent block). prepareToPlay and releaseResources run
// on the host's activating thread and lock it blocking, as do the subclass's
// setters on the message thread. `latency` and the cached latency path are
// read and written only under `mutex`.
class Filter_AudioProcessor : public juce::AudioProcessor
{
public:
    explicit Filter_AudioProcessor(const BusesProperties& buses);
    ~Filter_AudioProcessor() override;

    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

protected:
    // Recomputes the source-to-sink path and reports its latency. The subclass
    // calls this under `mutex` after it has relinked the graph, so the audio
    // thread never has to search the graph.
    void graphChanged();
    // Keeps a source that pushes from a thread of its own (an array device) out
    // of the graph while the sink stops or starts the chain; called under `mutex`.
    // Nothing to hold by default.
    virtual std::unique_lock<std::recursive_mutex> holdExternalInput() { return {}; }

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
    // Tells the host rate x latency seconds, truncated toward zero.
    void reportLatency(double rate);

    std::vector<AudioNodeBase*> latencyPath;
    uint64_t latencyPathGeneration = ~uint64_t{0};
};

} // namespace korvat
