#pragma once

#include <memory>

#include <juce_audio_devices/juce_audio_devices.h>

namespace korvat
{

// Where the plug-in finds the array's own audio interface. On Linux that is JUCE's ALSA device
// type (the array is a USB class-compliant interface); the setting "devicetype" = "simulated"
// (engine/platform/Settings) selects instead a simulated array whose parameters are further
// settings (SimulatedArrayDevice.h), so that tests and demonstrations run without the hardware.
//
// The device type is the only thing that differs between platforms: everything above it asks
// for scans, device names, and devices by name.

// A new device type as the settings choose it, read at this call.
std::unique_ptr<juce::AudioIODeviceType> createArrayDeviceType();

// The process-wide device type: created by createArrayDeviceType at the first call, then kept
// until the process or module ends. Scans and device creation through it are serialised by
// deviceMutex (AudioDevice.h).
juce::AudioIODeviceType& arrayDeviceType();

} // namespace korvat
