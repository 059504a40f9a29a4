#include "tools/testhost/Vst3Host.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tools/testhost/OutputFile.h"
#include "tools/testhost/platform/WindowCapture.h"
#include "tools/testhost/platform/XDisplay.h"

// The VST3 interfaces the host calls directly: JUCE's hosting code declares them in its internal
// header, whose headers-only mode gives the declarations without a second copy of the SDK.
JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE("-Wunused-function")
#define JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY 1
#include <juce_audio_processors/format_types/juce_VST3Headers.h>
#undef JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY
JUCE_END_IGNORE_WARNINGS_GCC_LIKE

namespace korvat
{

namespace
{

// JUCE's VST3 host keeps each part of a plug-in's state as base64 text in an XML record.
constexpr const char* componentStateTag = "IComponent";
constexpr const char* controllerStateTag = "IEditController";

// Why JUCE's base64 text (the decoded size in decimal, a dot, then six bits per character from
// '+' to 'z') is not one that JUCE's decoder can take without trusting its size: a size that is
// no plain number, or more bytes than its characters hold. JUCE reads the size as an int, wraps
// it around, and sets up a block of that size before it decodes a character.
std::optional<std::string> base64SizeProblem(const juce::String& text)
{
    const int dot = text.indexOfChar('.');
    const juce::String size = text.substring(0, juce::jmax(dot, 0));
    if (dot < 1 || !size.containsOnly("0123456789"))
        return std::string("does not start with its size in bytes (a whole number and a dot)");
    uint64_t characters = 0;
    for (auto c = text.getCharPointer() + dot + 1; !c.isEmpty(); ++c)
        if (*c >= '+' && *c <= 'z')
            ++characters;
    const uint64_t holds = characters * 6 / 8;
    // More digits than any size in a file that JUCE can read (an int of bytes).
    if (size.length() > 12 || static_cast<uint64_t>(size.getLargeIntValue()) > holds)
        return "claims " + size.toStdString() + " bytes, but its " + std::to_string(characters) +
               " base64 characters hold at most " + std::to_string(holds);
    return std::nullopt;
}

std::runtime_error failure(const juce::String& what)
{
    return std::runtime_error(what.toStdString());
}

// The plug-in's own bytes inside the host's state record.
std::optional<std::vector<uint8_t>> componentStateBytes(const juce::MemoryBlock& state)
{
    const auto record =
        juce::AudioProcessor::getXmlFromBinary(state.getData(), static_cast<int>(state.getSize()));
    if (record == nullptr)
        return std::nullopt;
    const juce::XmlElement* component = record->getChildByName(componentStateTag);
    if (component == nullptr)
        return std::nullopt;
    juce::MemoryBlock bytes;
    if (!bytes.fromBase64Encoding(component->getAllSubText()))
        return std::nullopt;
    const auto* begin = static_cast<const uint8_t*>(bytes.getData());
    return std::vector<uint8_t>(begin, begin + bytes.getSize());
}

// The module's VST3 component behind JUCE's host; null when the plug-in has none.
Steinberg::Vst::IComponent* vst3Component(const juce::AudioPluginInstance& plugin)
{
    struct FindComponent : juce::ExtensionsVisitor
    {
        void visitVST3Client(const VST3Client& client) override
        {
            component = client.getIComponentPtr();
        }
        Steinberg::Vst::IComponent* component = nullptr;
    } finder;
    plugin.getExtensions(finder);
    return finder.component;
}

} // namespace

// Answers a latency change by deactivating and activating the plug-in's component, from inside
// the notification (which JUCE's host gives on the message thread, at once when the plug-in
// tells it on that thread).
class Vst3Host::LatencyReactivator : public juce::AudioProcessorListener
{
public:
    explicit LatencyReactivator(juce::AudioPluginInstance& plugin)
        : plugin(plugin), component(vst3Component(plugin))
    {
        if (component == nullptr)
            throw failure("the plug-in has no VST3 component to re-activate");
        plugin.addListener(this);
    }

    ~LatencyReactivator() override { plugin.removeListener(this); }

    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override
    {
        if (!details.latencyChanged || inside)
            return;
        inside = true;
        component->setActive(false);
        component->setActive(true);
        ++count;
        inside = false;
    }

    int count = 0;

private:
    juce::AudioPluginInstance& plugin;
    Steinberg::Vst::IComponent* component = nullptr;
    bool inside = false;
};

Vst3Host::Vst3Host(const juce::File& bundle, double sampleRate, int blockSize)
{
    if (!bundle.exists())
        throw failure("no such plug-in: " + bundle.getFullPathName());
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, bundle.getFullPathName());
    if (types.isEmpty())
        throw failure("no VST3 plug-in found in " + bundle.getFullPathName());
    type = *types[0];
    juce::String error;
    instance = format.createInstanceFromDescription(type, sampleRate, blockSize, error);
    if (instance == nullptr)
        throw failure("cannot create " + type.name + ": " + error);
    initialLayout = instance->getBusesLayout();
    hostBlockSize = blockSize;
}

Vst3Host::~Vst3Host()
{
    reactivator.reset();
    closeEditor();
    release();
    instance.reset();
    // The plug-in may have posted messages that refer to the instance; let them run down while
    // its module is still loaded.
    runMessages(0);
}

std::optional<juce::AudioProcessor::BusesLayout>
Vst3Host::namedLayout(const std::string& name) const
{
    if (name == "default")
        return initialLayout;

    juce::AudioProcessor::BusesLayout layout = initialLayout;
    const juce::StringArray orders = juce::StringArray::fromTokens(name, "+", "");
    if (orders.isEmpty() || orders.size() > 2)
        return std::nullopt;
    for (auto* buses : {&layout.inputBuses, &layout.outputBuses})
    {
        if (buses->size() < orders.size())
            return std::nullopt;
        for (int bus = 0; bus < buses->size(); ++bus)
        {
            if (bus >= orders.size())
            {
                buses->getReference(bus) = juce::AudioChannelSet::disabled();
                continue;
            }
            const juce::String& order = orders[bus];
            if (!order.containsOnly("0123456789") || order.isEmpty() || order.getIntValue() < 0 ||
                order.getIntValue() > 7)
                return std::nullopt;
            buses->getReference(bus) = juce::AudioChannelSet::ambisonic(order.getIntValue());
        }
    }
    return layout;
}

bool Vst3Host::setLayout(const juce::AudioProcessor::BusesLayout& layout)
{
    release();
    return instance->setBusesLayout(layout);
}

void Vst3Host::prepare(double sampleRate, int blockSize, bool offline)
{
    if (blockSize < 1)
        throw failure("the block size must be at least 1");
    release();
    hostBlockSize = blockSize;
    instance->setNonRealtime(offline);
    instance->setRateAndBufferSizeDetails(sampleRate, blockSize);
    instance->prepareToPlay(sampleRate, blockSize);
    // The module tells the host of the latency it set while being prepared through the message
    // loop: until that message has run the host would still read the latency from before.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    do
        runMessages(0);
    while (latencySamples() != moduleLatencySamples() && std::chrono::steady_clock::now() < giveUp);
    hostBuffer.setSize(std::max({inputChannels(), outputChannels(), 1}), blockSize);
    midi.ensureSize(256);
    isPrepared = true;
}

void Vst3Host::release()
{
    if (!isPrepared)
        return;
    instance->releaseResources();
    isPrepared = false;
}

int Vst3Host::moduleLatencySamples() const
{
    Steinberg::Vst::IComponent* const component = vst3Component(*instance);
    if (component == nullptr)
        return latencySamples();
    Steinberg::Vst::IAudioProcessor* processor = nullptr;
    if (component->queryInterface(Steinberg::Vst::IAudioProcessor::iid,
                                  reinterpret_cast<void**>(&processor)) != Steinberg::kResultOk ||
        processor == nullptr)
        return latencySamples();
    const auto samples = static_cast<int>(processor->getLatencySamples());
    processor->release();
    return samples;
}

void Vst3Host::checkLatency(int expected, int64_t frame)
{
    if (change)
        return;
    const int now = moduleLatencySamples();
    if (now != expected)
        change = LatencyChange{frame, expected, now};
}

juce::AudioBuffer<float> Vst3Host::process(const juce::AudioBuffer<float>& input)
{
    if (!isPrepared)
        throw failure("process before prepare");
    change.reset();
    const int latency = latencySamples();
    const int frames = input.getNumSamples();
    const int fed = std::min(input.getNumChannels(), inputChannels());
    juce::AudioBuffer<float> output(std::max(outputChannels(), 1), frames);
    output.clear();
    for (int start = 0; start < frames; start += hostBlockSize)
    {
        const int count = std::min(hostBlockSize, frames - start);
        hostBuffer.clear();
        for (int c = 0; c < fed; ++c)
            hostBuffer.copyFrom(c, 0, input, c, start, count);
        midi.clear();
        instance->processBlock(hostBuffer, midi);
        for (int c = 0; c < outputChannels(); ++c)
            output.copyFrom(c, start, hostBuffer, c, 0, count);
        checkLatency(latency, start + count);
    }
    return output;
}

Vst3Host::RealtimeRun Vst3Host::processRealtime(int64_t blocks,
                                                const juce::AudioBuffer<float>* input,
                                                const BlockObserver& onBlock)
{
    if (!isPrepared)
        throw failure("process before prepare");
    const double rate = instance->getSampleRate();
    if (!(rate > 0.0))
        throw failure("real-time processing needs a sample rate");
    using Clock = std::chrono::steady_clock;
    const auto blockDuration = std::chrono::duration<double>(hostBlockSize / rate);
    const int fed = input != nullptr ? std::min(input->getNumChannels(), inputChannels()) : 0;
    const int64_t inputFrames = input != nullptr ? input->getNumSamples() : 0;
    juce::AudioBuffer<float> outputs(std::max(outputChannels(), 1), hostBlockSize);

    RealtimeRun run;
    change.reset();
    const int latency = latencySamples();
    const Clock::time_point start = Clock::now();
    for (int64_t k = 0; k < blocks; ++k)
    {
        // Computed from the start each time, so rounding never accumulates into a rate error.
        const Clock::time_point due =
            start +
            std::chrono::duration_cast<Clock::duration>(blockDuration * static_cast<double>(k));
        for (;;)
        {
            const auto left = std::chrono::duration<double, std::milli>(due - Clock::now()).count();
            // The dispatch loop waits in whole milliseconds; the last one is slept exactly.
            if (left < 2.0)
                break;
            juce::MessageManager::getInstance()->runDispatchLoopUntil(static_cast<int>(left) - 1);
        }
        const Clock::time_point now = Clock::now();
        if (now < due)
            std::this_thread::sleep_until(due);
        else if (k > 0)
        {
            const double lateness = std::chrono::duration<double>(now - due).count();
            // Scheduling jitter of a millisecond is no xrun.
            if (lateness > 0.001)
                ++run.lateBlocks;
            run.worstLatenessSeconds = std::max(run.worstLatenessSeconds, lateness);
        }

        hostBuffer.clear();
        const int64_t first = k * hostBlockSize;
        if (first < inputFrames)
        {
            const int count =
                static_cast<int>(std::min<int64_t>(hostBlockSize, inputFrames - first));
            for (int c = 0; c < fed; ++c)
                hostBuffer.copyFrom(c, 0, *input, c, static_cast<int>(first), count);
        }
        midi.clear();
        instance->processBlock(hostBuffer, midi);
        for (int c = 0; c < outputs.getNumChannels(); ++c)
        {
            if (c < outputChannels())
                outputs.copyFrom(c, 0, hostBuffer, c, 0, hostBlockSize);
            else
                outputs.clear(c, 0, hostBlockSize);
        }
        ++run.blocks;
        checkLatency(latency, (k + 1) * hostBlockSize);
        if (onBlock)
            onBlock(outputs);
    }
    return run;
}

juce::MemoryBlock Vst3Host::saveState()
{
    juce::MemoryBlock state;
    instance->getStateInformation(state);
    return state;
}

void Vst3Host::restoreState(const juce::MemoryBlock& state)
{
    instance->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    runMessages(0);
}

std::optional<std::vector<uint8_t>> Vst3Host::pluginStateBytes()
{
    return componentStateBytes(saveState());
}

std::optional<PluginSettings> settingsInHostState(const juce::MemoryBlock& state)
{
    const auto bytes = componentStateBytes(state);
    if (!bytes)
        return std::nullopt;
    return decodePluginSettings(*bytes);
}

std::optional<std::string> hostStateProblem(const juce::MemoryBlock& state)
{
    const auto record =
        juce::AudioProcessor::getXmlFromBinary(state.getData(), static_cast<int>(state.getSize()));
    if (record == nullptr)
        return std::string("not a state saved with --save-state (its XML cannot be read)");
    if (record->getChildByName(componentStateTag) == nullptr)
        return std::string("not a state saved with --save-state (its XML has no ") +
               componentStateTag + " element for the plug-in's own state)";
    // JUCE's host decodes both parts into blocks of the size they claim before it reads a byte.
    for (const char* part : {componentStateTag, controllerStateTag})
        if (const juce::XmlElement* element = record->getChildByName(part))
            if (const auto problem = base64SizeProblem(element->getAllSubText()))
                return std::string("its ") + part + " element " + *problem;
    const auto bytes = componentStateBytes(state);
    if (!bytes)
        return std::string("its ") + componentStateTag + " element is not base64";
    if (bytes->empty())
        return std::string("its ") + componentStateTag +
               " element is empty: it holds no state of the plug-in's";
    if (!decodePluginSettings(*bytes))
        return std::string("its ") + componentStateTag + " element holds " +
               std::to_string(bytes->size()) +
               " bytes that are no settings of the plug-in's (tag, order, gain and input name)";
    return std::nullopt;
}

void Vst3Host::restorePluginStateBytes(const std::vector<uint8_t>& bytes)
{
    // The host's record as a project would hold it, the controller's part left as it is.
    const juce::MemoryBlock current = saveState();
    auto record = juce::AudioProcessor::getXmlFromBinary(current.getData(),
                                                         static_cast<int>(current.getSize()));
    if (record == nullptr)
        record = std::make_unique<juce::XmlElement>("VST3PluginState");
    record->deleteAllChildElementsWithTagName(componentStateTag);
    const juce::MemoryBlock block(bytes.data(), bytes.size());
    record->createNewChildElement(componentStateTag)->addTextElement(block.toBase64Encoding());
    juce::MemoryBlock state;
    juce::AudioProcessor::copyXmlToBinary(*record, state);
    restoreState(state);
}

std::optional<PluginSettings> Vst3Host::settings()
{
    const auto bytes = pluginStateBytes();
    if (!bytes)
        return std::nullopt;
    return decodePluginSettings(*bytes);
}

void Vst3Host::applySettings(const PluginSettings& wanted)
{
    // The wrapper's own data after the plug-in's bytes stays as the plug-in last wrote it.
    PluginSettings next = wanted;
    if (const auto current = settings())
        next.trailer = current->trailer;
    restorePluginStateBytes(encodePluginSettings(next));
}

std::unique_ptr<juce::AudioProcessorEditor> Vst3Host::showEditor()
{
    installXErrorHandler();
    if (!hostHasDisplayConnection())
    {
        const auto display = givenDisplay();
        throw failure(
            display ? "the editor needs an X display, and " + juce::String(*display) +
                          " refused this host's connection (no X server there, its clients at "
                          "the server's limit, or no authorisation)"
                    : juce::String("the editor needs an X display, and DISPLAY is not set"));
    }
    std::unique_ptr<juce::AudioProcessorEditor> editor(instance->createEditorIfNeeded());
    if (editor == nullptr)
        throw failure(type.name + " has no editor");

    editor->setTopLeftPosition(0, 0);
    editor->setOpaque(true);
    editor->addToDesktop(0);
    editor->setVisible(true);
    return editor;
}

void Vst3Host::openEditor()
{
    if (editorWindow == nullptr)
        editorWindow = showEditor();
    runMessages(0);
}

void Vst3Host::closeEditor()
{
    if (editorWindow == nullptr)
        return;
    editorWindow.reset();
    runMessages(0);
}

void Vst3Host::reactivateOnLatencyChange(bool on)
{
    if (!on)
        reactivator.reset();
    else if (reactivator == nullptr)
        reactivator = std::make_unique<LatencyReactivator>(*instance);
}

int Vst3Host::reactivations() const
{
    return reactivator != nullptr ? reactivator->count : 0;
}

void Vst3Host::saveEditorScreenshot(const juce::File& png, int settleMilliseconds)
{
    std::unique_ptr<juce::AudioProcessorEditor> editor = showEditor();
    runMessages(settleMilliseconds);
    const auto windowId = reinterpret_cast<uintptr_t>(editor->getWindowHandle());
    try
    {
        // A module whose JUCE has no display connection (it connects once, when it is loaded)
        // puts no window into the host's, and the picture would be of the host's empty window.
        const auto embedded = holdsEmbeddedWindow(windowId);
        if (!embedded)
            throw std::runtime_error("no X display");
        if (!*embedded)
            throw std::runtime_error(
                "the plug-in put no window of its own into the editor's window (its module may "
                "have no connection to the X display: it connects once, when it is loaded)");
        saveWindowPicture(windowId, png);
    }
    catch (const std::runtime_error& e)
    {
        editor.reset();
        runMessages(0);
        throw failure("editor screenshot: " + juce::String(e.what()));
    }
    editor.reset();
    runMessages(0);
}

void saveWindowPicture(uintptr_t windowId, const juce::File& png)
{
    CapturedWindow captured;
    std::string error;
    if (!captureWindow(windowId, captured, error))
        throw failure(error);

    juce::Image image(juce::Image::ARGB, captured.width, captured.height, false);
    {
        const juce::Image::BitmapData pixels(image, juce::Image::BitmapData::writeOnly);
        for (int y = 0; y < captured.height; ++y)
            for (int x = 0; x < captured.width; ++x)
                pixels.setPixelColour(
                    x, y,
                    juce::Colour(captured.pixels[static_cast<size_t>(y) * captured.width + x]));
    }
    writePng(image, png);
}

void Vst3Host::runMessages(int milliseconds)
{
    auto* messages = juce::MessageManager::getInstance();
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(milliseconds);
    // Always one pass, so that messages already queued run even for a zero wait.
    do
        messages->runDispatchLoopUntil(10);
    while (juce::Time::getMillisecondCounter() < end);
}

std::string describeLayout(const juce::AudioProcessor::BusesLayout& layout)
{
    auto buses = [](const juce::Array<juce::AudioChannelSet>& sets)
    {
        juce::StringArray counts;
        for (const auto& set : sets)
            counts.add(set.isDisabled() ? "off" : juce::String(set.size()));
        return counts.joinIntoString("+");
    };
    return (buses(layout.inputBuses) + " in, " + buses(layout.outputBuses) + " out").toStdString();
}

} // namespace korvat
