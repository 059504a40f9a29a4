#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <juce_audio_devices/juce_audio_devices.h>

#include "plugin/AudioDevice.h"
#include "plugin/platform/SimulatedArrayDevice.h"
#include "support/BuildKind.h"
#include "support/juce/ObservedProcessor.h"

namespace korvat::test
{

// Whether the host loop and the chains keep real time, so that what reaches the host, whether
// the device stays open while the host plays and what a steady state costs can be checked: not
// in unoptimised or sanitizer builds, which fall behind on a busy machine (the device chain then
// drops blocks, and a host loop held up for eight blocks counts as stopped); their control paths
// still run there.
inline constexpr bool keepsUpInRealTime = optimisedBuild;

// The name of the simulated array that ProcessorDeviceRig offers.
inline constexpr const char* simulatedArrayName = "velkaron 0A1B2C";

// A processor whose array input is a simulated array of its own (real-time callbacks on the
// device's thread), driven like a host: prepared at 48 kHz with blocks of hostFrames, the array
// selected at the given order. makeDevice makes the processor's devices on the rig's device
// type (by default a plain AudioDevice without a pool), so that a test can put a device of its
// own in.
struct ProcessorDeviceRig
{
    using DeviceMaker = std::function<std::unique_ptr<AudioDevice>(const std::string& name,
                                                                   juce::AudioIODeviceType&)>;

    static std::unique_ptr<AudioDevice> plainDevice(const std::string& name,
                                                    juce::AudioIODeviceType& type)
    {
        return std::make_unique<AudioDevice>(name, nullptr, type);
    }

    explicit ProcessorDeviceRig(SimulatedArrayConfig config, int order = -1, int frames = 2048,
                                DeviceMaker makeDevice = plainDevice)
        : type(std::move(config)), hostFrames(frames), buffer(89, frames)
    {
        processor.setDeviceFactory([this, makeDevice](const std::string& name)
                                   { return makeDevice(name, type); });
        processor.setOrder(order);
        processor.setInput(simulatedArrayName);
        processor.prepare(hostRate, hostFrames);
        deliverNotifications();
        notes = {};
    }

    ~ProcessorDeviceRig() { processor.releaseResources(); }

    // One host callback; returns the output's energy.
    double hostBlock()
    {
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

    // Host callbacks at about their real pace for `seconds`, the device timer ticking every
    // 200 ms as the message thread would run it (unless withTimer is false).
    double play(double seconds, bool withTimer = true)
    {
        double energy = 0.0;
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until)
        {
            energy += hostBlock();
            // By the clock, not by blocks: a slow build makes fewer blocks.
            const auto now = std::chrono::steady_clock::now();
            if (withTimer && now - lastTick >= std::chrono::milliseconds(200))
            {
                processor.runDeviceTimer();
                lastTick = now;
            }
            std::this_thread::sleep_for(std::chrono::duration<double>(hostFrames / hostRate));
        }
        return energy;
    }

    static constexpr double hostRate = 48000.0;
    SimulatedArrayDeviceType type;
    const int hostFrames;
    std::chrono::steady_clock::time_point lastTick = std::chrono::steady_clock::now();
    NotificationCounts notes;
    ObservedProcessor processor{notes};
    juce::AudioBuffer<float> buffer;
    // Each output channel's energy over every host block so far.
    std::vector<double> channelEnergy = std::vector<double>(89, 0.0);
    juce::MidiBuffer midi;
};

} // namespace korvat::test
