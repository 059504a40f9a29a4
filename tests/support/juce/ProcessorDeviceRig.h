#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <juce_audio_devices/juce_audio_devices.h>

#include "plugin/AudioDevice.h"
#include "plugin/inputs/HardwareInputQuorPre2.h"
#include "plugin/platform/SimulatedArrayDevice.h"
#include "support/engine/ScriptedArrayDevice.h"
#include "support/juce/ObservedProcessor.h"
#include "support/juce/SteppedArrayDevice.h"

namespace korvat::test
{

// The name of the simulated array that ProcessorDeviceRig offers.
inline constexpr const char* simulatedArrayName = "velkaron 0A1B2C";

// Waits until the thread boundary of a chain that encodes on a thread of its own has passed on
// every block the device gave it: the state a host callback on a simulated timeline needs, as
// the thread would have had the time in a real run. (Bounded in real time only against a hang.)
inline void waitForEncodingThread(PluginProc* node)
{
    auto* encoding = dynamic_cast<HardwareInputQuorPre2*>(node);
    if (encoding == nullptr)
        return;
    ThreadFilter& boundary = encoding->threadBoundary();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (boundary.threadRunning() &&
           boundary.sampleReader.position() != boundary.sampleWriter.position())
    {
        if (std::chrono::steady_clock::now() > giveUp)
        {
            ADD_FAILURE() << "the encoding thread passed nothing on for two minutes";
            return;
        }
        std::this_thread::yield();
    }
}

// The rig's timeline clock. It can also run a test's action at the next reading of the time on
// the thread that asks for it (once), to put another thread's call in at that very moment.
class RigClock : public TimelineClock
{
public:
    int64_t now() override
    {
        if (armed.load(std::memory_order_acquire) && std::this_thread::get_id() == armedBy &&
            armed.exchange(false))
            onNextReading();
        return TimelineClock::now();
    }

    void runAtNextReading(std::function<void()> action)
    {
        onNextReading = std::move(action);
        armedBy = std::this_thread::get_id();
        armed.store(true, std::memory_order_release);
    }

private:
    std::atomic<bool> armed{false};
    std::thread::id armedBy;
    std::function<void()> onNextReading;
};

// A processor whose array input is a simulated array of its own, driven like a host on a
// simulated timeline: prepared at 48 kHz with blocks of hostFrames, the array selected at the
// given order. The processor, its chains and its devices read the rig's clock; the array
// delivers its callbacks when they are due on that clock (on the test's thread), and each host
// callback comes at its own time on it, so that whether the device stays open, what reaches the
// host and what the device timer decides do not depend on how busy the machine is. Only the
// chains' own threads (the encoding thread, the pool, the metadata thread) run in real time:
// before every host callback the rig waits until the encoding thread has passed on what the
// device gave it. makeDevice makes the processor's devices on the rig's device type and clock
// (by default a plain AudioDevice without a pool), so that a test can put a device of its own
// in.
struct ProcessorDeviceRig
{
    using DeviceMaker = std::function<std::unique_ptr<AudioDevice>(
        const std::string& name, juce::AudioIODeviceType& type, SteadyClock& clock)>;

    static std::unique_ptr<AudioDevice> plainDevice(const std::string& name,
                                                    juce::AudioIODeviceType& type,
                                                    SteadyClock& clock)
    {
        return std::make_unique<AudioDevice>(name, nullptr, type, clock);
    }

    explicit ProcessorDeviceRig(SimulatedArrayConfig config, int order = -1, int frames = 2048,
                                DeviceMaker makeDevice = plainDevice)
        : type(std::move(config), clock), hostFrames(frames), buffer(89, frames)
    {
        // A wait of the tracker for late data lets the device deliver what falls due meanwhile.
        clock.whileWaiting = [this](int64_t deadline) { runDevicesUntil(deadline); };
        processor.setClock(clock);
        processor.setDeviceFactory([this, makeDevice](const std::string& name)
                                   { return makeDevice(name, type, clock); });
        processor.setOrder(order);
        processor.setInput(simulatedArrayName);
        processor.prepare(hostRate, hostFrames);
        deliverNotifications();
        notes = {};
        nextHostTime = clock.now();
        lastTick = clock.now();
    }

    ~ProcessorDeviceRig()
    {
        processor.releaseResources();
        clock.whileWaiting = nullptr;
    }

    // The device's callbacks due up to time t, each followed by the encoding thread's work.
    void runDevicesUntil(int64_t t)
    {
        type.runUntil(t, [this] { waitForEncodingThread(processor.getNode()); });
    }

    // One host callback, one block after the previous one; returns the output's energy.
    double hostBlock()
    {
        runDevicesUntil(nextHostTime);
        clock.moveTo(nextHostTime);
        nextHostTime += blockNanoseconds();
        buffer.clear();
        processor.processBlock(buffer, midi);
        double energy = 0.0;
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                const double square = double(buffer.getSample(ch, i)) * buffer.getSample(ch, i);
                channelEnergy[size_t(ch)] += square;
                energy += square;
            }
        return energy;
    }

    // Host callbacks for `seconds` of the timeline, the device timer ticking every 200 ms as the
    // message thread would run it (unless withTimer is false).
    double play(double seconds, bool withTimer = true)
    {
        double energy = 0.0;
        const auto blocks = static_cast<int64_t>(std::ceil(seconds * hostRate / hostFrames));
        for (int64_t i = 0; i < blocks; ++i)
        {
            energy += hostBlock();
            if (withTimer && clock.now() - lastTick >= timerPeriod)
            {
                processor.runDeviceTimer();
                lastTick = clock.now();
            }
        }
        return energy;
    }

    // `seconds` of the timeline without host callbacks (the host stopped calling); the device
    // goes on delivering.
    void pause(double seconds)
    {
        const int64_t until = clock.now() + static_cast<int64_t>(std::llround(seconds * 1e9));
        runDevicesUntil(until);
        clock.moveTo(until);
        nextHostTime = std::max(nextHostTime, until);
    }

    int64_t blockNanoseconds() const { return std::llround(hostFrames / hostRate * 1e9); }

    static constexpr double hostRate = 48000.0;
    static constexpr int64_t timerPeriod = 200'000'000;
    RigClock clock;
    SteppedArrayDeviceType type;
    const int hostFrames;
    int64_t nextHostTime = 0;
    int64_t lastTick = 0;
    NotificationCounts notes;
    ObservedProcessor processor{notes};
    juce::AudioBuffer<float> buffer;
    // Each output channel's energy over every host block so far.
    std::vector<double> channelEnergy = std::vector<double>(89, 0.0);
    juce::MidiBuffer midi;
};

} // namespace korvat::test
