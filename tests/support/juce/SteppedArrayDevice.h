#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <juce_audio_devices/juce_audio_devices.h>

#include "engine/model/SimulatedArraySignal.h"
#include "plugin/platform/SimulatedArrayDevice.h"
#include "support/engine/ScriptedArrayDevice.h"

namespace korvat::test
{

// A simulated array interface without a thread of its own: it delivers its callbacks when the
// test steps it, on the stepping thread, at the times of a TimelineClock. It hears what the
// simulated interface of the plug-in hears (SimulatedArraySignal) and honours the same
// configuration (SimulatedArrayConfig: names, rates, channels, clock skew, callback lengths and
// faults), so that a processor can be run against it on a simulated timeline whose outcome does
// not depend on how busy the machine is.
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
        : juce::AudioIODevice(name, "Stepped array"), config(configuration), clock(timelineClock)
    {
    }
    ~SteppedArrayDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override { return {}; }
    juce::StringArray getInputChannelNames() override
    {
        juce::StringArray names;
        for (int c = 0; c < config.inputChannels; ++c)
            names.add("Capsule " + juce::String(c + 1));
        return names;
    }
    juce::Array<double> getAvailableSampleRates() override
    {
        juce::Array<double> rates;
        for (const double rate : config.sampleRates)
            rates.add(rate);
        return rates;
    }
    juce::Array<int> getAvailableBufferSizes() override
    {
        juce::Array<int> sizes;
        for (const int size : config.bufferSizes)
            sizes.add(size);
        return sizes;
    }
    int getDefaultBufferSize() override { return 192; }

    juce::String open(const juce::BigInteger& inputChannels, const juce::BigInteger&, double rate,
                      int bufferSizeSamples) override
    {
        close();
        lastError = {};
        if (config.fault == SimulatedArrayFault::openFailure)
            return lastError = "The interface did not respond";
        if (std::find(config.sampleRates.begin(), config.sampleRates.end(), rate) ==
            config.sampleRates.end())
            return lastError = "Sample rate not supported: " + juce::String(rate);
        sampleRate = rate;
        bufferSize = bufferSizeSamples > 0 ? bufferSizeSamples : getDefaultBufferSize();
        activeInputs = inputChannels;
        if (activeInputs.getHighestBit() >= config.inputChannels)
            activeInputs.setRange(config.inputChannels,
                                  activeInputs.getHighestBit() + 1 - config.inputChannels, false);
        signal =
            std::make_unique<SimulatedArraySignal>(config.scene, sampleRate, config.inputChannels);
        int largest = bufferSize;
        for (const int size : config.callbackSizes)
            largest = std::max(largest, size);
        channelBuffers.assign(static_cast<size_t>(config.inputChannels),
                              std::vector<float>(static_cast<size_t>(largest)));
        channelPointers.clear();
        active.clear();
        for (int c = 0; c < config.inputChannels; ++c)
        {
            channelPointers.push_back(channelBuffers[static_cast<size_t>(c)].data());
            if (activeInputs[c])
                active.push_back(channelPointers.back());
        }
        opened = true;
        return {};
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
    int getCurrentBufferSizeSamples() override { return bufferSize; }
    double getCurrentSampleRate() override { return sampleRate; }
    int getCurrentBitDepth() override { return 24; }
    juce::BigInteger getActiveOutputChannels() const override { return {}; }
    juce::BigInteger getActiveInputChannels() const override { return activeInputs; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

    // Clock time at which the next callback is due: the one that completes frame count F comes
    // at the start time plus F / (fs x (1 + ppm x 1e-6)) seconds. `never` while the interface
    // does not play or once it has stalled. Stepping thread.
    int64_t nextCallbackTime() const
    {
        if (callback.load(std::memory_order_seq_cst) == nullptr || !(sampleRate > 0.0))
            return never;
        const int size = callbackSize();
        if (config.fault == SimulatedArrayFault::stall &&
            frames + size > std::llround(config.stallAfterSeconds * sampleRate))
            return never;
        const double framesPerSecond = sampleRate * (1.0 + config.clockPpm * 1e-6);
        return startTime + static_cast<int64_t>(std::ceil(static_cast<double>(frames + size) * 1e9 /
                                                          framesPerSecond));
    }

    // The next callback, at the clock's present time (stepping thread).
    void deliver()
    {
        delivering.store(true, std::memory_order_seq_cst);
        juce::AudioIODeviceCallback* const target = callback.load(std::memory_order_seq_cst);
        if (target != nullptr)
        {
            const int size = callbackSize();
            signal->render(channelPointers.data(), config.inputChannels, size);
            target->audioDeviceIOCallbackWithContext(active.data(), static_cast<int>(active.size()),
                                                     nullptr, 0, size, {});
            frames += size;
            ++index;
        }
        delivering.store(false, std::memory_order_seq_cst);
    }

    // Frames delivered since the last start.
    int64_t framesDelivered() const { return frames; }

private:
    int callbackSize() const
    {
        if (config.callbackSizes.empty())
            return bufferSize;
        return config.callbackSizes[static_cast<size_t>(index) % config.callbackSizes.size()];
    }

    const SimulatedArrayConfig config;
    TimelineClock& clock;
    bool opened = false;
    juce::String lastError;
    double sampleRate = 0.0;
    int bufferSize = 0;
    juce::BigInteger activeInputs;
    std::unique_ptr<SimulatedArraySignal> signal;
    std::vector<std::vector<float>> channelBuffers;
    std::vector<float*> channelPointers;
    std::vector<const float*> active;
    std::atomic<juce::AudioIODeviceCallback*> callback{nullptr};
    std::atomic<bool> delivering{false};
    int64_t startTime = 0;
    int64_t frames = 0;
    int64_t index = 0;
};

// The device type of SteppedArrayDevice: lists and creates them as the simulated array's type
// does, and steps every device it made that is still there.
//
// Threading: scans and creation on control threads (serialised by the caller, as for every device
// type); runUntil on one stepping thread. Devices may be deleted on a control thread while another
// thread steps: the list of devices is guarded, and a device is stopped (which waits for its
// callback) before it leaves the list.
class SteppedArrayDeviceType : public juce::AudioIODeviceType
{
public:
    SteppedArrayDeviceType(SimulatedArrayConfig configuration, TimelineClock& timelineClock)
        : juce::AudioIODeviceType("Stepped array"), config(std::move(configuration)),
          clock(timelineClock)
    {
    }

    void scanForDevices() override
    {
        names.clear();
        if (config.fault == SimulatedArrayFault::noDevice)
            return;
        for (const std::string& name : config.deviceNames)
            names.add(juce::String::fromUTF8(name.c_str()));
    }
    juce::StringArray getDeviceNames(bool wantInputNames) const override
    {
        return wantInputNames ? names : juce::StringArray();
    }
    int getDefaultDeviceIndex(bool) const override { return 0; }
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override
    {
        return device != nullptr && asInput ? names.indexOf(device->getName()) : -1;
    }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice(const juce::String&,
                                      const juce::String& inputDeviceName) override
    {
        if (config.fault == SimulatedArrayFault::noDevice ||
            std::find(config.deviceNames.begin(), config.deviceNames.end(),
                      inputDeviceName.toStdString()) == config.deviceNames.end())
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

    const SimulatedArrayConfig config;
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
    juce::StringArray names;
    std::mutex mutex;
    std::vector<SteppedArrayDevice*> devices;
};

} // namespace korvat::test
