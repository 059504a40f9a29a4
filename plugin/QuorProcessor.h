#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/parallel/ParPool.h"
#include "engine/tracking/SteadyClock.h"
#include "plugin/Filter_AudioProcessor.h"
#include "plugin/inputs/PluginProc.h"

namespace korvat {

class AudioDevice;
class OpenBlasLibrary;

// The plug-in's audio processor: the user's selection (input, ambisonic order,
// output gain), the input chain built for it between the host adapter's source
// and sink, the worker pool the chains share, and the saved state.
//
// Threading:
// - processBlock on the host's audio thread (try-locks `mutex`, see the adapter);
// - prepareToPlay and releaseResources on the host's activating thread;
// - the setters and getters on the message thread, though any thread may call
//   them (a rebuild then runs on the caller, under `mutex`);
// - notifications run later on the message thread and are dropped when the
//   processor has been deleted meanwhile.
// Shared members: `order` and `gain` are atomics; `input` and `inputDown` are
// guarded by `selectionMutex`; `node` is replaced only under `mutex` and
// `nodeMutex` together, so holding either keeps it alive; the built selection
// and the host's format are guarded by `mutex`.
// Lock order: `mutex`, then `nodeMutex`, then `selectionMutex`; `nodeMutex` also
// comes before the chain encoder's frame mutex (attachCapture).
class QuorProcessor : public Filter_AudioProcessor, private juce::Timer
{
public:
    QuorProcessor();
    ~QuorProcessor() override;

    // Input names besides the array devices' own names.
    static constexpr const char* noInput = "none";
    static constexpr const char* dawInput = "DAW";
    static constexpr const char* dawAmbisonicInput = "DAW ambisonic";

    // First word of the saved state.
    static constexpr int32_t stateVersion = 0x00010002;

    // The largest gain magnitude the chain applies (+200 dB); a larger setting, which a saved
    // state or a host may carry, is taken as this (and reported and saved so), so that no input
    // the host can send (clipped at Filter_AudioProcessor::maxInputMagnitude) overflows the
    // output's float range.
    static constexpr float maxAppliedGain = 1.0e10f;

    // An empty name, or one that is not well-formed UTF-8, selects "none"; "DAW"
    // needs the 84 capsule channels on the host's input buses and selects "none"
    // otherwise. Selecting the input whose chain could not be built tries it again.
    void setInput(std::string name);
    // -1 (raw capsule signals) or 1 to 5; any other value is ignored.
    void setOrder(int order);
    // Linear; NaN is ignored, a magnitude above maxAppliedGain is taken as maxAppliedGain.
    void setGain(float gain);
    // The selected input; "none" while its chain cannot be built at the host's format (a
    // rate or block length beyond maxSampleRate and maxHostBlockFrames, a transform that
    // cannot be set up, no memory), when the outputs are silent. The selection itself stays,
    // in the saved state too, and its chain is built again by the next prepareToPlay or
    // setter that can build it.
    std::string getInput() const;
    int getOrder() const { return order.load(); }
    float getGain() const { return gain.load(); }

    // The current input node, or null. Valid until the next rebuild: read it on
    // the thread that rebuilds, or under the processor's lock.
    PluginProc* getNode() const { return node; }
    // The current input node's tracker and core as readers on other threads
    // keep them (the diagnostic plots; see PluginProc); null when there is no
    // node or it has none. Any thread, also while another thread rebuilds.
    std::shared_ptr<LiveReference<BufferTracker>> trackerReference();
    std::shared_ptr<LiveReference<Quor>> coreReference();
    // Hands a ring for the array core's plane waves to the current chain and to
    // every chain built after it, until another ring (or null) replaces it. The
    // processor and its chains keep weak links only: the ring lives as long as
    // its owner (a direction map on another thread) holds it, whatever rebuilds
    // delete meanwhile, and a chain whose ring is gone writes nothing. Any
    // thread; waits for the current chain's frame in progress, after which no
    // frame holds a replaced ring: an owner that detaches (null) before it lets
    // the ring go never has it freed on the audio thread, which holds it for
    // the length of a frame. A map is made for one capture format
    // (captureFormat): after a rebuild for another rate or block size it reads
    // bins of another spacing, so its owner makes a new map and ring then.
    void attachCapture(const std::shared_ptr<CaptureRing<CaptureEntry>>& ring);
    // What the current chain's core writes into the ring's entries; all 0 when
    // there is no chain or it has no core. Any thread.
    CaptureFormat captureFormat();
    ParPool& getPool() { return pool; }
    // The host's block duration, n / fs of the sink as last prepared (0 before); any thread.
    double hostBlockSeconds() const { return blockSeconds.load(); }
    // The graph reachable from the sink as Graphviz text (writeGraphviz), walked under the
    // processor's lock so that no rebuild changes it meanwhile. Not on the audio thread.
    std::string graphDescription();
    // The start of the graph, and the host's block format once prepared.
    AudioSink& getSink() { return sink; }

    bool isHardwareInput() const;
    // Whether an input name names an array device (none of the other names).
    static bool isDeviceName(const std::string& name);

    // Creates the array device of that input name, not yet opened; throws the
    // std::string "Unable to create device " + name when there is none. The
    // default makes an AudioDevice on the process-wide array device type
    // without a pool; tests install one on a type of their own.
    using DeviceFactory = std::function<std::unique_ptr<AudioDevice>(const std::string& name)>;
    void setDeviceFactory(DeviceFactory factory);
    // The steady clock that the device timer, the times of the host's calls and the device
    // chains' trackers read, and that the default factory's devices stamp their blocks with: the
    // system's, unless a test runs the processor on a timeline of its own. Set it before the
    // first prepare: chains built earlier keep the clock they were built with.
    void setClock(SteadyClock& clock);
    // One tick of the device timer, as the 5 Hz timer runs it (message thread).
    void runDeviceTimer() { timerCallback(); }
    // Whether an array device is open (or being opened); under the processor's lock.
    bool hasDevice();
    bool isDawInput() const { return getInput() == dawInput; }
    bool isDawAmbisonicInput() const { return getInput() == dawAmbisonicInput; }
    // Whether an encoding device chain may run on the host's audio thread: host
    // blocks of at least 4 ms and the setting "audiothread" non-zero.
    bool useAudioThread() const;
    // Seconds since the last processBlock; -1 when there was none since the
    // last releaseResources.
    double secondsSinceProcessBlock() const;
    // Seconds since the end of the last prepareToPlay; -1 when there was none.
    double secondsSincePrepare() const;
    // The order the output buses call for: -1 when they carry exactly the 84
    // capsule channels, else floor(sqrt(channels)) - 1 within 1 to 5.
    int defaultOrder() const;
    // An array device of that input name whose callbacks the pool logs; not yet
    // opened. Throws as the AudioDevice constructor does. (The device timer makes
    // its own devices without the pool.)
    std::unique_ptr<AudioDevice> createAudioDevice(std::string name);

    // juce::AudioProcessor
    const juce::String getName() const override { return "velkaron"; }
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using Filter_AudioProcessor::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& destData) override;
    // Applies a saved state only when every field is valid; anything else is
    // ignored as a whole, with one line on the standard error stream that says why
    // (message thread).
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layout) const override;
    // A layout with fewer than the 84 capsule channels on the input buses turns
    // "DAW" into "none", as setInput does (thread that changes the layout).
    void numChannelsChanged() override;

    static bool isValidOrder(int order) { return order == -1 || (order >= 1 && order <= 5); }

protected:
    // Message-thread ends of the change notifications, one per setting.
    virtual void inputChanged();
    virtual void orderChanged();
    virtual void gainChanged();
    // After a rebuild (and after a prepare that changed the host's block length): the editor's
    // open plot windows get plots of the new chain.
    virtual void graphRebuilt();

private:
    // A saved state: int32 version, int32 order, float32 gain, the input name as
    // UTF-8 and a 0 byte; little endian.
    struct State
    {
        int order = 0;
        float gain = 0.0f;
        std::string input;
    };
    // Nothing unless the data holds the version word, an order of -1 or 1 to 5,
    // a finite gain of at least 0 and a 0-terminated name, all within size. A name
    // that is not well-formed UTF-8 (overlong forms, surrogates, code points above
    // U+10FFFF, cut-off sequences) comes back as "none", with the order and gain.
    // Bytes after the name's terminator are ignored. When it gives nothing, refusal
    // (if given) receives why: "its order 6 is none of -1 and 1 to 5".
    static std::optional<State> decodeState(const void* data, size_t size,
                                            std::string* refusal = nullptr);

    // The device timer: opens the array device while the host calls
    // processBlock, closes it when the host stops, and falls back to "none"
    // when the device cannot be created or started or stalls (message thread).
    // Whatever the device, the chain or the allocator throws is caught here.
    void timerCallback() override;
    void runDeviceTimerTick();
    // Whether the host called processBlock within the last eight of its blocks (any thread).
    bool hostIsActive() const;
    // Whether this tick of the timer would change nothing: the device runs in its chain while
    // the host plays, or there is none while the host does not play. Decided without the
    // processor's lock (message thread).
    bool deviceTimerHasNothingToDo();
    // Unlinks the device from the chain (its callbacks held off meanwhile) and
    // hands it over; null when there is none. Under `mutex`.
    std::unique_ptr<AudioDevice> detachDevice();
    // The open device's callbacks, held off; under `mutex`.
    std::unique_lock<std::recursive_mutex> holdExternalInput() override;
    // Tells the node whether the host renders offline (audio thread, under `mutex`).
    void beforeBlock() override;

    // With `mutex` held through `lock`; releases and retakes it once. A chain
    // that cannot be built or started is abandoned (abandonChain); nothing is
    // thrown. startChain false leaves the new chain stopped, for a prepare that
    // starts it at the host's new format.
    void rebuildGraph(std::unique_lock<std::mutex>& lock, bool startChain = true);
    // The node goes (null first, under `nodeMutex`); under `mutex`.
    void deleteNode();
    // After a failed rebuild, under `mutex`: the message on the standard error
    // stream, the half-built chain gone, the selection's chain marked down (the
    // input reads "none"), the sink started again if it ran.
    void abandonChain(bool wasActive, std::exception_ptr error) noexcept;
    // The chain of the selection runs (or none is asked for): the input reads as
    // selected again. Under `mutex`.
    void noteChainRunning();
    // The selection, whether or not its chain runs.
    std::string selectedInput() const;
    void buildNode(const std::string& chosenInput, int selectedOrder);
    // The array device branch: its chain, with the in port left unlinked.
    void buildDeviceNode(int selectedOrder);
    // A new encoding chain of that kind for the order, with the values every
    // encoding chain of the plug-in is built with; a device chain also takes
    // the clock its tracker reads.
    template <typename EncodingNode, typename... Clock>
    PluginProc* newEncodingNode(int selectedOrder, Clock&... deviceClock);
    // Makes created the current node (under `nodeMutex`) and returns it.
    PluginProc* installNode(PluginProc* created);
    // Whether the node was built for the current selection.
    bool chainMatchesSelection() const;
    // Hands the stored gain to the node, if there is one.
    void applyGainToNode();
    // Stores a new gain; false when it equals the stored one (NaN counts as equal).
    bool storeGain(float newGain);
    // Stores the sink's block duration (under `mutex`); posts graphRebuilt when it changed.
    void noteBlockSeconds();
    // Runs handler on the message thread unless this processor is gone by then;
    // dropped when there is no memory for it.
    void postNotification(void (QuorProcessor::*handler)()) noexcept;

    std::atomic<float> gain{1.0f};
    std::string input = dawInput;
    // The chain of `input` could not be built at the host's format, or not started.
    bool inputDown = false;
    // Guards `input` and `inputDown`.
    mutable std::mutex selectionMutex;
    // Steady-clock nanoseconds; 0 = none.
    std::atomic<int64_t> lastProcessBlockTime{0};
    std::atomic<int64_t> lastPrepareTime{0};
    // Prepares so far: the timer tells by it whether the host prepared while a device opened.
    std::atomic<uint64_t> prepareCount{0};
    std::atomic<SteadyClock*> clock{&SteadyClock::system()};
    // The sink's n / fs; written under `mutex`.
    std::atomic<double> blockSeconds{0.0};
    // The host's format as the last prepareToPlay gave it (0 before); under `mutex`.
    double hostRate = 0.0;
    int hostBlockFrames = 0;
    // Re-entry guard of rebuildGraph; under `mutex`.
    bool rebuilding = false;
    std::atomic<int> order{0};
    ParPool pool;
    // Owned. Replaced under `mutex` and `nodeMutex`.
    PluginProc* node = nullptr;
    // The open array device; created, linked, unlinked and deleted by the
    // device timer (and unlinked by a rebuild, deleted by the destructor), its
    // links changed only under `mutex`.
    std::unique_ptr<AudioDevice> device;
    // The process's link count (linkGeneration) when the timer last found the device linked
    // (message thread).
    uint64_t deviceLinkGeneration = 0;
    DeviceFactory deviceFactory;
    // Keeps `node` alive for setGain and the references, which must not wait
    // for the audio thread or a rebuild.
    std::mutex nodeMutex;
    // The ring every chain's core captures into; guarded by nodeMutex.
    std::weak_ptr<CaptureRing<CaptureEntry>> captureLink;
    // The selection the current chain was built for (under `mutex`); unset
    // before the first build.
    std::optional<std::string> builtInput;
    int builtOrder = 0;

    // Set by the factory when BLAS is missing: the first editor raises the alert
    // (message thread).
    bool alertWithEditor = false;
    friend juce::AudioProcessor* createQuorProcessor(bool blasLoaded);

    // Lets notifications find out whether the processor still exists. Created
    // in the constructor, so copies made later on any thread only share it.
    JUCE_DECLARE_WEAK_REFERENCEABLE(QuorProcessor)
    const juce::WeakReference<QuorProcessor> self{this};

    JUCE_DECLARE_NON_COPYABLE(QuorProcessor)
};

// Tells the user that the BLAS library is missing, when the editor of a processor
// the factory made without it opens (message thread). The default shows one modal
// alert window at a time (deleted when dismissed), or writes to the standard
// error stream when there is no display; programs without a desktop install
// their own.
using MissingLibraryAlert = void (*)(const juce::String& title, const juce::String& message);
// Installs alert and returns the one it replaces; null restores the default.
MissingLibraryAlert setMissingLibraryAlert(MissingLibraryAlert alert);

// The factory behind createPluginFilter: sets BLAS to one thread when it is
// loaded; else has the processor raise the alert when its editor first opens (a
// host may create the plug-in only to scan it, where no window may open).
// Returns a new processor in both cases (without BLAS it never builds a chain).
juce::AudioProcessor* createQuorProcessor(bool blasLoaded);

// Writes "OpenBLAS Not Found: " and why the library is not loaded (which settings
// file was read or refused, which library failed) to the standard error stream.
// createPluginFilter does so with the first processor of a process only.
void reportMissingLibrary(const OpenBlasLibrary& blas);

} // namespace korvat
