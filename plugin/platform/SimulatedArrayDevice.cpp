/*
 * Builds a simulated multichannel input interface from settings, then plays it on its own thread.
 * Each setting is parsed and range-checked. Anything refused is reported on the standard error
 * stream and leaves the config default in place. The device type lists and creates devices from
 * that config. Each device owns a stream, which holds the rates, buffers and timing arithmetic,
 * and a thread that hands rendered blocks to the JUCE callback when each block falls due on a
 * steady clock. open must precede start, and stop joins the thread before the callback is
 * released. The thread also simulates overruns and a stall fault.
 */
#include "plugin/platform/SimulatedArrayDevice.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <limits>
#include <optional>
#include <string_view>

#include "engine/graph/StreamLimits.h"
#include "engine/platform/Settings.h"
#include "engine/platform/ThreadPlatform.h"

namespace korvat
{

namespace
{

// Hz: the lowest rate converters offer.
constexpr double minSimulatedRate = 8000.0;
// Upper bound for simchannels; open allocates one buffer per channel up to this count.
constexpr int maxSimulatedChannels = 1024;
// A day of audio: a stall any later is no stall for any session.
constexpr double maxStallAfterSeconds = 86400.0;

// Strips only spaces and tabs, so other whitespace such as newlines stays; the result views s,
// which must outlive it.
std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Always yields at least one part: an empty text gives one empty part, and "a,,b," gives a, empty,
// b, empty.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    size_t begin = 0;
    while (begin <= text.size())
    {
        // find returns npos when no separator is left; min clamps it so the last part runs to the
        // text's end.
        const size_t end = std::min(text.find(separator, begin), text.size());
        parts.push_back(trimmed(text.substr(begin, end - begin)));
        // Steps past the separator; after the last part, begin exceeds the size and the loop ends.
        begin = end + 1;
    }
    return parts;
}

// The whole text as a finite number; nothing for anything else.
std::optional<double> parseNumber(std::string_view text)
{
    text = trimmed(text);
    // from_chars does not accept a leading '+', so it is removed here; a '-' is parsed by
    // from_chars itself.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rejects empty text, a parse error including out-of-range values, trailing characters as in
    // "12x", and the infinities or NaN that from_chars reads from "inf" or "nan".
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value))
        return std::nullopt;
    return value;
}

// A value the settings hold but the simulated interface cannot honour: named on the standard
// error stream as the file writes it ("\"1e308\"", dword:00000100), with what it must be, and
// the default stays.
void refuse(const char* name, std::string_view written, std::string_view wanted)
{
    std::cerr << "Simulated array: \"" << name << "\"=" << written << " ignored: " << wanted
              << "\n";
}

// Quotes the text so that a refused string reads differently from a value written as another type.
void refuseText(const char* name, std::string_view text, std::string_view wanted)
{
    refuse(name, "\"" + std::string(text) + "\"", wanted);
}

// The setting's text; empty when it is absent or empty, and also when it is of another type than
// a string, which is then named.
std::string readText(const char* name, std::string_view wanted)
{
    std::string text = readSettingString(name);
    // Blank text counts as absent, and only then is the stored type examined; a wrongly typed
    // value therefore surfaces here as empty text.
    if (trimmed(text).empty())
    {
        const SettingAsWritten written = readSettingAsWritten(name);
        // A non-empty result from writtenAsInstead is appended to the wanted text of the message.
        if (const std::string instead = writtenAsInstead(SettingType::string, written.type);
            !instead.empty())
            refuse(name, written.text, std::string(wanted) + instead);
    }
    // The text is returned untrimmed; callers trim it themselves.
    return text;
}

// The setting as a number that accept takes; nothing when it is absent, of another type or
// refused.
template <typename Accept>
std::optional<double> readNumber(const char* name, Accept accept, const char* wanted)
{
    const std::string text = readText(name, wanted);
    // Blank, absent or wrongly typed settings return nothing without a second report, since
    // readText already named a wrong type.
    if (trimmed(text).empty())
        return std::nullopt;
    const std::optional<double> value = parseNumber(text);
    if (value && accept(*value))
        return value;
    // Reached both when parsing fails and when accept refuses, so the message quotes the text as
    // written.
    refuseText(name, text, wanted);
    return std::nullopt;
}

// A list of numbers separated by ',' that accept takes each; nothing when the setting is absent
// or any entry is refused (the whole list then).
template <typename Accept>
std::optional<std::vector<double>> readList(const char* name, Accept accept, const char* wanted)
{
    const std::string text = readText(name, wanted);
    if (trimmed(text).empty())
        return std::nullopt;
    std::vector<double> values;
    // Each part is parsed on its own, so an empty entry as in "44100,,48000" fails parseNumber and
    // refuses the whole list.
    for (std::string_view part : split(text, ','))
    {
        const std::optional<double> value = parseNumber(part);
        if (!value || !accept(*value))
        {
            refuseText(name, text, wanted);
            return std::nullopt;
        }
        values.push_back(*value);
    }
    return values;
}

// Frames per buffer or callback: whole numbers from 1 to what a host block may hold.
std::optional<std::vector<int>> readFrameList(const char* name)
{
    // Whole numbers are checked by comparing with floor: 256.0 passes, while 256.5 and 0 fail.
    const auto accept = [](double v)
    { return v >= 1.0 && v <= maxHostBlockFrames && v == std::floor(v); };
    const std::optional<std::vector<double>> values =
        readList(name, accept, "whole numbers of frames from 1 to 8192, separated by ','");
    if (!values)
        return std::nullopt;
    // The conversion to int is exact because each value was checked to be whole and within range.
    return std::vector<int>(values->begin(), values->end());
}

// Writes target only when the setting parses and lies within [low, high] inclusive; otherwise
// target keeps its prior value.
template <typename Target>
void readInto(Target& target, const char* name, double low, double high, const char* wanted)
{
    if (const auto value = readNumber(
            name, [&](double v) { return v >= low && v <= high; }, wanted))
        target = static_cast<Target>(*value);
}

} // namespace

// Starts from the config's defaults and overrides each field only when its setting is present and
// accepted.
SimulatedArrayConfig readSimulatedArrayConfig()
{
    SimulatedArrayConfig config;
    const std::string names =
        readText("simdevices", "device names separated by ';'");
    // A non-empty simdevices replaces the whole default list, and empty entries as in "A;;B" are
    // dropped, so ";;" leaves no device names at all.
    if (!trimmed(names).empty())
    {
        config.deviceNames.clear();
        for (std::string_view name : split(names, ';'))
            if (!name.empty())
                config.deviceNames.emplace_back(name);
    }
    // From the lowest rate converters offer to the highest any chain is built for.
    if (const auto rates = readList(
            "simrates", [](double v) { return v >= minSimulatedRate && v <= maxSampleRate; },
            "sample rates from 8000 to 768000 Hz, separated by ','"))
        config.sampleRates = *rates;
    // Sizes beyond maxHostBlockFrames are refused here, so the simulated interface offers only
    // block lengths a host block can hold.
    if (const auto sizes = readFrameList("simbuffersizes"))
        config.bufferSizes = *sizes;
    const std::string channelsWanted = "a channel count from 0 to 1024";
    // simchannels is read as an integer, and the range 0 to 1024 is then checked separately so
    // that an out-of-range value can be reported.
    if (const std::optional<int> channels = readSettingInt("simchannels"))
    {
        if (*channels >= 0 && *channels <= maxSimulatedChannels)
            config.inputChannels = *channels;
        else
            refuse("simchannels", readSettingAsWritten("simchannels").text, channelsWanted);
    }
    else if (const SettingAsWritten written = readSettingAsWritten("simchannels");
             written.type != SettingType::none)
        refuse("simchannels", written.text,
               channelsWanted + writtenAsInstead(SettingType::dword, written.type));
    // The buffer tracker follows a clock within 1 % of the nominal rate.
    readInto(config.clockPpm, "simppm", -10000.0, 10000.0,
             "a clock offset from -10000 to 10000 ppm");
    // Callback sizes may differ from the buffer sizes the device reports; callbackSize cycles
    // through them.
    if (const auto sizes = readFrameList("simcallbacksizes"))
        config.callbackSizes = *sizes;

    const char* faultWanted = "none, nodevice, openfailure or stall";
    const std::string faultText = readText("simfault", faultWanted);
    // Matched case-insensitively after trimming, so " Stall " selects the stall fault; blank text
    // or "none" keeps the default, and any other word is refused.
    const juce::String fault = juce::String(faultText).trim();
    if (fault.equalsIgnoreCase("nodevice"))
        config.fault = SimulatedArrayFault::noDevice;
    else if (fault.equalsIgnoreCase("openfailure"))
        config.fault = SimulatedArrayFault::openFailure;
    else if (fault.equalsIgnoreCase("stall"))
        config.fault = SimulatedArrayFault::stall;
    else if (fault.isNotEmpty() && !fault.equalsIgnoreCase("none"))
        refuseText("simfault", faultText, faultWanted);
    // The stall point counts seconds of audio at the opened rate, not wall time; see
    // stalledBefore.
    readInto(config.stallAfterSeconds, "simstallafter", 0.0, maxStallAfterSeconds,
             "seconds of audio from 0 to 86400");

    SimulatedArrayScene& scene = config.scene;
    // The largest finite double as a bound lets any finite angle through; parseNumber has already
    // rejected infinities and NaN.
    const double anyAngle = std::numeric_limits<double>::max();
    readInto(scene.azimuthDegrees, "simazimuth", -anyAngle, anyAngle, "an angle in degrees");
    readInto(scene.elevationDegrees, "simelevation", -anyAngle, anyAngle, "an angle in degrees");
    // Below Nyquist at every rate the interface offers.
    const double nyquist =
        0.5 * *std::min_element(config.sampleRates.begin(), config.sampleRates.end());
    // Rates are read first because the limit depends on them: with simrates "44100,48000" a
    // frequency must be below 22050 Hz. An accepted simrates always holds at least one value,
    // since split yields at least one part and every part must parse.
    if (const auto frequency = readNumber(
            "simfrequency", [&](double v) { return v >= 0.0 && v < nyquist; },
            "a frequency from 0 Hz to below half the lowest sample rate"))
        scene.frequencyHz = *frequency;
    // Peaks and RMS on the converter's scale: at most its full scale, 1.
    readInto(scene.level, "simlevel", 0.0, 1.0, "a level from 0 to 1 (full scale)");
    readInto(scene.toneLevel, "simtonelevel", 0.0, 1.0, "a level from 0 to 1 (full scale)");
    readInto(scene.noiseLevel, "simnoise", 0.0, 1.0, "a level from 0 to 1 (full scale)");
    // Both bounds are exclusive, unlike the inclusive ranges of readInto, so exactly -100 or 100
    // is refused.
    if (const auto celsius = readNumber(
            "simtemperature", [](double v) { return v > -100.0 && v < 100.0; },
            "a temperature above -100 and below 100 degrees Celsius"))
        scene.celsius = static_cast<float>(*celsius);
    return config;
}

// ---------------------------------------------------------------------------
// SimulatedArrayDeviceType

SimulatedArrayDeviceType::SimulatedArrayDeviceType(SimulatedArrayConfig configuration,
                                                   SteadyClock& steadyClock)
    : juce::AudioIODeviceType("Simulated array"), config(std::move(configuration)),
      clock(steadyClock)
{
}

// Rebuilds the list on every scan; under the noDevice fault it stays empty, so no device name is
// ever listed.
void SimulatedArrayDeviceType::scanForDevices()
{
    inputNames.clear();
    if (config.fault == SimulatedArrayFault::noDevice)
        return;
    for (const std::string& name : config.deviceNames)
        inputNames.add(juce::String::fromUTF8(name.c_str()));
}

// The output list is always empty, because the simulated array offers inputs only.
juce::StringArray SimulatedArrayDeviceType::getDeviceNames(bool wantInputNames) const
{
    return wantInputNames ? inputNames : juce::StringArray();
}

// Returns 0 even when the scan found no device.
int SimulatedArrayDeviceType::getDefaultDeviceIndex(bool) const
{
    return 0;
}

// Matches by name, so a device counts as found only if its name was in the last scan.
int SimulatedArrayDeviceType::getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const
{
    if (device == nullptr || !asInput)
        return -1;
    return inputNames.indexOf(device->getName());
}

// The output name is ignored. The result is a new device for the caller to own, or nullptr for any
// name the config does not offer.
juce::AudioIODevice* SimulatedArrayDeviceType::createDevice(const juce::String&,
                                                            const juce::String& inputDeviceName)
{
    return offers(inputDeviceName) ? new SimulatedArrayDevice(inputDeviceName, config, clock)
                                   : nullptr;
}

// Checks the config instead of the scanned list, so a configured device can be created by name
// without scanning first.
bool SimulatedArrayDeviceType::offers(const juce::String& inputDeviceName) const
{
    return config.fault != SimulatedArrayFault::noDevice &&
           std::find(config.deviceNames.begin(), config.deviceNames.end(),
                     inputDeviceName.toStdString()) != config.deviceNames.end();
}

// ---------------------------------------------------------------------------
// SimulatedArrayStream

juce::StringArray SimulatedArrayStream::inputChannelNames() const
{
    // Names count from 1: eight channels give "Capsule 1" through "Capsule 8".
    juce::StringArray names;
    for (int c = 0; c < config.inputChannels; ++c)
        names.add("Capsule " + juce::String(c + 1));
    return names;
}

juce::Array<double> SimulatedArrayStream::sampleRates() const
{
    juce::Array<double> rates;
    for (const double rate : config.sampleRates)
        rates.add(rate);
    return rates;
}

juce::Array<int> SimulatedArrayStream::bufferSizes() const
{
    juce::Array<int> sizes;
    for (const int size : config.bufferSizes)
        sizes.add(size);
    return sizes;
}

juce::String SimulatedArrayStream::open(const juce::BigInteger& inputChannels, double rate,
                                        int bufferSizeSamples)
{
    // Checked before any state changes, so a failed open leaves the previous settings untouched.
    if (config.fault == SimulatedArrayFault::openFailure)
        return "The interface did not respond";
    // The rate must equal a listed rate exactly, as find compares doubles; no nearest rate is
    // substituted.
    if (std::find(config.sampleRates.begin(), config.sampleRates.end(), rate) ==
        config.sampleRates.end())
        return "Sample rate not supported: " + juce::String(rate);

    sampleRate = rate;
    // A size of zero or less asks for the default buffer size.
    bufferSize = bufferSizeSamples > 0 ? bufferSizeSamples : defaultBufferSize;
    activeInputs = inputChannels;
    // Clears requested bits at or above the channel count: with 8 channels and bits 0 to 9 set,
    // the highest bit is 9, so 9 + 1 - 8 = 2 bits starting at bit 8 are cleared.
    if (activeInputs.getHighestBit() >= config.inputChannels)
        activeInputs.setRange(config.inputChannels,
                              activeInputs.getHighestBit() + 1 - config.inputChannels, false);
    signal = std::make_unique<SimulatedArraySignal>(config.scene, sampleRate,
                                                    config.inputChannels);

    // Buffers take the largest of the buffer size and every callback size, so each callback's
    // render fits whatever size callbackSize picks.
    int largest = bufferSize;
    for (const int size : config.callbackSizes)
        largest = std::max(largest, size);
    // The overrun threshold is bufferPeriods times that largest size, for example 4 × 512 = 2048
    // frames; with no periods it is 0, and run then never checks for overruns.
    bufferFramesOpened =
        config.bufferPeriods > 0 ? static_cast<int64_t>(config.bufferPeriods) * largest : 0;
    // Every channel gets a buffer, inactive ones too, because the signal renders all channels;
    // only the active pointers are passed to the callback.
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
    // An empty string reports success, as JUCE's open expects.
    return {};
}

// Cycles through callbackSizes: with 256,512 the indices 0, 1, 2 give 256, 512, 256. Without a
// list, every callback has bufferSize frames.
int SimulatedArrayStream::callbackSize(int64_t index) const
{
    if (config.callbackSizes.empty())
        return bufferSize;
    return config.callbackSizes[static_cast<size_t>(index) % config.callbackSizes.size()];
}

// True once a callback would end past the stall point: at 48000 Hz with 2 s, a callback ending at
// frame 96000 is still delivered, but one ending at 96001 or later never is.
bool SimulatedArrayStream::stalledBefore(int64_t frames) const
{
    // Stalled: the driver still reports playing but nothing arrives.
    return config.fault == SimulatedArrayFault::stall &&
           frames > std::llround(config.stallAfterSeconds * sampleRate);
}

// Gives the steady-clock time in nanoseconds, following the 1e9 factor, at which the given number
// of frames has been recorded at the rate shifted by clockPpm. At 48000 Hz and +100 ppm the rate
// is 48004.8, so 480 frames fall due ceil(480e9 / 48004.8) = 9999001 ns after start. Rounding up
// keeps a callback from firing before its last frame exists.
int64_t SimulatedArrayStream::dueTime(int64_t start, int64_t frames) const
{
    const double framesPerSecond = sampleRate * (1.0 + config.clockPpm * 1e-6);
    return start +
           static_cast<int64_t>(std::ceil(static_cast<double>(frames) * 1e9 / framesPerSecond));
}

// Renders every channel, then returns only the active channels' pointers, which open gathered in
// channel order.
const float* const* SimulatedArrayStream::render(int frames)
{
    signal->render(channelPointers.data(), config.inputChannels, frames);
    return active.data();
}

// ---------------------------------------------------------------------------
// SimulatedArrayDevice

SimulatedArrayDevice::SimulatedArrayDevice(const juce::String& name,
                                           const SimulatedArrayConfig& configuration,
                                           SteadyClock& steadyClock)
    : juce::AudioIODevice(name, "Simulated array"), stream(configuration), clock(steadyClock)
{
}

// Closing stops and joins the thread before any member it uses is destroyed.
SimulatedArrayDevice::~SimulatedArrayDevice()
{
    close();
}

// Closes first, so a reopen stops any running thread before the stream's buffers are replaced.
juce::String SimulatedArrayDevice::open(const juce::BigInteger& inputChannels,
                                        const juce::BigInteger&, double rate,
                                        int bufferSizeSamples)
{
    close();
    lastError = stream.open(inputChannels, rate, bufferSizeSamples);
    opened = lastError.isEmpty();
    return lastError;
}

void SimulatedArrayDevice::close()
{
    stop();
    opened = false;
}

// Does nothing unless the device is open, a callback is given and the device is not already
// playing. The counters are reset before the thread starts, so readers never see counts from a
// previous run.
void SimulatedArrayDevice::start(juce::AudioIODeviceCallback* newCallback)
{
    if (!opened || newCallback == nullptr || playing.load(std::memory_order_acquire))
        return;
    callback = newCallback;
    // Called before the thread exists, so the callback is prepared before its first block can
    // arrive.
    callback->audioDeviceAboutToStart(this);
    quit = false;
    delivered.store(0, std::memory_order_release);
    callbacks.store(0, std::memory_order_release);
    lost.store(0, std::memory_order_release);
    // Stored before the thread starts; run reads it once as the origin of every due time.
    startTime.store(clock.now(), std::memory_order_release);
    // Playing only with a thread to stop: a thread that cannot be made leaves it stopped.
    thread = startEngineThread([this] { run(); });
    playing.store(true, std::memory_order_release);
}

void SimulatedArrayDevice::stop()
{
    if (!playing.load(std::memory_order_acquire))
        return;
    {
        // quit is set under the mutex, so run cannot miss the notify between checking quit and
        // starting to wait.
        const std::lock_guard<std::mutex> lock(mutex);
        quit = true;
    }
    wake.notify_all();
    // Joined before the callback is cleared, so no block can be delivered after
    // audioDeviceStopped.
    thread.join();
    playing.store(false, std::memory_order_release);
    juce::AudioIODeviceCallback* stopped = callback;
    callback = nullptr;
    stopped->audioDeviceStopped();
}

void SimulatedArrayDevice::run()
{
    // An interface driver's thread runs at real-time priority; so does the simulation's, so
    // that its clock is kept like the hardware's (when real-time use is allowed).
    setCurrentThreadTimeCritical();
    const int64_t start = startTime.load(std::memory_order_acquire);
    const juce::AudioIODeviceCallbackContext context{};

    // The stream position (frames the interface has recorded and handed on or lost) and the
    // frames actually delivered.
    int64_t frames = 0;
    // Counts callbacks delivered or skipped, and selects each one's size through callbackSize.
    int64_t index = 0;
    int64_t deliveredFrames = 0;
    int64_t callbacksDelivered = 0;
    bool overrunReported = false;
    // The lock is held while deciding and waiting, and released around the callback and the
    // report, so stop can set quit in the meantime.
    std::unique_lock<std::mutex> lock(mutex);
    while (!quit)
    {
        const int size = stream.callbackSize(index);
        // Under the stall fault, once the next callback would pass the stall point, the thread
        // waits only for quit and delivers nothing more, while playing stays true.
        if (stream.stalledBefore(frames + size))
        {
            wake.wait(lock, [this] { return quit; });
            break;
        }
        const int64_t due = stream.dueTime(start, frames + size);
        const int64_t now = clock.now();
        // Before the due time, the thread sleeps until due or until woken; continue then re-checks
        // quit and recomputes, so stop interrupts the wait.
        if (now < due)
        {
            clock.waitUntil(wake, lock, due);
            continue;
        }
        const int64_t buffer = stream.bufferFrames();
        // An overrun means now is past the time at which a full buffer beyond the position was
        // recorded: with 2048 frames at 48000 Hz, about 42.7 ms beyond the last frames handed on.
        if (buffer > 0 && now > stream.dueTime(start, frames + buffer))
        {
            // More has been recorded than the buffer holds since the last callback: an overrun.
            const int64_t skipped = skipDueCallbacks(start, now, frames, index);
            // The scene went on meanwhile: the signal resumes where the stream now stands.
            stream.skip(skipped);
            lost.fetch_add(skipped, std::memory_order_acq_rel);
            // Only the first overrun is reported; the flag is local to run, so each start reports
            // again.
            if (!overrunReported)
            {
                overrunReported = true;
                // The lock is released around the stream output, so stop is not held up by the
                // write.
                lock.unlock();
                reportOverrun(skipped);
                lock.lock();
            }
            // continue re-checks quit and computes the next due time from the advanced position.
            continue;
        }
        // The callback runs without the lock, so stop can set quit, but it joins only after this
        // call returns.
        lock.unlock();
        // The callback sees the active channels only, in channel order.
        callback->audioDeviceIOCallbackWithContext(stream.render(size), stream.activeChannels(),
                                                   nullptr, 0, size, context);
        frames += size;
        ++index;
        deliveredFrames += size;
        ++callbacksDelivered;
        // Published with release stores for readers on other threads, while frames and index stay
        // local to this thread.
        delivered.store(deliveredFrames, std::memory_order_release);
        callbacks.store(callbacksDelivered, std::memory_order_release);
        lock.lock();
    }
}

// Advances frames and index over every callback that ends by now, stopping at a stall, and returns
// the frames passed over. With 512-frame callbacks at 48000 Hz and now 25 ms after a start at
// frame 0, frames 512 (10.7 ms) and 1024 (21.3 ms) are skipped but 1536 (32 ms) is not, giving
// 1024.
int64_t SimulatedArrayDevice::skipDueCallbacks(int64_t start, int64_t now, int64_t& frames,
                                               int64_t& index) const
{
    int64_t skipped = 0;
    for (;;)
    {
        const int size = stream.callbackSize(index);
        if (stream.stalledBefore(frames + size) || stream.dueTime(start, frames + size) > now)
            return skipped;
        frames += size;
        skipped += size;
        ++index;
    }
}

// Frames become rounded milliseconds at the opened rate: 2048 frames at 48000 Hz give 43 ms.
void SimulatedArrayDevice::reportOverrun(int64_t framesSkipped) const
{
    const auto milliseconds = [this](int64_t count)
    { return std::llround(static_cast<double>(count) * 1e3 / stream.sampleRate); };
    std::cerr << "Simulated array " << getName().toStdString() << " overran its buffer of "
              << stream.bufferFrames() << " frames (" << milliseconds(stream.bufferFrames())
              << " ms): " << framesSkipped << " frames (" << milliseconds(framesSkipped)
              << " ms) lost; later overruns until it stops are not reported\n";
}

} // namespace korvat
