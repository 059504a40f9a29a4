#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <juce_audio_devices/juce_audio_devices.h>

#include "engine/model/SimulatedArraySignal.h"
#include "engine/tracking/SteadyClock.h"

namespace korvat
{

enum class SimulatedArrayFault
{
    none,
    noDevice,    // the scan lists nothing and no device can be created
    openFailure, // open reports an error
    stall,       // callbacks stop after stallAfterSeconds of audio, the device still "playing"
};

// Everything the simulated array's interface does differently from an ideal one.
struct SimulatedArrayConfig
{
    // Input device names the scan lists (the array's are "velkaron" plus six hex digits).
    std::vector<std::string> deviceNames{"velkaron 0A1B2C"};
    std::vector<double> sampleRates{44100.0, 48000.0, 88200.0, 96000.0};
    std::vector<int> bufferSizes{96, 128, 176, 192, 256, 352, 384, 512, 1024};
    int inputChannels = 84;
    // Offset of the interface's sample clock from the steady clock, in parts per million:
    // +100 delivers 1.0001 x fs frames per second.
    double clockPpm = 0.0;
    // Frames per callback, used in turn; empty: the block length the device was opened with.
    // Real interfaces do not always honour the requested length.
    std::vector<int> callbackSizes;
    // The interface's buffer, in periods of its longest callback (JUCE's ALSA device asks for
    // 4): a reader that falls further behind overruns it and loses what it missed. 0: a buffer
    // without bound, from which a late reader catches up however far behind it is.
    int bufferPeriods = 4;
    SimulatedArrayFault fault = SimulatedArrayFault::none;
    double stallAfterSeconds = 1.0;
    SimulatedArrayScene scene;
};

// The configuration from the settings. A value that is absent or empty keeps the default of
// SimulatedArrayConfig; so does one the interface cannot honour or one of the wrong type (a
// string where a dword is read, or the reverse), which is named on the standard error stream
// with what it must be:
//   "simdevices"       device names separated by ';' (an empty list: "simfault"="nodevice")
//   "simrates"         sample rates from 8000 to 768000 Hz (maxSampleRate), separated by ','
//   "simbuffersizes"   buffer sizes, whole frames from 1 to 8192, separated by ','
//   "simchannels"      dword: input channels, 0 to 1024
//   "simppm"           clock offset, -10000 to 10000 ppm (decimal text)
//   "simcallbacksizes" frames per callback, as the buffer sizes
//   "simfault"         "none", "nodevice", "openfailure" or "stall"
//   "simstallafter"    seconds of audio before a stall, 0 to 86400
//   "simazimuth", "simelevation" (degrees), "simfrequency" (Hz, from 0 to below half the lowest
//   of the rates), "simlevel", "simtonelevel" (peaks) and "simnoise" (the capsules' own noise,
//   RMS), each from 0 to 1 (full scale), "simtemperature" (above -100 and below 100 degrees
//   Celsius): the scene.
// Lists are taken or refused as a whole. Numbers are decimal text; anything else is refused.
SimulatedArrayConfig readSimulatedArrayConfig();

class SimulatedArrayDevice;

// A juce::AudioIODeviceType whose input devices are simulated microphone arrays. Input only.
//
// Threading: used from the threads that scan and create devices (serialised by the caller, as
// every device type).
class SimulatedArrayDeviceType : public juce::AudioIODeviceType
{
public:
    // clock paces the devices' callbacks; tests pass a clock they move by hand.
    explicit SimulatedArrayDeviceType(SimulatedArrayConfig config,
                                      SteadyClock& clock = SteadyClock::system());

    void scanForDevices() override;
    juce::StringArray getDeviceNames(bool wantInputNames) const override;
    int getDefaultDeviceIndex(bool forInput) const override;
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice(const juce::String& outputDeviceName,
                                      const juce::String& inputDeviceName) override;

    // Whether a device of this name can be created.
    bool offers(const juce::String& inputDeviceName) const;

    const SimulatedArrayConfig config;

private:
    SteadyClock& clock;
    juce::StringArray inputNames;
};

// What a simulated array interface delivers, whatever paces it: the lists it offers, the format
// it was opened at, the length and due time of each callback, and the capsule signals
// (SimulatedArraySignal) a callback brings. SimulatedArrayDevice paces one from a thread of its
// own; a test's interface may step one on a timeline.
//
// Threading: open on the control thread while nothing renders; render on the thread that makes
// the callbacks.
class SimulatedArrayStream
{
public:
    static constexpr int defaultBufferSize = 192;

    explicit SimulatedArrayStream(const SimulatedArrayConfig& configuration) : config(configuration)
    {
    }

    juce::StringArray inputChannelNames() const;
    juce::Array<double> sampleRates() const;
    juce::Array<int> bufferSizes() const;

    // Opens at the rate and buffer size (0: defaultBufferSize) with the asked channels that exist:
    // an empty text, or why the interface cannot open.
    juce::String open(const juce::BigInteger& inputChannels, double rate, int bufferSizeSamples);

    // Frames of callback `index`, counted from the start.
    int callbackSize(int64_t index) const;
    // Whether the interface has stalled before the callback that completes frame count `frames`.
    bool stalledBefore(int64_t frames) const;
    // Clock time of the callback that completes frame count `frames` after a start at `start`:
    // start + frames / (fs x (1 + ppm x 1e-6)) seconds, in nanoseconds.
    int64_t dueTime(int64_t start, int64_t frames) const;
    // Frames the interface's buffer holds as opened (bufferPeriods of its longest callback); 0
    // for a buffer without bound.
    int64_t bufferFrames() const { return bufferFramesOpened; }

    // Renders the next `frames` frames; the active channels, in channel order.
    const float* const* render(int frames);
    // Leaves the next `frames` frames out: the signal goes on after them.
    void skip(int64_t frames) { signal->skip(frames); }
    int activeChannels() const { return static_cast<int>(active.size()); }

    const SimulatedArrayConfig config;
    double sampleRate = 0.0;
    int bufferSize = 0;
    juce::BigInteger activeInputs;

private:
    int64_t bufferFramesOpened = 0;
    std::unique_ptr<SimulatedArraySignal> signal;
    std::vector<std::vector<float>> channelBuffers;
    std::vector<float*> channelPointers;
    std::vector<const float*> active;
};

// One simulated array interface. Once started, a thread of its own delivers the array's
// capsule signals (SimulatedArraySignal) to the callback, paced by the clock at the skewed
// rate: the callback that completes frame count F runs when the clock reaches the start time
// plus F / (fs x (1 + ppm x 1e-6)) seconds. A late thread catches up without pause, as an
// interface's driver does with its queued periods, as long as what it has not delivered fits the
// interface's buffer (SimulatedArrayStream::bufferFrames). Beyond that the interface overruns,
// as a real one does: the callbacks that have fallen due are lost, the stream position jumps
// past them, and the next callback comes at its own time with the frames that follow. The
// first overrun after a start is written to the standard error stream (by the device's thread,
// once), with the frames it lost.
//
// Threading: open, close, start and stop on one control thread at a time; the callback runs on
// the device's thread; the counters are atomic.
class SimulatedArrayDevice : public juce::AudioIODevice
{
public:
    SimulatedArrayDevice(const juce::String& name, const SimulatedArrayConfig& config,
                         SteadyClock& clock);
    ~SimulatedArrayDevice() override;

    juce::StringArray getOutputChannelNames() override { return {}; }
    juce::StringArray getInputChannelNames() override { return stream.inputChannelNames(); }
    juce::Array<double> getAvailableSampleRates() override { return stream.sampleRates(); }
    juce::Array<int> getAvailableBufferSizes() override { return stream.bufferSizes(); }
    int getDefaultBufferSize() override { return SimulatedArrayStream::defaultBufferSize; }
    juce::String open(const juce::BigInteger& inputChannels,
                      const juce::BigInteger& outputChannels, double sampleRate,
                      int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override { return opened; }
    void start(juce::AudioIODeviceCallback* callback) override;
    void stop() override;
    bool isPlaying() override { return playing.load(std::memory_order_acquire); }
    juce::String getLastError() override { return lastError; }
    int getCurrentBufferSizeSamples() override { return stream.bufferSize; }
    double getCurrentSampleRate() override { return stream.sampleRate; }
    int getCurrentBitDepth() override { return 24; }
    juce::BigInteger getActiveOutputChannels() const override { return {}; }
    juce::BigInteger getActiveInputChannels() const override { return stream.activeInputs; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

    // Frames delivered to the callback since the last start.
    int64_t framesDelivered() const { return delivered.load(std::memory_order_acquire); }
    // Callbacks made since the last start.
    int64_t callbacksMade() const { return callbacks.load(std::memory_order_acquire); }
    // Steady-clock nanoseconds of the last start.
    int64_t startedAt() const { return startTime.load(std::memory_order_acquire); }
    // Frames lost to overruns since the last start.
    int64_t framesLost() const { return lost.load(std::memory_order_acquire); }

private:
    void run();
    // Skips the callbacks that have fallen due by clock time now, from the one that completes
    // frames + callbackSize(index) on; moves frames and index past them and returns the frames
    // skipped. Stops short of a stall. Device thread.
    int64_t skipDueCallbacks(int64_t start, int64_t now, int64_t& frames, int64_t& index) const;
    void reportOverrun(int64_t framesSkipped) const;

    SimulatedArrayStream stream;
    SteadyClock& clock;

    bool opened = false;
    juce::String lastError;

    juce::AudioIODeviceCallback* callback = nullptr;
    std::thread thread;
    std::mutex mutex; // guards quit for the pacing wait
    std::condition_variable wake;
    bool quit = false;
    std::atomic<bool> playing{false};
    std::atomic<int64_t> delivered{0};
    std::atomic<int64_t> callbacks{0};
    std::atomic<int64_t> lost{0};
    std::atomic<int64_t> startTime{0};
};

} // namespace korvat
