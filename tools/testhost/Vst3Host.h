#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tools/testhost/PluginSettings.h"

namespace korvat
{

// An offline VST3 host for one plug-in: loads a module bundle through JUCE's VST3 hosting, sets
// its bus layout, feeds it a recording block by block as a host's audio thread would, and reads
// and writes its state. All of it runs on the message thread (the thread that created the JUCE
// message manager): VST3 wants state and editor calls there, and an offline host has no reason
// to process anywhere else.
class Vst3Host
{
public:
    // Loads the first plug-in class of the bundle; throws std::runtime_error with the reason.
    explicit Vst3Host(const juce::File& bundle, double sampleRate = 48000.0, int blockSize = 512);
    ~Vst3Host();

    Vst3Host(const Vst3Host&) = delete;
    Vst3Host& operator=(const Vst3Host&) = delete;

    juce::AudioPluginInstance& plugin() { return *instance; }
    const juce::PluginDescription& description() const { return type; }

    // The layouts the host offers by name: "default" (the plug-in's own when it was loaded), "N"
    // (ambisonic order N on the first bus of each direction, the other buses off) or "N+M"
    // (orders N and M on the first two buses). Nothing for an unknown name.
    std::optional<juce::AudioProcessor::BusesLayout> namedLayout(const std::string& name) const;
    // Asks the plug-in for a bus layout; false when it refuses (the old layout stays).
    bool setLayout(const juce::AudioProcessor::BusesLayout& layout);
    int inputChannels() const { return instance->getTotalNumInputChannels(); }
    int outputChannels() const { return instance->getTotalNumOutputChannels(); }

    // Activates the plug-in for blocks of blockSize frames at sampleRate, and lets its messages
    // run until the latency the host has been told is the one the module answers (for at most
    // two seconds); latencySamples() is the plug-in's latency from then on. Offline, the plug-in
    // is told that it renders faster than real time (VST3's offline processing mode), as a host's
    // export does; otherwise it is told that it runs in real time.
    void prepare(double sampleRate, int blockSize, bool offline = true);
    void release();
    bool prepared() const { return isPrepared; }
    int blockSize() const { return hostBlockSize; }
    // The latency as the host has been told it.
    int latencySamples() const { return instance->getLatencySamples(); }
    // The latency as the module answers it now (its VST3 audio processor), without waiting for
    // the message that tells the host.
    int moduleLatencySamples() const;

    // A change of the module's latency during a run, which makes the latency the host removed
    // wrong for the rest of it.
    struct LatencyChange
    {
        int64_t frame = 0; // the first output frame after the block that changed it
        int from = 0;
        int to = 0;
    };
    // The first change in the last run of process or processRealtime; nothing when there was
    // none. The module's latency is asked after every block.
    const std::optional<LatencyChange>& latencyChange() const { return change; }

    // Runs `input` through the prepared plug-in in blocks of blockSize() frames, the last one
    // padded with silence. Input channel c feeds the plug-in's input channel c (extra channels on
    // either side are dropped or silent); the result holds every output channel, as many frames
    // as the input.
    juce::AudioBuffer<float> process(const juce::AudioBuffer<float>& input);

    // What a real-time run went through: a block is late when processBlock began after its due
    // time (the host's thread was busy, e.g. with the plug-in's timer).
    struct RealtimeRun
    {
        int64_t blocks = 0;
        int64_t lateBlocks = 0;
        double worstLatenessSeconds = 0.0;
    };
    using BlockObserver = std::function<void(const juce::AudioBuffer<float>& outputs)>;

    // Runs the prepared plug-in as a live host's audio clock does: `blocks` blocks of blockSize()
    // frames, block k due when the steady clock reaches the start plus k x blockSize() / rate.
    // Until a block is due the message loop runs, so the plug-in's timers and notifications run
    // between blocks as on a host's message thread. A late block is processed at once, so the
    // host keeps its average rate exactly (as a driver with queued periods does). Input channel c
    // carries channel c of `input` where it has frames (nullptr: every input silent).
    // `onBlock` sees every block's outputs (every output channel, blockSize() frames) right after
    // processBlock.
    RealtimeRun processRealtime(int64_t blocks, const juce::AudioBuffer<float>* input,
                                const BlockObserver& onBlock);

    // The host's whole record of the plug-in's state, as a host saves it in a project.
    juce::MemoryBlock saveState();
    void restoreState(const juce::MemoryBlock& state);

    // The plug-in's own state bytes inside the host's record; nothing when the plug-in gave none.
    std::optional<std::vector<uint8_t>> pluginStateBytes();
    // Hands the plug-in these state bytes as if a project had stored them.
    void restorePluginStateBytes(const std::vector<uint8_t>& bytes);
    // The settings in the plug-in's state, and a way to change them through it: whatever the
    // plug-in keeps of them shows in the next settings() call.
    std::optional<PluginSettings> settings();
    void applySettings(const PluginSettings& settings);

    // Opens the plug-in's editor in a window of its own, lets it draw for settleMilliseconds and
    // writes what is on screen as a PNG file. Needs an X display (e.g. Xvfb). Throws
    // std::runtime_error when the plug-in has no editor or the capture fails.
    void saveEditorScreenshot(const juce::File& png, int settleMilliseconds = 1000);

    // Opens the plug-in's editor in a window of its own and keeps it open until closeEditor or
    // until the host goes. While a window is open the plug-in runs its messages on this thread,
    // through the host's run loop, as in a desktop host: what it tells the host from its message
    // thread (a latency change, say) then reaches the host at once, inside the call that made it.
    // Needs an X display. Throws std::runtime_error when the plug-in has no editor.
    void openEditor();
    void closeEditor();
    // The editor that openEditor opened, or null.
    juce::AudioProcessorEditor* openedEditor() const { return editorWindow.get(); }

    // When on, the host answers every latency change the plug-in tells it by deactivating and
    // activating the plug-in again (IComponent::setActive false, then true) from inside the
    // notification, as some hosts do; it does not answer the changes its own answer brings.
    void reactivateOnLatencyChange(bool on);
    // Re-activations made so far.
    int reactivations() const;

    // Lets queued messages run (the plug-in posts some of its work to the message thread).
    static void runMessages(int milliseconds);

private:
    class LatencyReactivator;

    // The editor in a window of its own, on screen at the top left.
    std::unique_ptr<juce::AudioProcessorEditor> showEditor();

    juce::PluginDescription type;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::AudioProcessor::BusesLayout initialLayout;
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> hostBuffer;
    int hostBlockSize = 0;
    bool isPrepared = false;
    std::unique_ptr<juce::AudioProcessorEditor> editorWindow;
    std::unique_ptr<LatencyReactivator> reactivator;
    std::optional<LatencyChange> change;

    // Notes a change of the module's latency from `expected` after a block ending before frame.
    void checkLatency(int expected, int64_t frame);
};

// The settings inside a state record as saveState() returns it; nothing when it holds none.
std::optional<PluginSettings> settingsInHostState(const juce::MemoryBlock& state);

// Why `state` is no record that saveState() could have written, and restoreState would apply as
// nothing: its XML cannot be read, it has no part for the plug-in's own state, or that part is
// not base64. Nothing when it is such a record.
std::optional<std::string> hostStateProblem(const juce::MemoryBlock& state);

// Writes what a window on screen shows (its X id; children included) as a PNG file. Needs an X
// display. Throws std::runtime_error when the window cannot be read or the file written.
void saveWindowPicture(uintptr_t windowId, const juce::File& png);

// Channel counts of a layout per bus, e.g. "64+25 in, 64+25 out".
std::string describeLayout(const juce::AudioProcessor::BusesLayout& layout);

} // namespace korvat
