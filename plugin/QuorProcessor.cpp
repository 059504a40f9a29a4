#include "plugin/QuorProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iomanip>
#include <iostream>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "engine/encoder/CalibrationData.h"
#include "engine/graph/Graph.h"
#include "engine/graph/GraphDump.h"
#include "engine/graph/StreamLimits.h"
#include "engine/platform/OpenBlasLibrary.h"
#include "engine/platform/Settings.h"
#include "editor/EditorComponent.h"
#include "engine/tracking/BufferTracker.h"
#include "plugin/AudioDevice.h"
#include "plugin/inputs/HardwareInputQuor2.h"
#include "plugin/inputs/HardwareInputQuorPre2.h"
#include "plugin/inputs/HardwareInputRaw.h"
#include "plugin/inputs/PluginRawInputQuor2.h"
#include "plugin/inputs/PluginRawInputRaw.h"

namespace korvat {

namespace {

// The array model whose capsule signals the host input carries.
constexpr int arrayModelId = 2;

int capsuleCount()
{
    const MicSpec* spec = findMicSpec(arrayModelId);
    return spec != nullptr ? spec->capsules : 84;
}

// A modal alert on the desktop, one at a time however many instances a host
// creates while it shows; the window deletes itself when dismissed (or when the
// modal manager goes at shutdown). Message thread only.
void showAlertWindow(const juce::String& title, const juce::String& message)
{
    static juce::Component::SafePointer<juce::AlertWindow> showing;
    if (showing != nullptr)
        return;
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
    {
        std::cerr << title << ": " << message << "\n";
        return;
    }
    auto* window =
        new juce::AlertWindow(title, message, juce::MessageBoxIconType::WarningIcon, nullptr);
    window->setAlwaysOnTop(true);
    window->addButton("OK", 1, juce::KeyPress(), juce::KeyPress());
    showing = window;
    window->enterModalState(true, nullptr, true);
}

std::atomic<MissingLibraryAlert> missingLibraryAlert{nullptr};

// What an exception says of itself; valid while error lives. Allocates nothing.
const char* describe(const std::exception_ptr& error) noexcept
{
    try
    {
        std::rethrow_exception(error);
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    catch (const std::string& message)
    {
        return message.c_str();
    }
    catch (...)
    {
        return "unknown exception";
    }
}

// A device that could not be created or started: the device's own message as
// it was thrown, anything else after failure and the name.
void reportDeviceFailure(const std::exception_ptr& error, const char* failure,
                         const std::string& name) noexcept
{
    try
    {
        std::rethrow_exception(error);
    }
    catch (const std::string& message)
    {
        std::cerr << message << "\n";
    }
    catch (...)
    {
        std::cerr << failure << name << ": " << describe(error) << "\n";
    }
}

// Says so when an interface brings fewer input channels than the array has capsules: the
// capsules past its channels stay silent (the device's blocks carry zeros for them).
void reportMissingChannels(const std::string& name, int channels)
{
    const int capsules = capsuleCount();
    if (channels == 0)
        std::cerr << "Array device " << name << " has no input channels: the input stays silent\n";
    else if (channels < capsules)
    {
        const std::string silent = channels + 1 == capsules
                                       ? "capsule " + std::to_string(capsules) + " stays"
                                       : "capsules " + std::to_string(channels + 1) + " to " +
                                             std::to_string(capsules) + " stay";
        std::cerr << "Array device " << name << " has " << channels
                  << (channels == 1 ? " input channel" : " input channels") << " for the array's "
                  << capsules << " capsules: " << silent << " silent\n";
    }
}

// Whether chains are built for the host's rate and block length.
bool supportsHostFormat(double rate, int blockFrames)
{
    return rate <= maxSampleRate && blockFrames <= maxHostBlockFrames;
}

// Why no chain is built for a host format that supportsHostFormat refuses.
std::string hostFormatRefusal(double rate, int blockFrames)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::setprecision(12);
    if (!(rate <= maxSampleRate))
        text << "the sample rate of " << rate << " Hz is above the highest supported ("
             << maxSampleRate << " Hz)";
    else if (blockFrames > maxHostBlockFrames)
        text << "the host block of " << blockFrames << " frames is longer than the longest "
             << "supported (" << maxHostBlockFrames << " frames)";
    return text.str();
}

constexpr const char* missingLibraryTitle = "OpenBLAS Not Found";
constexpr const char* missingLibraryMessage =
    "OpenBLAS could not be found on this system.\n\nPlease make sure it is installed correctly or "
    "reinstall the application.";

// One number as printf formats it.
template <typename Number> std::string formatted(const char* format, Number value)
{
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Well-formed UTF-8 without a 0 byte (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool isValidName(std::string_view text)
{
    size_t i = 0;
    while (i < text.size())
    {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead == 0)
            return false;
        if (lead < 0x80)
        {
            ++i;
            continue;
        }
        int length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf)
            length = 2;
        else if (lead >= 0xe0 && lead <= 0xef)
        {
            length = 3;
            if (lead == 0xe0)
                low = 0xa0; // overlong below U+0800
            else if (lead == 0xed)
                high = 0x9f; // surrogates
        }
        else if (lead >= 0xf0 && lead <= 0xf4)
        {
            length = 4;
            if (lead == 0xf0)
                low = 0x90; // overlong below U+10000
            else if (lead == 0xf4)
                high = 0x8f; // above U+10FFFF
        }
        else
            return false;
        if (text.size() - i < static_cast<size_t>(length))
            return false;
        for (int k = 1; k < length; ++k)
        {
            const auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xbf))
                return false;
        }
        i += static_cast<size_t>(length);
    }
    return true;
}

} // namespace

QuorProcessor::QuorProcessor()
    : Filter_AudioProcessor(BusesProperties()
                                .withInput("1", juce::AudioChannelSet::ambisonic(7), true)
                                .withInput("2", juce::AudioChannelSet::ambisonic(4), true)
                                .withOutput("1", juce::AudioChannelSet::ambisonic(7), true)
                                .withOutput("2", juce::AudioChannelSet::ambisonic(4), true)),
      pool(readThreadCountSetting(), 0),
      deviceFactory([this](const std::string& name)
                    { return std::make_unique<AudioDevice>(name, nullptr, arrayDeviceType(),
                                                           *clock.load()); })
{
    setOrder(defaultOrder());
    const std::vector<std::string> arrays = findArrayDevices();
    setInput(arrays.empty() ? std::string(noInput) : arrays.front());
}

QuorProcessor::~QuorProcessor()
{
    // Pending notifications find the processor gone from here on.
    masterReference.clear();
    stopTimer();
    // A host may delete a processor it never released: the chain is stopped
    // before it goes.
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The device goes first: its callbacks push into the node.
        std::unique_ptr<AudioDevice> open = detachDevice();
        open.reset();
        if (sink.active)
            sink.stop(nullptr);
        std::lock_guard<std::mutex> nodeLock(nodeMutex);
        delete node;
        node = nullptr;
    }
}

std::string QuorProcessor::getInput() const
{
    std::lock_guard<std::mutex> lock(selectionMutex);
    return inputDown ? std::string(noInput) : input;
}

std::string QuorProcessor::selectedInput() const
{
    std::lock_guard<std::mutex> lock(selectionMutex);
    return input;
}

void QuorProcessor::setInput(std::string name)
{
    {
        std::lock_guard<std::mutex> lock(selectionMutex);
        if (name == input && !inputDown)
            return;
    }
    if (name.empty() || !isValidName(name))
        name = noInput;
    else if (name == dawInput && getTotalNumInputChannels() < capsuleCount())
        name = noInput;
    {
        // A new selection has not failed yet; the same one is tried again by the rebuild.
        std::lock_guard<std::mutex> lock(selectionMutex);
        if (name != input)
            inputDown = false;
        input = name;
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (sink.active)
            rebuildGraph(lock);
    }
    reportLatency();
    postNotification(&QuorProcessor::inputChanged);
}

void QuorProcessor::setOrder(int newOrder)
{
    // The calibration and encoder tables end at order 5; order 0 encodes nothing.
    if (!isValidOrder(newOrder) || newOrder == order.load())
        return;
    order.store(newOrder);
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (sink.active)
            rebuildGraph(lock);
    }
    reportLatency();
    postNotification(&QuorProcessor::orderChanged);
}

void QuorProcessor::setGain(float newGain)
{
    if (!storeGain(newGain))
        return;
    applyGainToNode();
    postNotification(&QuorProcessor::gainChanged);
}

bool QuorProcessor::storeGain(float newGain)
{
    if (std::isnan(newGain))
        return false;
    // Kept as the chain applies it, so that the editor, the host and a saved state see the gain
    // that is heard.
    const float applied = std::clamp(newGain, -maxAppliedGain, maxAppliedGain);
    if (applied == gain.load())
        return false;
    gain.store(applied);
    return true;
}

void QuorProcessor::applyGainToNode()
{
    // The stored gain is read under the lock, so whichever of a setter and a
    // rebuild hands it over last hands over the latest value.
    std::lock_guard<std::mutex> lock(nodeMutex);
    if (node != nullptr)
        node->setGain(gain.load());
}

std::shared_ptr<LiveReference<BufferTracker>> QuorProcessor::trackerReference()
{
    // A rebuild takes the node out under the same lock before it deletes it.
    std::lock_guard<std::mutex> lock(nodeMutex);
    return node != nullptr ? node->trackerReference() : nullptr;
}

std::shared_ptr<LiveReference<Quor>> QuorProcessor::coreReference()
{
    std::lock_guard<std::mutex> lock(nodeMutex);
    return node != nullptr ? node->coreReference() : nullptr;
}

void QuorProcessor::postNotification(void (QuorProcessor::*handler)()) noexcept
{
    try
    {
        juce::MessageManager::callAsync(
            [weak = self, handler]
            {
                if (QuorProcessor* processor = weak.get())
                    (processor->*handler)();
            });
    }
    catch (...)
    {
        // No memory for the message: the editor shows the value when it next reads it.
    }
}

bool QuorProcessor::isHardwareInput() const
{
    return isDeviceName(getInput());
}

bool QuorProcessor::isDeviceName(const std::string& name)
{
    return name != noInput && name != dawInput && name != dawAmbisonicInput;
}

bool QuorProcessor::useAudioThread() const
{
    const double rate = getSampleRate();
    if (rate <= 0.0)
        return false;
    const auto blockSeconds = static_cast<float>(getBlockSize() / rate);
    return blockSeconds >= 0.004f && readAudioThreadSetting();
}

double QuorProcessor::secondsSinceProcessBlock() const
{
    const int64_t last = lastProcessBlockTime.load();
    return last == 0 ? -1.0 : static_cast<double>(clock.load()->now() - last) * 1e-9;
}

double QuorProcessor::secondsSincePrepare() const
{
    const int64_t last = lastPrepareTime.load();
    return last == 0 ? -1.0 : static_cast<double>(clock.load()->now() - last) * 1e-9;
}

int QuorProcessor::defaultOrder() const
{
    const int outs = getTotalNumOutputChannels();
    if (outs == capsuleCount())
        return -1;
    const int fromChannels = static_cast<int>(std::floor(std::sqrt(static_cast<double>(outs)))) - 1;
    return std::clamp(fromChannels, 1, 5);
}

std::unique_ptr<AudioDevice> QuorProcessor::createAudioDevice(std::string name)
{
    return std::make_unique<AudioDevice>(std::move(name), &pool);
}

bool QuorProcessor::chainMatchesSelection() const
{
    return builtInput.has_value() && *builtInput == selectedInput() && builtOrder == order.load();
}

void QuorProcessor::rebuildGraph(std::unique_lock<std::mutex>& lock, bool startChain)
{
    // Without BLAS no chain can encode, so none is built and the outputs stay silent.
    if (rebuilding || !openBlas().isLoaded())
        return;
    rebuilding = true;
    // Cleared on every way out: a failed rebuild must not keep the next ones out.
    const juce::ScopeGuard cleared{[this] { rebuilding = false; }};

    bool wasActive = sink.active;
    try
    {
        {
            // The device stays open, unlinked, until the timer deletes it; it
            // pushes into nothing from here on.
            const auto held = holdExternalInput();
            if (wasActive)
                sink.stop(nullptr);
            if (device != nullptr)
                device->disconnectAll();
        }

        // Lets a waiting setter or host call in. It may start the graph again
        // meanwhile (a prepareToPlay), so the old chain is stopped once more
        // before it is deleted; its own rebuild request finds `rebuilding` set
        // and leaves the work to this one, which reads the selection only after
        // retaking the lock.
        lock.unlock();
        lock.lock();
        if (sink.active)
        {
            sink.stop(nullptr);
            wasActive = true;
        }

        deleteNode();
        stopTimer();

        const std::string chosenInput = selectedInput();
        const int selectedOrder = order.load();
        buildNode(chosenInput, selectedOrder);
        applyGainToNode();
        builtInput = chosenInput;
        builtOrder = selectedOrder;
        if (wasActive && startChain)
        {
            sink.start(nullptr);
            noteChainRunning();
        }
        graphChanged();
    }
    catch (...)
    {
        abandonChain(wasActive, std::current_exception());
    }
    // The editor is the message thread's: the plots of the new chain are made there, whichever
    // thread rebuilds. Until then the open plots find their old chain's tracker and core gone
    // (the references hold nothing once the node is deleted) and say so.
    postNotification(&QuorProcessor::graphRebuilt);
}

void QuorProcessor::noteBlockSeconds()
{
    const double seconds = sink.fs > 0.0 ? sink.n / sink.fs : 0.0;
    if (blockSeconds.exchange(seconds) != seconds)
        postNotification(&QuorProcessor::graphRebuilt);
}

std::string QuorProcessor::graphDescription()
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    // Every rebuild and every device link changes the graph under this lock. The audio thread
    // only tries it and plays one silent block if it comes meanwhile.
    std::lock_guard<std::mutex> lock(mutex);
    writeGraphviz(text, &sink);
    return text.str();
}

void QuorProcessor::deleteNode()
{
    PluginProc* old = nullptr;
    {
        std::lock_guard<std::mutex> nodeLock(nodeMutex);
        old = node;
        node = nullptr;
    }
    builtInput.reset();
    delete old;
}

void QuorProcessor::abandonChain(bool wasActive, std::exception_ptr error) noexcept
{
    // A chain that cannot be built or started (no memory, no thread, a failed
    // transform set-up): the input falls back to "none", whose outputs are
    // silent. Nothing here may throw again, or the host would see it.
    std::cerr << "Unable to build the input chain: " << describe(error) << "\n";
    try
    {
        // An open device pushes into nothing from here on; the timer deletes it.
        const auto held = holdExternalInput();
        if (device != nullptr)
            device->disconnectAll();
        if (sink.active)
            sink.stop(nullptr);
    }
    catch (...)
    {
        // Stopped as far as it would go; the node goes all the same.
    }
    try
    {
        deleteNode();
    }
    catch (...)
    {
        // Only the node lock can fail here: the node stays for the next rebuild.
    }
    stopTimer();
    try
    {
        // The selection stays: the next prepare or setter that can build its chain does.
        std::lock_guard<std::mutex> selectionLock(selectionMutex);
        inputDown = true;
    }
    catch (...)
    {
        // The lock failed: the input reads as selected, though its chain is gone.
    }
    builtInput.reset();
    builtOrder = order.load();
    try
    {
        // Only the sink is left: starting it allocates nothing and starts no thread.
        if (wasActive)
            sink.start(nullptr);
        graphChanged();
    }
    catch (...)
    {
        // The outputs are silent either way.
    }
    postNotification(&QuorProcessor::inputChanged);
}

void QuorProcessor::noteChainRunning()
{
    bool wasDown = false;
    {
        std::lock_guard<std::mutex> selectionLock(selectionMutex);
        wasDown = inputDown;
        inputDown = false;
    }
    if (wasDown)
        postNotification(&QuorProcessor::inputChanged);
}

template <typename EncodingNode, typename... Clock>
PluginProc* QuorProcessor::newEncodingNode(int selectedOrder, Clock&... deviceClock)
{
    // Maximum frequency 20 kHz, 4 ms blocks, 3 ms window padding, the array
    // core's 0.05 s smoothing and its two values, the array model, a metadata
    // period of 1 s at the 24-bit scale, the quantisation step estimated.
    return new EncodingNode(selectedOrder, &pool, 20000.0f, 0.004f, 0.003f, 0.05f, 0.1f, 1000.0f,
                            arrayModelId, 1.0f, 8388608.0f, true, deviceClock...);
}

PluginProc* QuorProcessor::installNode(PluginProc* created)
{
    std::lock_guard<std::mutex> nodeLock(nodeMutex);
    node = created;
    node->attachCapture(captureLink.lock());
    return created;
}

void QuorProcessor::attachCapture(const std::shared_ptr<CaptureRing<CaptureEntry>>& ring)
{
    std::lock_guard<std::mutex> lock(nodeMutex);
    captureLink = ring;
    if (node != nullptr)
        node->attachCapture(ring);
}

CaptureFormat QuorProcessor::captureFormat()
{
    std::lock_guard<std::mutex> lock(nodeMutex);
    return node != nullptr ? node->captureFormat() : CaptureFormat{};
}

void QuorProcessor::buildNode(const std::string& chosenInput, int selectedOrder)
{
    const bool deviceInput = isDeviceName(chosenInput);
    if (!deviceInput && chosenInput != dawInput)
        return;
    // Before anything is built: the stages size their buffers from the host's format.
    if (!supportsHostFormat(hostRate, hostBlockFrames))
        throw std::runtime_error(hostFormatRefusal(hostRate, hostBlockFrames));
    if (deviceInput)
    {
        buildDeviceNode(selectedOrder);
        return;
    }
    PluginProc* const created = selectedOrder == -1
                                    ? installNode(new PluginRawInputRaw())
                                    : installNode(newEncodingNode<PluginRawInputQuor2>(selectedOrder));
    connect(&sink, &created->out);
    connect(&source, &created->in);
}

void QuorProcessor::buildDeviceNode(int selectedOrder)
{
    startTimerHz(5);
    SteadyClock& deviceClock = *clock.load();
    PluginProc* created = nullptr;
    if (selectedOrder == -1)
        created = installNode(new HardwareInputRaw(deviceClock));
    else if (useAudioThread())
        created = installNode(newEncodingNode<HardwareInputQuor2>(selectedOrder, deviceClock));
    else
        created = installNode(newEncodingNode<HardwareInputQuorPre2>(selectedOrder, deviceClock));
    // The in port stays unlinked until the timer links a device to it.
    connect(&sink, &created->out);
}

void QuorProcessor::setDeviceFactory(DeviceFactory factory)
{
    std::lock_guard<std::mutex> lock(mutex);
    deviceFactory = std::move(factory);
}

void QuorProcessor::setClock(SteadyClock& steadyClock)
{
    std::lock_guard<std::mutex> lock(mutex);
    clock.store(&steadyClock);
}

bool QuorProcessor::hasDevice()
{
    std::lock_guard<std::mutex> lock(mutex);
    return device != nullptr;
}

std::unique_lock<std::recursive_mutex> QuorProcessor::holdExternalInput()
{
    return device != nullptr ? device->holdCallbacks() : std::unique_lock<std::recursive_mutex>();
}

std::unique_ptr<AudioDevice> QuorProcessor::detachDevice()
{
    if (device != nullptr)
    {
        const auto held = device->holdCallbacks();
        device->disconnectAll();
    }
    return std::move(device);
}

void QuorProcessor::timerCallback()
{
    // The timer is the message loop's: nothing may leave it, or the host ends.
    try
    {
        runDeviceTimerTick();
    }
    catch (...)
    {
        std::cerr << "Device timer: " << describe(std::current_exception()) << "\n";
    }
}

bool QuorProcessor::hostIsActive() const
{
    const double rate = getSampleRate();
    const int64_t last = lastProcessBlockTime.load();
    return last != 0 && rate > 0.0 &&
           static_cast<double>(clock.load()->now() - last) * 1e-9 < 8.0 * getBlockSize() / rate;
}

bool QuorProcessor::deviceTimerHasNothingToDo()
{
    // The device, if any, was linked by this thread, which alone replaces it; a rebuild that
    // unlinks it on another thread changes the process's links, so an unchanged count means it
    // is still in its chain.
    const bool active = hostIsActive();
    if (device == nullptr)
        return !active;
    return active && linkGeneration() == deviceLinkGeneration && !device->hasStalled();
}

void QuorProcessor::runDeviceTimerTick()
{
    // The routine checks of a running device (or of a host that does not play) take no lock:
    // the audio thread, which only tries the lock, never loses a block to them.
    if (deviceTimerHasNothingToDo())
        return;
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;

    // A rebuild unlinked it: closing waits for the interface, so not under the lock.
    if (device != nullptr && device->links.empty())
    {
        std::unique_ptr<AudioDevice> orphan = std::move(device);
        lock.unlock();
        orphan.reset();
        lock.lock();
    }
    if (!sink.active || !isHardwareInput())
        return;

    const bool hostActive = hostIsActive();
    if (device != nullptr)
    {
        if (!hostActive)
            detachDevice().reset();
        else if (device->hasStalled())
        {
            const std::string failure = device->describeStall();
            // Closed before the fallback, so a stalled interface is not left open.
            std::unique_ptr<AudioDevice> stalled = detachDevice();
            lock.unlock();
            stalled.reset();
            std::cerr << "Array device " << getInput() << " stalled: " << failure << "\n";
            setInput(noInput);
        }
        else
            deviceLinkGeneration = linkGeneration();
        return;
    }
    if (!hostActive || node == nullptr)
        return;

    if (BufferTracker* tracker = node->getBufferTracker())
        tracker->resetStatistics();
    const std::string name = getInput();
    PluginProc* const target = node;
    const DeviceFactory create = deviceFactory;
    lock.unlock();
    // The device being made and linked, until `device` holds it.
    std::unique_ptr<AudioDevice> created;
    AudioDevice* opening = nullptr;
    bool chainStopped = false; // by this tick, to link the device
    const char* failure = "Unable to create device ";
    try
    {
        created = create(name);
        failure = "Unable to start ";
        lock.lock();
        // A rebuild may have come in meanwhile: the device is only linked to the
        // chain it was made for.
        if (node != target || getInput() != name || !sink.active || device != nullptr)
        {
            lock.unlock();
            return;
        }
        {
            // The device may run at another rate than the host: the chain is
            // restarted around the link so that every stage is sized for the
            // formats the device brings.
            const auto held = created->holdCallbacks();
            sink.stop(nullptr);
            chainStopped = true;
            connect(&target->in, created.get());
            sink.start(nullptr);
            chainStopped = false;
        }
        device = std::move(created);
        opening = device.get();
        deviceLinkGeneration = linkGeneration();
        const uint64_t preparesBefore = prepareCount.load();
        graphChanged();
        lock.unlock();
        reportLatency();

        const bool opened = opening->open();
        // Whether it runs in its chain is settled under the device's gate alone, which every
        // change of its links and format holds: the processor's lock stays free meanwhile, so
        // that a host block that comes now reaches the chain instead of playing silence.
        bool running = false;
        uint64_t linkedAt = 0;
        {
            const auto held = opening->holdCallbacks();
            running = opened && !opening->links.empty() && opening->runsAtItsFormat();
            linkedAt = linkGeneration();
        }
        if (running)
        {
            deviceLinkGeneration = linkedAt;
            reportMissingChannels(name, opening->interfaceChannels());
            return;
        }
        lock.lock();
        // The host prepared the chain again (or a rebuild took the device out of it) while the
        // interface opened: no fault of the device. It goes, and the next tick opens a device
        // for the chain as it is now.
        if (prepareCount.load() != preparesBefore || opening->links.empty())
        {
            std::unique_ptr<AudioDevice> interrupted = detachDevice();
            lock.unlock();
            interrupted.reset();
            return;
        }
        lock.unlock();
        throw "Unable to start " + name;
    }
    catch (...)
    {
        const std::exception_ptr error = std::current_exception();
        // What this tick made goes: unlinked under the lock, closed without it.
        if (!lock.owns_lock())
            lock.lock();
        std::unique_ptr<AudioDevice> failed = std::move(created);
        if (failed == nullptr && opening != nullptr && device.get() == opening)
            failed = std::move(device);
        if (failed != nullptr)
        {
            const auto held = failed->holdCallbacks();
            failed->disconnectAll();
        }
        if (chainStopped)
        {
            // Running again, without the device, so that the fallback below rebuilds it. A
            // chain that fails to start still counts as running and goes with that rebuild.
            try
            {
                sink.start(nullptr);
            }
            catch (...)
            {
            }
        }
        lock.unlock();
        failed.reset();
        reportDeviceFailure(error, failure, name);
        setInput(noInput);
    }
}

void QuorProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    {
        // One hold of the lock from the rebuild to the start (the rebuild lets go
        // of it once, before it reads the selection): a setter that comes in
        // after the rebuild finds the chain started and rebuilds it itself.
        // Also rebuilds when the selection changed while the processor was
        // stopped, since setters only store their value then. The rebuild leaves
        // the new chain stopped, so that it starts once, at the new format.
        std::unique_lock<std::mutex> lock(mutex);
        hostRate = sampleRate;
        hostBlockFrames = maximumExpectedSamplesPerBlock;
        if (!supportsHostFormat(sampleRate, maximumExpectedSamplesPerBlock))
        {
            // No chain is built at this format (the rebuild abandons it, with the message).
            // The ports keep their last format, which their buffers are sized for; with no
            // chain between them the outputs are silent, and a setter's rebuild is refused
            // in the same way.
            rebuildGraph(lock, false);
            try
            {
                if (!sink.active)
                    sink.start(nullptr);
            }
            catch (...)
            {
                // Silent either way.
            }
        }
        else
        {
            if (node == nullptr || sampleRate != sink.fs ||
                maximumExpectedSamplesPerBlock != sink.n || !chainMatchesSelection())
                rebuildGraph(lock, false);
            try
            {
                prepareGraph(sampleRate, maximumExpectedSamplesPerBlock);
                // Unless the rebuild abandoned the selection's chain: then only the ports run.
                if (builtInput.has_value())
                    noteChainRunning();
            }
            catch (...)
            {
                // A chain that cannot start at the host's format (a transform size pffft
                // cannot set up, no memory, no thread).
                abandonChain(true, std::current_exception());
            }
        }
        if (node != nullptr)
            if (BufferTracker* tracker = node->getBufferTracker())
                tracker->reset();
        noteBlockSeconds();
        lastPrepareTime.store(clock.load()->now());
        prepareCount.fetch_add(1);
    }
    reportLatency();
}

void QuorProcessor::releaseResources()
{
    lastProcessBlockTime.store(0);
    Filter_AudioProcessor::releaseResources();
}

void QuorProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    pool.logBegin();
    lastProcessBlockTime.store(clock.load()->now());
    Filter_AudioProcessor::processBlock(buffer, midi);
    pool.logEnd();
}

void QuorProcessor::beforeBlock()
{
    // The wrapper may change the mode with any block, so it is handed on with each.
    if (node != nullptr)
        node->setNonRealtime(isNonRealtime());
}

void QuorProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    juce::MemoryOutputStream stream(destData, true);
    stream.writeInt(stateVersion);
    stream.writeInt(order.load());
    stream.writeFloat(gain.load());
    // The selected name's own bytes (also while its chain cannot be built at the host's
    // format) and a 0 byte: a valid name (setInput stores no other) comes back exactly as it
    // was.
    const std::string name = selectedInput();
    stream.write(name.data(), name.size());
    stream.writeByte(0);
}

std::optional<QuorProcessor::State> QuorProcessor::decodeState(const void* data, size_t size,
                                                               std::string* refusal)
{
    auto refuse = [&](const std::string& why) -> std::optional<State>
    {
        if (refusal != nullptr)
            *refusal = why;
        return std::nullopt;
    };
    constexpr size_t fixedBytes = 12;
    if (data == nullptr || size <= fixedBytes)
        return refuse("it holds " + std::to_string(data == nullptr ? 0 : size) +
                      " bytes, too few for a tag, an order, a gain and a name");
    const auto* bytes = static_cast<const char*>(data);
    const uint32_t tag = juce::ByteOrder::littleEndianInt(bytes);
    if (static_cast<int32_t>(tag) != stateVersion)
        return refuse("its tag is " + formatted("0x%08x", tag) + ", not " +
                      formatted("0x%08x", static_cast<uint32_t>(stateVersion)));

    State state;
    state.order = static_cast<int32_t>(juce::ByteOrder::littleEndianInt(bytes + 4));
    const uint32_t gainBits = juce::ByteOrder::littleEndianInt(bytes + 8);
    std::memcpy(&state.gain, &gainBits, sizeof state.gain);
    if (!isValidOrder(state.order))
        return refuse("its order " + std::to_string(state.order) + " is none of -1 and 1 to 5");
    if (!std::isfinite(state.gain) || state.gain < 0.0f)
        return refuse("its gain " + formatted("%g", static_cast<double>(state.gain)) +
                      " is no finite number of at least 0");

    const char* name = bytes + fixedBytes;
    const size_t nameSpace = size - fixedBytes;
    const void* terminator = std::memchr(name, 0, nameSpace);
    if (terminator == nullptr)
        return refuse("its input name has no terminating 0 byte");
    const auto nameBytes = static_cast<size_t>(static_cast<const char*>(terminator) - name);
    // A name that is not well-formed UTF-8 is refused as setInput refuses it; the order and
    // gain beside it are valid and stay.
    if (isValidName(std::string_view(name, nameBytes)))
        state.input.assign(name, nameBytes);
    else
        state.input = noInput;
    return state;
}

void QuorProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    std::string refusal;
    const std::optional<State> state =
        sizeInBytes < 0 ? std::nullopt
                        : decodeState(data, static_cast<size_t>(sizeInBytes), &refusal);
    if (!state)
    {
        if (sizeInBytes < 0)
            refusal = "its size " + std::to_string(sizeInBytes) + " is negative";
        // The selection stays as it was; the host is not told, so the log is.
        std::cerr << "Plug-in state refused: " << refusal << "\n";
        return;
    }
    setOrder(state->order);
    if (storeGain(state->gain))
    {
        applyGainToNode();
        postNotification(&QuorProcessor::gainChanged);
    }
    setInput(state->input);
}

bool QuorProcessor::isBusesLayoutSupported(const BusesLayout& layout) const
{
    int ins = 0;
    for (const juce::AudioChannelSet& bus : layout.inputBuses)
        ins += bus.size();
    int outs = 0;
    for (const juce::AudioChannelSet& bus : layout.outputBuses)
        outs += bus.size();
    // Below 4 channels not even a first-order signal fits (nor the 84 capsules).
    return ins == outs && ins >= 4;
}

void QuorProcessor::numChannelsChanged()
{
    if (selectedInput() == dawInput && getTotalNumInputChannels() < capsuleCount())
        setInput(noInput);
}

MissingLibraryAlert setMissingLibraryAlert(MissingLibraryAlert alert)
{
    return missingLibraryAlert.exchange(alert);
}

juce::AudioProcessor* createQuorProcessor(bool blasLoaded)
{
    auto* processor = new QuorProcessor();
    if (blasLoaded)
    {
        // The pool supplies the parallelism; BLAS calls run on its threads.
        blasSetNumThreads(1);
    }
    else
    {
        // A host creates plug-ins also to scan them, on any thread and maybe without a display
        // fit for a window: the alert waits for the plug-in's editor, which shows that windows
        // can open.
        processor->alertWithEditor = true;
    }
    return processor;
}

void reportMissingLibrary(const OpenBlasLibrary& blas)
{
    std::cerr << missingLibraryTitle << ": " << blas.failure() << "\n";
}

juce::AudioProcessorEditor* QuorProcessor::createEditor()
{
    auto* editor = new EditorComponent(*this);
    if (alertWithEditor)
    {
        alertWithEditor = false;
        // After the host has put the editor on screen.
        juce::MessageManager::callAsync(
            []
            {
                MissingLibraryAlert alert = missingLibraryAlert.load();
                (alert != nullptr ? alert : showAlertWindow)(missingLibraryTitle,
                                                             missingLibraryMessage);
            });
    }
    return editor;
}

// The editor is told after the value has changed; it only updates its controls.
void QuorProcessor::inputChanged()
{
    if (auto* editor = dynamic_cast<EditorComponent*>(getActiveEditor()))
        editor->inputChanged();
}

void QuorProcessor::orderChanged()
{
    if (auto* editor = dynamic_cast<EditorComponent*>(getActiveEditor()))
        editor->orderChanged();
}

void QuorProcessor::gainChanged()
{
    if (auto* editor = dynamic_cast<EditorComponent*>(getActiveEditor()))
        editor->gainChanged();
}

void QuorProcessor::graphRebuilt()
{
    if (auto* editor = dynamic_cast<EditorComponent*>(getActiveEditor()))
        editor->refreshPlots();
}

} // namespace korvat

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    const korvat::OpenBlasLibrary& blas = korvat::openBlas();
    if (!blas.isLoaded())
    {
        // A host creates the plug-in several times (to scan it, for its controller, to use it):
        // the library is loaded once per process, and so its failure is told once.
        [[maybe_unused]] static const bool reported = [&]
        {
            korvat::reportMissingLibrary(blas);
            return true;
        }();
    }
    return korvat::createQuorProcessor(blas.isLoaded());
}
