/*
 * Opens an audio interface through JUCE and, in its input callback, regroups frames into fixed
 * blocks of frame-interleaved samples, whatever length each callback brings, stamping each block
 * with an estimated arrival time before passing it to process. Control threads (start, stop,
 * format reads, destruction) take the gate through holdCallbacks, which callbacks only try to
 * lock, so a callback never waits and drops its audio instead. deviceMutex serializes scans,
 * creation, open, start, stop and close. The channel count is forced to arrayChannels and the rate
 * to the nearest usable one offered. Stall checks compare the time since the last callback, and
 * since start, with multiples of the opened block length.
 */
#include "plugin/AudioDevice.h"

#include <algorithm>
#include <cmath>
#include <regex>

#include "engine/graph/StreamLimits.h"

namespace korvat
{

// Held around every scan, creation, open, start, stop and close of a device.
std::mutex deviceMutex;

namespace
{

// Blocks of 4 ms unless a peer asks for another length.
constexpr double defaultBlockSeconds = 0.004;
// The array's channel count (capsules), whatever the interface offers.
constexpr int arrayChannels = 84;

} // namespace

// Only the scan is under deviceMutex; the input names are read afterwards.
std::vector<std::string> listInputDevices(juce::AudioIODeviceType& type)
{
    {
        const std::lock_guard<std::mutex> lock(deviceMutex);
        type.scanForDevices();
    }
    std::vector<std::string> names;
    for (const juce::String& name : type.getDeviceNames(true))
        names.push_back(name.toStdString());
    return names;
}

// regex_search matches anywhere in the name, so a longer hex run also passes: "velkaron 1234567"
// contains six hex digits after the space.
bool isArrayDeviceName(const std::string& name)
{
    // Built once and never changed, so any thread may search with it.
    static const std::regex pattern("velkaron ([0-9a-fA-F]{6,6})", std::regex::ECMAScript);
    return std::regex_search(name, pattern);
}

std::vector<std::string> findArrayDevices(juce::AudioIODeviceType& type)
{
    std::vector<std::string> found;
    for (std::string& name : listInputDevices(type))
        if (isArrayDeviceName(name))
            found.push_back(std::move(name));
    return found;
}

// The first of equally near rates wins because the comparison is strict: for {44100, 48000} and
// 46050 both are 1950 away, so 44100 is returned.
double nearestSampleRate(const std::vector<double>& rates, double wanted, double fallback)
{
    if (rates.empty())
        return fallback;
    double best = rates.front();
    for (const double rate : rates)
        if (std::abs(rate - wanted) < std::abs(best - wanted))
            best = rate;
    return best;
}

// ---------------------------------------------------------------------------
// AudioDevice

AudioDevice::AudioDevice(std::string name, ParPool* eventPool, juce::AudioIODeviceType& type,
                         SteadyClock& steadyClock)
    : pool(eventPool), clock(steadyClock)
{
    {
        // The scan rebuilds the type's device lists: never at the same time as another scan.
        const std::lock_guard<std::mutex> lock(deviceMutex);
        type.scanForDevices();
        // The name is given as the input device and no output device is asked for.
        ioDevice.reset(type.createDevice({}, juce::String::fromUTF8(name.c_str())));
    }
    if (ioDevice == nullptr)
        throw std::string("Unable to create device ") + name;
    // The interface's own input count is offered through nchChanged, which stores arrayChannels in
    // its place.
    const int channels = ioDevice->getInputChannelNames().size();
    if (channels != nch)
    {
        nch = channels;
        nchChanged(nullptr);
    }
}

AudioDevice::~AudioDevice()
{
    close();
    ioDevice.reset();
    // Waits for a callback that still holds the gate, so that no callback writes into the buffer
    // while it is freed.
    const auto held = holdCallbacks();
    buffer.clear();
    buffer.shrink_to_fit();
    disconnectAll();
}

// Returns true only if every peer accepted and the count asked was already arrayChannels: asking
// for 64 stores 84, forwards 84 and returns false.
bool AudioDevice::nchChanged(AudioNodeBase* from)
{
    const int asked = nch;
    // Stored through setNch: a count other than 84 makes it run this handler again with the
    // device as sender, which hands 84 to every peer, the one that asked included.
    setNch(arrayChannels, this);
    const bool passed = forwardUntilRefused(
        from, [&](AudioNodeBase* peer) { return peer->setNch(arrayChannels, this); });
    return passed && asked == arrayChannels;
}

// Example: offered {44100, 48000, 96000}, asked 50000: 48000 is stored and forwarded and the
// result is false because it is not exact.
bool AudioDevice::fsChanged(AudioNodeBase* from)
{
    const double asked = fs;
    // Rates a driver might report that no stream can run at are not offered, nor rates above
    // those any chain is built for (its buffers would take gigabytes).
    std::vector<double> usable;
    for (const double rate : getAvailableSampleRates())
        if (rate > 0.0 && rate <= maxSampleRate)
            usable.push_back(rate);
    double rate = nearestSampleRate(usable, asked, 0.0);
    bool exact = rate == asked;
    if (rate == 0.0)
    {
        // No usable rate: keep the one asked for (open will then fail) rather than run at 0.
        rate = asked;
        exact = false;
    }
    setFs(rate, this);
    // A block length is set only if none was: at 48000 Hz, 0.004 s gives 192 frames.
    if (n == 0 && fs > 0.0)
        setN(static_cast<int>(fs * defaultBlockSeconds), nullptr);
    const double settled = fs;
    const bool passed =
        forwardUntilRefused(from, [&](AudioNodeBase* peer) { return peer->setFs(settled, this); });
    return passed && exact;
}

// Nothing to do: the interface's callbacks, not ticks, drive this node.
void AudioDevice::tick(double, AudioNodeBase*)
{
}

void AudioDevice::start(AudioNodeBase* from)
{
    // The callback reads these block fields without a lock, so they change only while the gate is
    // held.
    const auto held = holdCallbacks();
    // With a nonzero fftSize, blockFrames is 0 and the callback's checks let no block through.
    blockFrames = fftSize == 0 ? n : 0;
    blockChannels = nch;
    blockRate = fs;
    // A partly filled block from an earlier run is discarded, and stamps may start low again.
    filled = 0;
    lastStamp = 0;
    AudioSource::start(from);
}

void AudioDevice::stop(AudioNodeBase* from)
{
    const auto held = holdCallbacks();
    AudioSource::stop(from);
}

std::unique_lock<std::recursive_mutex> AudioDevice::holdCallbacks()
{
    // Announced before the wait: a mutex that callbacks take back to back would otherwise keep
    // a waiter out for as long as the interface has a backlog to deliver.
    gateRequests.fetch_add(1, std::memory_order_seq_cst);
    // The guard runs after the returned lock has been taken, so the request lasts until the gate
    // is held. The mutex is recursive, so a holder may call currentFormat or holdCallbacks again.
    const juce::ScopeGuard announced{[this]
                                     { gateRequests.fetch_sub(1, std::memory_order_seq_cst); }};
    return std::unique_lock<std::recursive_mutex>(gate);
}

void AudioDevice::audioDeviceIOCallbackWithContext(const float* const* inputs,
                                                   int numInputChannels, float* const*, int,
                                                   int numSamples,
                                                   const juce::AudioIODeviceCallbackContext&)
{
    const juce::ScopedNoDenormals noDenormals;
    if (pool != nullptr)
    {
        ParPool::threadIndex = pool->threadCount();
        pool->logBegin();
    }
    // Read once per callback; every block it completes is stamped relative to this time.
    const int64_t now = clock.now();
    lastCallbackTime.store(now, std::memory_order_release);
    // Shortest and longest callback lengths since the last open, reported by describeStall.
    if (numSamples < shortestCallback.load(std::memory_order_relaxed))
        shortestCallback.store(numSamples, std::memory_order_relaxed);
    if (numSamples > longestCallback.load(std::memory_order_relaxed))
        longestCallback.store(numSamples, std::memory_order_relaxed);

    std::unique_lock<std::recursive_mutex> lock(gate, std::defer_lock);
    // Audio is dropped, never waited for, when a hold is pending, the gate is busy, the node is
    // inactive, or the buffer does not match the block format set at start.
    if (!holdRequested() && lock.try_lock() && active && blockFrames > 0 && blockChannels > 0 &&
        blockRate > 0.0 &&
        buffer.size() == static_cast<size_t>(blockFrames) * static_cast<size_t>(blockChannels))
    {
        // Interface channels beyond blockChannels are ignored.
        const int channels = std::min(numInputChannels, blockChannels);
        const double nanosecondsPerFrame = 1e9 / blockRate;
        int offset = 0;
        while (offset < numSamples)
        {
            // Limited by what is left of both the callback and the block: with 192-frame blocks,
            // filled 100 and 256 samples, 92 frames complete a block, then 164 start the next.
            const int take = std::min(numSamples - offset, blockFrames - filled);
            float* target = buffer.data() + static_cast<size_t>(filled) * blockChannels;
            for (int i = 0; i < channels; ++i)
            {
                const float* source = inputs[i];
                float* column = target + i;
                // A channel the interface leaves null is written as silence.
                if (source == nullptr)
                {
                    for (int j = 0; j < take; ++j)
                        column[static_cast<size_t>(j) * blockChannels] = 0.0f;
                    continue;
                }
                source += offset;
                int j = 0;
                // Unrolled by four: the destination stride is blockChannels floats, the source is
                // contiguous.
                for (; j + 4 <= take; j += 4)
                {
                    column[static_cast<size_t>(j) * blockChannels] = source[j];
                    column[static_cast<size_t>(j + 1) * blockChannels] = source[j + 1];
                    column[static_cast<size_t>(j + 2) * blockChannels] = source[j + 2];
                    column[static_cast<size_t>(j + 3) * blockChannels] = source[j + 3];
                }
                for (; j < take; ++j)
                    column[static_cast<size_t>(j) * blockChannels] = source[j];
            }
            filled += take;
            offset += take;
            if (filled == blockFrames)
            {
                if (holdRequested())
                {
                    // A control thread waits for the gate: this block and the rest of the
                    // callback are dropped, as when the gate is held.
                    filled = 0;
                    break;
                }
                // The block's last frame arrived with the callback's frame `offset - 1`; the
                // callback itself comes when its last frame has arrived. Callbacks that an
                // interface delivers late, in a burst, would give earlier estimates than the
                // blocks before them: stamps never go back.
                const int64_t arrived = std::max(
                    lastStamp, now - static_cast<int64_t>(std::llround((numSamples - offset) *
                                                                       nanosecondsPerFrame)));
                lastStamp = arrived;
                // The stamp goes out before the block it describes.
                timestamp(arrived, this);
                process(Block{blockFrames, blockChannels, buffer.data()}, nullptr);
                filled = 0;
            }
        }
    }

    // Ends the log entry begun at the top of the callback, whether or not anything was passed on.
    if (pool != nullptr)
        pool->logEnd();
}

void AudioDevice::audioDeviceAboutToStart(juce::AudioIODevice*)
{
    // Cleared and set by the interface; hasStalled, isRunning and describeStall read it.
    stopped.store(false, std::memory_order_release);
}

void AudioDevice::audioDeviceStopped()
{
    stopped.store(true, std::memory_order_release);
}

void AudioDevice::audioDeviceError(const juce::String&)
{
}

AudioDevice::Format AudioDevice::currentFormat()
{
    // Whoever changes the format holds the gate (the processor does, around
    // every change of the chain the device feeds).
    const auto held = holdCallbacks();
    return {fs, n, nch};
}

bool AudioDevice::open()
{
    if (ioDevice == nullptr)
        return false;
    const Format format = currentFormat();
    if (!(format.rate > 0.0) || format.frames <= 0)
        return false;
    juce::BigInteger inputChannels;
    if (format.channels > 0)
        inputChannels.setRange(0, format.channels, true);
    juce::String error;
    {
        const std::lock_guard<std::mutex> lock(deviceMutex);
        // Input channels 0 to channels-1, no outputs, the format's rate and block length.
        error = ioDevice->open(inputChannels, {}, format.rate, format.frames);
    }
    // Either an error from open or one the device records counts as a failure.
    if (error.isNotEmpty() || ioDevice->getLastError().isNotEmpty())
        return false;
    opened = format;
    shortestCallback.store(noCallbackYet, std::memory_order_relaxed);
    longestCallback.store(0, std::memory_order_relaxed);
    {
        const std::lock_guard<std::mutex> lock(deviceMutex);
        ioDevice->start(this);
    }
    // Read after the interface started, so the allowance for a first callback counts from here.
    startTime.store(clock.now(), std::memory_order_release);
    // A format that changed meanwhile is not the one the interface runs at.
    if (currentFormat() != format)
    {
        close();
        return false;
    }
    return ioDevice->isPlaying();
}

void AudioDevice::close()
{
    if (ioDevice == nullptr)
        return;
    // Stop comes before close, each under deviceMutex and each only if needed, so close may be
    // called repeatedly.
    if (ioDevice->isPlaying())
    {
        const std::lock_guard<std::mutex> lock(deviceMutex);
        ioDevice->stop();
    }
    if (ioDevice->isOpen())
    {
        const std::lock_guard<std::mutex> lock(deviceMutex);
        ioDevice->close();
    }
}

bool AudioDevice::hasStalled()
{
    // A missing, stopped or not-playing interface counts as stalled at once.
    if (ioDevice == nullptr || !ioDevice->isPlaying() || stopped.load(std::memory_order_acquire))
        return true;
    const double blockSeconds = openedBlockSeconds();
    const int64_t now = clock.now();
    const int64_t last = lastCallbackTime.load(std::memory_order_acquire);
    // A callback within pauseBlocks block lengths means the device runs; otherwise it is stalled
    // only once firstCallbackBlocks block lengths have passed since the start.
    if (last != 0 && static_cast<double>(now - last) * 1e-9 < pauseBlocks * blockSeconds)
        return false;
    return static_cast<double>(now - startTime.load(std::memory_order_acquire)) * 1e-9 >
           firstCallbackBlocks * blockSeconds;
}

double AudioDevice::openedBlockSeconds() const
{
    // Example: 192 frames at 48000 Hz give 0.004 s; 0 before any successful open.
    return opened.rate > 0.0 ? opened.frames / opened.rate : 0.0;
}

bool AudioDevice::runsAtItsFormat()
{
    // False once the format has changed since the interface was opened.
    return ioDevice != nullptr && ioDevice->isOpen() && currentFormat() == opened;
}

int AudioDevice::interfaceChannels()
{
    if (ioDevice == nullptr || !ioDevice->isOpen())
        return 0;
    // Counts the active input channels, which may differ from the channel count stored on the
    // node.
    return ioDevice->getActiveInputChannels().countNumberOfSetBits();
}

std::string AudioDevice::describeStall()
{
    std::string what;
    if (ioDevice == nullptr)
        what = "the interface is gone";
    else if (!ioDevice->isPlaying() || stopped.load(std::memory_order_acquire))
        what = "the interface stopped";
    else
    {
        const double blockSeconds = openedBlockSeconds();
        const auto milliseconds = [](double seconds)
        { return std::to_string(std::llround(seconds * 1e3)) + " ms"; };
        const int64_t now = clock.now();
        const int64_t last = lastCallbackTime.load(std::memory_order_acquire);
        // A last callback older than the start belongs to an earlier run: this one has brought
        // nothing yet.
        if (last == 0 || last < startTime.load(std::memory_order_acquire))
            what = "no audio in the " +
                   milliseconds(static_cast<double>(now - startTime.load()) * 1e-9) +
                   " since it started (" + milliseconds(firstCallbackBlocks * blockSeconds) +
                   " allowed)";
        else
            what = "no audio for " + milliseconds(static_cast<double>(now - last) * 1e-9) +
                   " (" + milliseconds(pauseBlocks * blockSeconds) + " allowed)";
    }
    const int shortest = shortestCallback.load(std::memory_order_relaxed);
    const int longest = longestCallback.load(std::memory_order_relaxed);
    // Example: callbacks of 128 to 256 frames with 192 asked for add "128 to 256 frames where 192
    // were asked for".
    if (shortest != noCallbackYet && (shortest != opened.frames || longest != opened.frames))
    {
        const std::string lengths =
            shortest == longest ? std::to_string(shortest)
                                : std::to_string(shortest) + " to " + std::to_string(longest);
        what += "; its callbacks brought " + lengths + " frames where " +
                std::to_string(opened.frames) + " were asked for";
    }
    return what;
}

bool AudioDevice::isRunning()
{
    return ioDevice != nullptr && ioDevice->isPlaying() &&
           !stopped.load(std::memory_order_acquire);
}

double AudioDevice::secondsSinceLastCallback() const
{
    const int64_t last = lastCallbackTime.load(std::memory_order_acquire);
    // -1 until the first callback of the device's life.
    if (last == 0)
        return -1.0;
    return static_cast<double>(clock.now() - last) * 1e-9;
}

double AudioDevice::uptime()
{
    // -1 while the interface does not run.
    if (!isRunning())
        return -1.0;
    return static_cast<double>(clock.now() - startTime.load(std::memory_order_acquire)) * 1e-9;
}

std::vector<double> AudioDevice::getAvailableSampleRates()
{
    std::vector<double> rates;
    // Empty when there is no device, so fsChanged then keeps the rate asked for.
    if (ioDevice != nullptr)
        for (const double rate : ioDevice->getAvailableSampleRates())
            rates.push_back(rate);
    return rates;
}

} // namespace korvat
