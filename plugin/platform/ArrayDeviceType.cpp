#include "plugin/platform/ArrayDeviceType.h"

#include "engine/platform/Settings.h"
#include "plugin/platform/SimulatedArrayDevice.h"

namespace korvat
{

std::unique_ptr<juce::AudioIODeviceType> createArrayDeviceType()
{
    if (juce::String(readSettingString("devicetype")).trim().equalsIgnoreCase("simulated"))
        return std::make_unique<SimulatedArrayDeviceType>(readSimulatedArrayConfig());
    std::unique_ptr<juce::AudioIODeviceType> alsa(
        juce::AudioIODeviceType::createAudioIODeviceType_ALSA());
    if (alsa != nullptr)
        return alsa;
    // A JUCE built without ALSA: a type that lists no device, so the array is never found.
    SimulatedArrayConfig none;
    none.fault = SimulatedArrayFault::noDevice;
    return std::make_unique<SimulatedArrayDeviceType>(none);
}

juce::AudioIODeviceType& arrayDeviceType()
{
    static const std::unique_ptr<juce::AudioIODeviceType> type = createArrayDeviceType();
    return *type;
}

} // namespace korvat
