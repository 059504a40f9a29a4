#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <juce_audio_devices/juce_audio_devices.h>

#include "plugin/platform/SimulatedArrayDevice.h"
#include "support/engine/ScriptedArrayDevice.h"

namespace korvat::test
{

// A simulated array interface without a thread of its own: it delivers its callbacks when the
// test steps it, on the stepping thread, at the times of a TimelineClock. It delivers what the
// simulated interface of the plug-in delivers (SimulatedArrayStream: the same signals, rates,
// channels, clock skew, callback lengths and faults), so that a processor can be run against it on
// a simulated timeline whose outcome does not depend on how busy the machine is.
//
// Threading: open, close, start and stop on one control thread at a time; deliver on one
// stepping thread, which may be another. stop waits for a callback in progress on the stepping
// thread, as a driver's stop waits for its thread.
class SteppedArrayDevice : public juce::AudioIODevice
{
public:
    static constexpr int64_t never = std::numeric_limits<int64_t>::max();

    SteppedArrayDevice(const juce::String& name, const SimulatedArrayConfig& configuration,
                       TimelineClock& timelineClock)
        : juce::AudioIODevice(name, "Stepped array"), stream(configuration), clock(timelineClock)
    {
    }
    ~SteppedArrayDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override { return {}; }
    juce::StringArray getInputChannelNames() override { return stream.inputChannelNames(); }
    juce::Array<double> getAvailableSampleRates() override { return stream.sampleRates(); }
    juce::Array<int> getAvailableBufferSizes() override { return stream.bufferSizes(); }
    int getDefaultBufferSize() override { return SimulatedArrayStream::defaultBufferSize; }

    juce::String open(const juce::BigInteger& inputChannels, const juce::BigInteger&, double rate,
                      int bufferSizeSamples) override
    {
        close();
        lastError = stream.open(inputChannels, rate, bufferSizeSamples);
        opened = lastError.isEmpty();
        return lastError;
    }
    void close() override
    {
        stop();
        opened = false;
    }
    bool isOpen() override { return opened; }

    void start(juce::AudioIODeviceCallback* newCallback) override
    {
        if (!opened || newCallback == nullptr || isPlaying())
            return;
        newCallback->audioDeviceAboutToStart(this);
        frames = 0;
        index = 0;
        startTime = clock.now();
        callback.store(newCallback, std::memory_order_seq_cst);
    }
    void stop() override
    {
        juce::AudioIODeviceCallback* const stopped =
            callback.exchange(nullptr, std::memory_order_seq_cst);
        if (stopped == nullptr)
            return;
        // A callback that took the interface before the exchange ends first.
        while (delivering.load(std::memory_order_seq_cst))
            std::this_thread::yield();
        stopped->audioDeviceStopped();
    }
    bool isPlaying() override { return callback.load(std::memory_order_seq_cst) != nullptr; }
    juce::String getLastError() override { return lastError; }
    int getCurrentBufferSizeSamples() override { return stream.bufferSize; }
    double getCurrentSampleRate() override { return stream.sampleRate; }
    int getCurrentBitDepth() override { return 24; }
    juce::BigInteger getActiveOutputChannels() const override { return {}; }
    juce::BigInteger getActiveInputChannels() const override
    {
        if (whenChannelsAsked)
            whenChannelsAsked();
        return stream.activeInputs;
    }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

    // Runs on the thread that asks for the active input channels, each time it asks: a test's
    // way to put another thread's call in at that moment. Set it before the interface opens.
    std::function<void()> whenChannelsAsked;

    // Clock time at which the next callback is due: the one that completes frame count F comes
    // at the start time plus F / (fs x (1 + ppm x 1e-6)) seconds. `never` while the interface
    // does not play or once it has stalled. Stepping thread.
    int64_t nextCallbackTime() const
    {
        if (callback.load(std::memory_order_seq_cst) == nullptr || !(stream.sampleRate > 0.0))
            return never;
        const int64_t completed = frames + stream.callbackSize(index);
        return stream.stalledBefore(completed) ? never : stream.dueTime(startTime, completed);
    }

    // The next callback, at the clock's present time (stepping thread).
    void deliver()
    {
        delivering.store(true, std::memory_order_seq_cst);
        juce::AudioIODeviceCallback* const target = callback.load(std::memory_order_seq_cst);
        if (target != nullptr)
        {
            const int size = stream.callbackSize(index);
            target->audioDeviceIOCallbackWithContext(stream.render(size), stream.activeChannels(),
                                                     nullptr, 0, size, {});
            frames += size;
            ++index;
        }
        delivering.store(false, std::memory_order_seq_cst);
    }

private:
    SimulatedArrayStream stream;
    TimelineClock& clock;
    bool opened = false;
    juce::String lastError;
    std::atomic<juce::AudioIODeviceCallback*> callback{nullptr};
    std::atomic<bool> delivering{false};
    int64_t startTime = 0;
    int64_t frames = 0;
    int64_t index = 0;
};

// The device type of SteppedArrayDevice: lists and offers devices as the simulated array's type
// does, and steps every device it made that is still there.
//
// Threading: scans and creation on control threads (serialised by the caller, as for every device
// type); runUntil on one stepping thread. Devices may be deleted on a control thread while another
// thread steps: the list of devices is guarded, and a device is stopped (which waits for its
// callback) before it leaves the list.
class SteppedArrayDeviceType : public SimulatedArrayDeviceType
{
public:
    SteppedArrayDeviceType(SimulatedArrayConfig configuration, TimelineClock& timelineClock)
        : SimulatedArrayDeviceType(std::move(configuration), timelineClock), clock(timelineClock)
    {
    }

    juce::AudioIODevice* createDevice(const juce::String&,
                                      const juce::String& inputDeviceName) override
    {
        if (!offers(inputDeviceName))
            return nullptr;
        auto* device = new Device(inputDeviceName, config, clock, *this);
        const std::lock_guard<std::mutex> lock(mutex);
        devices.push_back(device);
        return device;
    }

    // Every callback of every device due up to time t, in the order of their times, the clock
    // moved to each callback's time before it; afterEach runs after every callback (on this
    // thread). The clock is left at the last callback's time.
    void runUntil(int64_t t, const std::function<void()>& afterEach = {})
    {
        for (;;)
        {
            SteppedArrayDevice* next = nullptr;
            int64_t due = SteppedArrayDevice::never;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                for (SteppedArrayDevice* device : devices)
                    if (const int64_t at = device->nextCallbackTime(); at < due)
                    {
                        due = at;
                        next = device;
                    }
                if (next != nullptr)
                    due = std::max(due, heldUntil.load());
                if (next == nullptr || due > t)
                    return;
                clock.moveTo(due);
                next->deliver();
            }
            if (afterEach)
                afterEach();
        }
    }

    // The devices' driver held up until this time: callbacks due before it come at it, one after
    // the other (the interface went on recording meanwhile).
    std::atomic<int64_t> heldUntil{0};

private:
    // Leaves the list when it goes, after it has stopped.
    class Device : public SteppedArrayDevice
    {
    public:
        Device(const juce::String& name, const SimulatedArrayConfig& config, TimelineClock& clock,
               SteppedArrayDeviceType& owner)
            : SteppedArrayDevice(name, config, clock), type(owner)
        {
        }
        ~Device() override
        {
            close();
            const std::lock_guard<std::mutex> lock(type.mutex);
            type.devices.erase(std::find(type.devices.begin(), type.devices.end(), this));
        }

    private:
        SteppedArrayDeviceType& type;
    };

    TimelineClock& clock;
    std::mutex mutex;
    std::vector<SteppedArrayDevice*> devices;
};

} // namespace korvat::test
