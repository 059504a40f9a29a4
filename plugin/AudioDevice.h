#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <juce_audio_devices/juce_audio_devices.h>

#include "engine/graph/AudioNode.h"
#include "engine/parallel/ParPool.h"
#include "engine/tracking/SteadyClock.h"
#include "plugin/platform/ArrayDeviceType.h"

namespace korvat
{

// Serialises device scans and the open, start, stop and close of every AudioDevice, across all
// processor instances of the process. Comes after a processor's mutex in the lock order.
extern std::mutex deviceMutex;

// Input device names of the device type, in the order the type gives them (UTF-8). The scan
// runs under deviceMutex.
std::vector<std::string> listInputDevices(juce::AudioIODeviceType& type = arrayDeviceType());

// The input devices that are microphone arrays: names that contain the product word, one blank
// and six hexadecimal digits ("velkaron 0A1B2C") anywhere, whole and in list order.
std::vector<std::string> findArrayDevices(juce::AudioIODeviceType& type = arrayDeviceType());

// True when name contains the array's name pattern.
bool isArrayDeviceName(const std::string& name);

// The first of rates with the least absolute difference to wanted; fallback when rates is
// empty.
double nearestSampleRate(const std::vector<double>& rates, double wanted, double fallback);

// The graph node that owns one opened array interface and turns its callbacks into
// time-stamped blocks of exactly n frames of nch = 84 interleaved channels (frame-major), pushed
// to its peers on the interface's thread. The interface's callbacks may be of any length: they
// are cut and joined into whole blocks, so no frame is lost or repeated; each block is stamped
// with the steady-clock time at which its last frame arrived.
//
// Format: nch is 84 whatever the interface reports (missing channels stay zero, surplus ones are
// ignored); fs is the interface's rate nearest to the rate asked for, among its rates up to
// maxSampleRate (with none of them, the rate asked for, at which the interface then does not
// open); n, unless a peer sets it, is 4 ms of fs.
//
// Threading: construction, open, close, the graph operations and destruction on control
// threads (the message thread, or a processor's rebuild under its mutex); the callbacks on the
// interface's thread. The callback pushes only while it holds the device's gate (taken without
// waiting: a callback that finds it held drops its audio); the node's start and stop take the
// gate, and so must whoever changes the links of the device, its format or the chain it feeds
// (holdCallbacks). A control thread that asks for the gate has it within one block's work
// however far behind the interface is: from its request on, callbacks drop their audio instead
// of taking the gate, and a callback that holds it lets it go before its next block. open,
// which runs while another thread may prepare the chain, reads the format under the gate.
// lastCallbackTime, startTime and stopped are atomic. A class derived from it closes the
// interface in its own destructor: the interface's thread calls the callbacks until then.
class AudioDevice : public AudioSource, public juce::AudioIODeviceCallback
{
public:
    // Creates the interface of that input name (not yet opened). Throws the std::string
    // "Unable to create device " + name when the type has no such device. pool, when given,
    // only logs the callbacks as busy time of one extra thread row.
    AudioDevice(std::string name, ParPool* pool,
                juce::AudioIODeviceType& type = arrayDeviceType(),
                SteadyClock& clock = SteadyClock::system());
    ~AudioDevice() override;

    bool nchChanged(AudioNodeBase* from) override;
    bool fsChanged(AudioNodeBase* from) override;
    // Ticks end here: the interface runs on its own clock.
    void tick(double seconds, AudioNodeBase* from) override;
    void start(AudioNodeBase* from) override;
    void stop(AudioNodeBase* from) override;

    void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputChannels,
                                          float* const* outputs, int numOutputChannels,
                                          int numSamples,
                                          const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;
    void audioDeviceError(const juce::String& message) override;

    // Opens the interface for inputs 0 ... nch - 1 at fs with n frames per callback and starts
    // it; true when it is playing. False without opening when fs or n is not set, and false
    // with the interface closed again when the format changed while it was being opened.
    bool open();
    // Stops and closes the interface (the destructor does the same).
    void close();
    // Whether the interface, as open, runs at the node's format: false when it is not open or
    // when the format changed after open read it.
    bool runsAtItsFormat();
    // Input channels the open interface delivers (0 when it is not open).
    int interfaceChannels();
    // True when the interface is gone, stopped, or silent: the first callback may take 16
    // block durations after the start, later ones may pause up to 8.
    bool hasStalled();
    // How a device that hasStalled failed, for people: what it delivered and for how long it
    // has not, and callback lengths other than the block length it was opened with. Control
    // thread.
    std::string describeStall();
    bool isRunning();
    // -1 when there was no callback yet.
    double secondsSinceLastCallback() const;
    // Seconds since open started the interface while it runs, else -1.
    double uptime();
    std::vector<double> getAvailableSampleRates();

    // While the returned lock is held no callback pushes into the graph. Hold it around every
    // change of the device's links and every stop, start or rebuild of the chain it feeds
    // (the device's own start and stop take it as well; it is recursive). Waits for the block
    // a callback is pushing at most, never for the rest of that callback or for the callbacks
    // after it. Control threads.
    std::unique_lock<std::recursive_mutex> holdCallbacks();
    // Whether a control thread waits in holdCallbacks for the gate; any thread.
    bool holdRequested() const { return gateRequests.load(std::memory_order_seq_cst) > 0; }

    ParPool* pool;
    std::atomic<int64_t> lastCallbackTime{0}; // steady-clock ns; 0 = none yet
    std::atomic<int64_t> startTime{0};        // steady-clock ns of the start in open; 0 before
    std::atomic<bool> stopped{true};
    std::unique_ptr<juce::AudioIODevice> ioDevice;

private:
    struct Format
    {
        double rate;
        int frames;
        int channels;
        bool operator==(const Format&) const = default;
    };
    // fs, n and nch read together, under the gate.
    Format currentFormat();
    // The duration of a block as the interface was opened (0 before): what the stall checks
    // measure by, read without the gate on the control thread while another thread may change
    // the node's format.
    double openedBlockSeconds() const;
    static constexpr int noCallbackYet = std::numeric_limits<int>::max();
    // Block durations the first callback may take after the start, and later ones may pause.
    static constexpr double firstCallbackBlocks = 16.0;
    static constexpr double pauseBlocks = 8.0;

    SteadyClock& clock;
    std::recursive_mutex gate;
    // Control threads waiting for the gate: while any does, callbacks leave it alone.
    std::atomic<int> gateRequests{0};
    // The block shape fixed at start, and the frames of the block being filled; used by the
    // callback under the gate.
    int blockFrames = 0;
    int blockChannels = 0;
    double blockRate = 0.0;
    int filled = 0;
    int64_t lastStamp = 0;
    // The format the interface was last opened with (control thread).
    Format opened{0.0, 0, 0};
    // The shortest and longest callback since the interface was last started (frames), written
    // by the interface's thread.
    std::atomic<int> shortestCallback{noCallbackYet};
    std::atomic<int> longestCallback{0};
};

} // namespace korvat
