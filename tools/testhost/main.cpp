// korvat_testhost: a command-line VST3 host. It loads a plug-in bundle, runs an 84-capsule
// recording through it (a WAV file, or a plane wave simulated with the array model) or lets it
// record from the array's own interface in real time, writes what comes out, and reports the
// direction the output's first-order channels point to.
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "tools/testhost/DirectionMapRun.h"
#include "tools/testhost/IntensityDirection.h"
#include "tools/testhost/OutputCheck.h"
#include "tools/testhost/PlaneWaveRecording.h"
#include "tools/testhost/PlotWindowsRun.h"
#include "tools/testhost/Vst3Host.h"
#include "tools/testhost/WavFiles.h"

using namespace korvat;

namespace
{

constexpr int capsuleChannels = 84;

constexpr const char* usage = R"(Usage: korvat_testhost --plugin BUNDLE [options]

Loads a VST3 plug-in, runs an 84-capsule recording through it offline and writes what comes
out. Without --in it simulates the array recording one plane wave and prints the direction
recovered from the output's first-order channels next to the true one.

When the plug-in's input is an array device (e.g. --plugin-input "velkaron 0A1B2C"), the host
runs in real time instead: it calls the plug-in block by block at the pace of its sample rate
for --seconds, running its message loop in between (the plug-in opens the device from a timer
while the host plays), and writes and reports what the device brought. The device and what it
hears are the plug-in's own settings (the file KORVAT_SETTINGS names).

Input:
  --in FILE             WAV file; channel c feeds the plug-in's input channel c
  --azimuth DEG         direction the simulated wave comes from, from +x towards +y (30)
  --elevation DEG       its elevation above the horizontal plane (20)
  --frequency HZ        a sine of this frequency; 0 = white noise (0)
  --level X             sine peak or noise RMS at the array's centre (0.1)
  --seconds S           length of the simulated recording, or of a real-time run (2)
  --celsius C           air temperature of the simulation, also sent in the array's status
                        words at the end of every host block (25)
  --save-input FILE     also write the simulated recording as a WAV file

Host:
  --rate HZ             sample rate (48000; a WAV input brings its own)
  --block N             host block size in frames (512)
  --layout NAME         bus layout: default, N or N+M (ambisonic orders of the first
                        buses each way, the other buses off) (default)
  --realtime            call the plug-in at the real pace of its blocks, the message loop
                        running in between (implied when its input is an array device)

Plug-in settings, written through the plug-in's state before processing:
  --load-state FILE     restore a state saved with --save-state first
  --order N             -1 (raw capsule signals) or 1 to 5
  --gain G              linear output gain
  --plugin-input NAME   the plug-in's input: "DAW" (the host's buses; the default unless a
                        state is loaded), "none" or an array device's name
  --save-state FILE     save the host's record of the plug-in's state after processing

Output:
  --out FILE            the output as 32-bit float WAV, latency removed: (order + 1)^2
                        channels, 84 for raw capsule signals
  --all-channels        write every output channel of the layout instead
  --direction           report the recovered direction for a WAV input too
  --screenshot FILE     open the plug-in's editor and save a PNG of it (needs X, e.g. Xvfb)
  --plot-windows PREFIX during a real-time run, open the editor and, through its diagnostic
                        menu (alt + right-click on the logo, driven with X test events; needs
                        an X server without a window manager, e.g. Xvfb), the six plot windows,
                        save the graph ("graph" in $TMPDIR or /tmp), and near the end save
                        PREFIX-sync.png, -buffer, -dist, -matrix, -irmag, -cpu, -editor and
                        -screen.png; the run must last about 13 s (--seconds)
  --help                this text

Direction map (no --plugin: the plug-in's processor, built into this host, runs the recording, so
that the map can follow its array core; --order, --gain, --block and the input options apply):
  --map FILE            run the recording through the chain with a direction map on the array
                        core's plane waves and write the map as a PNG: both hemispheres seen
                        from above, in dB below the map's level, the simulated waves marked
  --map-wave AZ,EL      simulate a further wave from this azimuth and elevation (degrees;
                        repeatable): noise of its own, or the sine a quarter period later
  --map-decay S         the map's decay time in seconds; 0: none, the whole recording (0)

The recovered direction is the mean active intensity of the output's first-order channels
(W times X, Y and Z) over the band in which the module's calibration encodes first order
accurately: from its first row whose first-order waveform error is at most -10 dB to its last
(about 200 Hz to 10.7 kHz at 25 degrees Celsius; the edges follow the speed of sound at
--celsius). Above that band no array of this size encodes first order accurately, and its
energy would pull the estimate off. The first quarter of the output is left out.

The latency removed is the plug-in's once it has settled after being prepared; it is asked
again after every block.

A WAV input of other than 84 channels, or one cut off inside its data, is read with a warning.

Exit status:
  0  the output was written and is a result
  1  an option, an input file or the plug-in could not be used (the reason on stderr)
  2  the plug-in did not take a setting asked for, or changed its input or order during an
     offline run (a bus layout without the 84 capsule channels turns "DAW" into "none" when
     the plug-in is prepared)
  3  the output is silent, or holds NaN or infinite samples
  4  the plug-in's latency changed during the run, so the output is misaligned from there
)";

struct Options
{
    std::string plugin;
    std::string in;
    PlaneWaveRecording wave;
    std::string saveInput;
    std::optional<double> rate;
    int block = 512;
    std::string layout = "default";
    std::string loadState;
    std::optional<int> order;
    std::optional<float> gain;
    std::optional<std::string> pluginInput;
    std::string saveState;
    std::string out;
    bool realtime = false;
    bool allChannels = false;
    bool direction = false;
    std::string screenshot;
    std::string plotWindows;
    std::string map;
    double mapDecay = 0.0;
};

// A finite number: no option means anything by infinity or NaN, and the conversions below need a
// finite value to check.
double parseNumber(const std::string& option, const std::string& text)
{
    size_t used = 0;
    double value = 0.0;
    try
    {
        value = std::stod(text, &used);
    }
    catch (const std::exception&)
    {
        used = 0;
    }
    if (used == 0 || used != text.size())
        throw std::runtime_error(option + " needs a number, not \"" + text + "\"");
    if (!std::isfinite(value))
        throw std::runtime_error(option + " needs a finite number, not \"" + text + "\"");
    return value;
}

// A number that a float holds (values beyond its range have no float to convert to).
double parseFloatNumber(const std::string& option, const std::string& text)
{
    const double value = parseNumber(option, text);
    constexpr double largest = std::numeric_limits<float>::max();
    if (std::fabs(value) > largest)
    {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", largest);
        throw std::runtime_error(option + " needs a number from -" + limit + " to " + limit +
                                 ", not \"" + text + "\"");
    }
    return value;
}

int parseInteger(const std::string& option, const std::string& text)
{
    const double value = parseNumber(option, text);
    constexpr int lowest = std::numeric_limits<int>::min();
    constexpr int highest = std::numeric_limits<int>::max();
    if (value < lowest || value > highest)
        throw std::runtime_error(option + " needs a whole number from " + std::to_string(lowest) +
                                 " to " + std::to_string(highest) + ", not \"" + text + "\"");
    if (value != std::trunc(value))
        throw std::runtime_error(option + " needs a whole number, not \"" + text + "\"");
    return static_cast<int>(value);
}

// "AZ,EL" in degrees.
PlaneWaveRecording::Source parseSource(const std::string& text)
{
    const size_t comma = text.find(',');
    if (comma == std::string::npos)
        throw std::runtime_error("--map-wave needs AZ,EL in degrees, not \"" + text + "\"");
    return {parseNumber("--map-wave", text.substr(0, comma)),
            parseNumber("--map-wave", text.substr(comma + 1))};
}

// Returns nothing when the run should only print the usage.
std::optional<Options> parseOptions(int argc, char** argv)
{
    Options o;
    using Setter = std::function<void(const std::string&)>;
    const std::map<std::string, Setter> withValue = {
        {"--plugin", [&](const std::string& v) { o.plugin = v; }},
        {"--in", [&](const std::string& v) { o.in = v; }},
        {"--azimuth", [&](const std::string& v) { o.wave.azimuthDegrees = parseNumber("--azimuth", v); }},
        {"--elevation",
         [&](const std::string& v) { o.wave.elevationDegrees = parseNumber("--elevation", v); }},
        {"--frequency", [&](const std::string& v) { o.wave.frequency = parseNumber("--frequency", v); }},
        {"--level", [&](const std::string& v) { o.wave.level = parseFloatNumber("--level", v); }},
        {"--seconds", [&](const std::string& v) { o.wave.seconds = parseNumber("--seconds", v); }},
        {"--celsius", [&](const std::string& v)
         { o.wave.celsius = static_cast<float>(parseFloatNumber("--celsius", v)); }},
        {"--save-input", [&](const std::string& v) { o.saveInput = v; }},
        {"--rate", [&](const std::string& v) { o.rate = parseNumber("--rate", v); }},
        {"--block", [&](const std::string& v) { o.block = parseInteger("--block", v); }},
        {"--layout", [&](const std::string& v) { o.layout = v; }},
        {"--load-state", [&](const std::string& v) { o.loadState = v; }},
        {"--order", [&](const std::string& v) { o.order = parseInteger("--order", v); }},
        {"--gain",
         [&](const std::string& v) { o.gain = static_cast<float>(parseFloatNumber("--gain", v)); }},
        {"--plugin-input", [&](const std::string& v) { o.pluginInput = v; }},
        {"--save-state", [&](const std::string& v) { o.saveState = v; }},
        {"--out", [&](const std::string& v) { o.out = v; }},
        {"--screenshot", [&](const std::string& v) { o.screenshot = v; }},
        {"--plot-windows", [&](const std::string& v) { o.plotWindows = v; }},
        {"--map", [&](const std::string& v) { o.map = v; }},
        {"--map-wave", [&](const std::string& v) { o.wave.moreWaves.push_back(parseSource(v)); }},
        {"--map-decay",
         [&](const std::string& v) { o.mapDecay = parseFloatNumber("--map-decay", v); }},
    };
    const std::map<std::string, std::function<void()>> flags = {
        {"--all-channels", [&] { o.allChannels = true; }},
        {"--direction", [&] { o.direction = true; }},
        {"--realtime", [&] { o.realtime = true; }},
    };

    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h")
            return std::nullopt;
        if (const auto flag = flags.find(option); flag != flags.end())
        {
            flag->second();
            continue;
        }
        const auto setter = withValue.find(option);
        if (setter == withValue.end())
            throw std::runtime_error("unknown option " + option + " (see --help)");
        if (i + 1 >= argc)
            throw std::runtime_error(option + " needs a value");
        setter->second(argv[++i]);
    }
    if (o.plugin.empty() && o.map.empty())
        throw std::runtime_error("--plugin BUNDLE is required (see --help)");
    if (!o.wave.moreWaves.empty() && o.map.empty())
        throw std::runtime_error("--map-wave goes with --map");
    if (!(o.mapDecay >= 0.0))
        throw std::runtime_error("--map-decay must not be negative");
    if (o.block < 1)
        throw std::runtime_error("--block must be at least 1");
    if (o.rate && !(*o.rate > 0.0))
        throw std::runtime_error("--rate must be positive");
    if (!(o.wave.seconds > 0.0) || !(o.wave.level >= 0.0) || !(o.wave.frequency >= 0.0))
        throw std::runtime_error("--seconds must be positive, --level and --frequency not negative");
    return o;
}

// --seconds at the rate of the run, in frames: the host counts frames in int.
void checkDuration(const Options& o, double rate)
{
    if (o.wave.seconds * rate > std::numeric_limits<int>::max())
    {
        char text[128];
        std::snprintf(text, sizeof text, "--seconds %g at %g Hz is more than %d frames",
                      o.wave.seconds, rate, std::numeric_limits<int>::max());
        throw std::runtime_error(text);
    }
}

juce::File fileArgument(const std::string& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile(path);
}

Recording simulate(const Options& o)
{
    PlaneWaveRecording wave = o.wave;
    wave.sampleRate = o.rate.value_or(48000.0);
    wave.statusBlockFrames = o.block;
    const std::vector<float> capsules = wave.synthesise();
    Recording recording;
    recording.sampleRate = wave.sampleRate;
    const int frames = static_cast<int>(capsules.size() / capsuleChannels);
    recording.audio.setSize(capsuleChannels, frames);
    for (int c = 0; c < capsuleChannels; ++c)
    {
        float* channel = recording.audio.getWritePointer(c);
        for (int f = 0; f < frames; ++f)
            channel[f] = capsules[static_cast<size_t>(f) * capsuleChannels + c];
    }
    return recording;
}

std::string describe(const PluginSettings& s)
{
    char text[256];
    std::snprintf(text, sizeof text, "order %d, gain %g, input \"%s\"", s.order,
                  static_cast<double>(s.gain), s.input.c_str());
    return text;
}

void printDirection(const char* label, const UnitVector& d)
{
    std::printf("%-20s azimuth %7.2f deg   elevation %6.2f deg\n", label, azimuthDegrees(d),
                elevationDegrees(d));
}

// Inputs that are not an array device; every other name is one.
bool isDeviceInput(const std::string& input)
{
    return input != "DAW" && input != "none" && input != "DAW ambisonic";
}

int outputChannelsToWrite(const Options& o, int order, int available)
{
    int channels = available;
    if (!o.allChannels)
        channels = std::min(channels, order == -1 ? capsuleChannels : (order + 1) * (order + 1));
    return std::max(channels, 1);
}

// Sets the plug-in up as the options ask; returns the settings it took.
PluginSettings configure(const Options& o, Vst3Host& host, int& status)
{
    const auto& type = host.description();
    std::printf("plug-in: %s %s (%s), %s\n", type.name.toRawUTF8(), type.version.toRawUTF8(),
                type.manufacturerName.toRawUTF8(), type.fileOrIdentifier.toRawUTF8());

    const auto layout = host.namedLayout(o.layout);
    if (!layout)
        throw std::runtime_error("unknown layout " + o.layout + " (see --help)");
    if (!host.setLayout(*layout))
        throw std::runtime_error("the plug-in refuses the layout " + describeLayout(*layout));
    std::printf("layout: %s\n", describeLayout(host.plugin().getBusesLayout()).c_str());

    auto settings = host.settings();
    if (!settings)
        throw std::runtime_error("the plug-in's state does not hold its settings");
    std::printf("plug-in's own settings: %s\n", describe(*settings).c_str());
    if (!o.loadState.empty())
    {
        juce::MemoryBlock state;
        const juce::File file = fileArgument(o.loadState);
        // A pipe or a device would hold the host up waiting for bytes.
        if (!std::filesystem::is_regular_file(file.getFullPathName().toStdString()))
            throw std::runtime_error("cannot read " + o.loadState + ": no regular file");
        if (!file.loadFileAsData(state))
            throw std::runtime_error("cannot read " + o.loadState);
        if (const auto problem = hostStateProblem(state))
            throw std::runtime_error(o.loadState + ": " + *problem);
        host.restoreState(state);
        settings = host.settings();
        if (!settings)
            throw std::runtime_error("the plug-in's state does not hold its settings");
    }
    PluginSettings wanted = *settings;
    if (o.order)
        wanted.order = *o.order;
    if (o.gain)
        wanted.gain = *o.gain;
    if (o.pluginInput)
        wanted.input = *o.pluginInput;
    else if (o.loadState.empty())
        wanted.input = "DAW";
    host.applySettings(wanted);
    settings = host.settings();
    if (!settings)
        throw std::runtime_error("the plug-in's state does not hold its settings");
    std::printf("settings: %s\n", describe(*settings).c_str());
    if (settings->order != wanted.order || settings->input != wanted.input ||
        settings->gain != wanted.gain)
    {
        std::printf("warning: the plug-in did not take %s\n", describe(wanted).c_str());
        status = 2;
    }
    return *settings;
}

// The estimator of the recovered direction: the intensity over the band the calibration calls
// accurate for first order (see --help).
IntensityDirection directionEstimator(const Options& o, double rate)
{
    const FrequencyBand band = firstOrderAccurateBand(o.wave.celsius);
    std::printf("direction from the band %.0f Hz to %.0f Hz\n", band.lowHz,
                std::min(band.highHz, rate / 2.0));
    return IntensityDirection(rate, band);
}

void reportDirection(const IntensityDirection& intensity, const PlaneWaveRecording* truthFrom)
{
    const UnitVector recovered = intensity.direction();
    if (recovered.x == 0.0 && recovered.y == 0.0 && recovered.z == 0.0)
    {
        std::printf("no direction: the first-order channels carry no intensity in the band\n");
        return;
    }
    if (truthFrom == nullptr)
    {
        printDirection("recovered direction:", recovered);
        return;
    }
    constexpr double radiansPerDegree = std::numbers::pi / 180.0;
    const UnitVector truth = fromAzimuthElevation(truthFrom->azimuthDegrees * radiansPerDegree,
                                                  truthFrom->elevationDegrees * radiansPerDegree);
    printDirection("true direction:", truth);
    printDirection("recovered direction:", recovered);
    std::printf("%-20s %.2f deg\n", "angle between:", angleBetweenDegrees(truth, recovered));
}

void finish(const Options& o, Vst3Host& host)
{
    if (!o.screenshot.empty())
    {
        host.saveEditorScreenshot(fileArgument(o.screenshot));
        std::printf("editor screenshot: %s\n", o.screenshot.c_str());
    }
    if (!o.saveState.empty())
    {
        const juce::MemoryBlock state = host.saveState();
        if (!fileArgument(o.saveState).replaceWithData(state.getData(), state.getSize()))
            throw std::runtime_error("cannot write " + o.saveState);
        std::printf("state saved to %s\n", o.saveState.c_str());
    }
}

// Prints and returns the plug-in's settings once the run is over. A plug-in may change them when
// it is prepared (a bus layout that reaches it only then, without the capsule channels) or while
// it plays (a device that fails).
std::optional<PluginSettings> reportSettingsAfterRun(Vst3Host& host)
{
    auto after = host.settings();
    if (after)
        std::printf("settings after the run: %s\n", describe(*after).c_str());
    return after;
}

// The exit status after a run: a broken output (3) before a latency that changed (4) before a
// setting that was not taken (status 2), each reported on the standard error stream.
int verdict(const OutputCheck& check, const Vst3Host& host, int status)
{
    if (const auto problem = check.problem())
    {
        std::fprintf(stderr, "korvat_testhost: %s\n", problem->c_str());
        return 3;
    }
    if (const auto& change = host.latencyChange())
    {
        std::fprintf(stderr,
                     "korvat_testhost: the plug-in's latency changed from %d to %d frames after "
                     "output frame %lld; the output is misaligned from there\n",
                     change->from, change->to, static_cast<long long>(change->frame));
        return 4;
    }
    return status;
}

// Writes a WAV file block by block, so that a long real-time run needs no memory for it.
class StreamedWav
{
public:
    StreamedWav(const juce::File& file, double sampleRate, int channelCount)
        : channels(channelCount)
    {
        file.deleteFile();
        auto stream = file.createOutputStream();
        if (stream == nullptr)
            throw std::runtime_error("cannot create " + file.getFullPathName().toStdString());
        juce::WavAudioFormat wav;
        writer.reset(wav.createWriterFor(stream.get(), sampleRate,
                                         juce::AudioChannelSet::discreteChannels(channels), 32,
                                         {}, 0));
        if (writer == nullptr)
            throw std::runtime_error("cannot write a WAV file of " + std::to_string(channels) +
                                     " channels");
        stream.release(); // the writer owns the stream now
    }

    void write(const juce::AudioBuffer<float>& block, int start, int frames)
    {
        // A view of the block's first channels; the writer only reads it.
        const juce::AudioBuffer<float> view(
            const_cast<float* const*>(block.getArrayOfReadPointers()), channels, start, frames);
        if (!writer->writeFromAudioSampleBuffer(view, 0, frames))
            throw std::runtime_error("writing the output failed");
    }

private:
    int channels;
    std::unique_ptr<juce::AudioFormatWriter> writer;
};

// The plug-in called at the real pace of its blocks. With a device input the host's inputs are
// silent and --seconds of output are kept; with the host's input the recording is played.
int runRealtime(const Options& o, Vst3Host& host, const PluginSettings& settings,
                const Recording* recording, double rate, int status)
{
    const bool fromDevice = isDeviceInput(settings.input);
    host.prepare(rate, o.block, false);
    const int latency = std::max(0, host.latencySamples());
    const int64_t frames = recording != nullptr
                               ? recording->audio.getNumSamples()
                               : static_cast<int64_t>(std::llround(o.wave.seconds * rate));
    const int64_t blocks = (frames + latency + o.block - 1) / o.block;
    std::printf("real time: %lld blocks of %d frames at %g Hz (%.1f s), %s; latency %d frames%s\n",
                static_cast<long long>(blocks), o.block, rate,
                static_cast<double>(blocks * o.block) / rate,
                fromDevice ? "input from the device" : "input from the host", latency,
                latency == 0 && fromDevice ? " (none reported for a device input)" : "");
    std::fflush(stdout);

    std::unique_ptr<PlotWindowsRun> windows;
    if (!o.plotWindows.empty())
    {
        windows = std::make_unique<PlotWindowsRun>(host, fileArgument(o.plotWindows));
        if (static_cast<double>(blocks * o.block) / rate < windows->secondsNeeded())
            throw std::runtime_error("--plot-windows needs a run of at least " +
                                     std::to_string(static_cast<int>(
                                         std::ceil(windows->secondsNeeded()))) +
                                     " s (--seconds)");
    }

    const int order = settings.order;
    const int written = outputChannelsToWrite(o, order, host.outputChannels());
    std::unique_ptr<StreamedWav> wav;
    if (!o.out.empty())
        wav = std::make_unique<StreamedWav>(fileArgument(o.out), rate, written);
    const bool direction = (o.direction || recording == nullptr || o.in.empty()) && order >= 1 &&
                           host.outputChannels() >= 4;
    // The chain settles (and a device opens) within the first quarter, which is left out.
    const int64_t directionFrom = frames / 4;
    std::optional<IntensityDirection> intensity;
    if (direction)
        intensity = directionEstimator(o, rate);
    OutputCheck check;

    int64_t produced = 0; // output frames so far, latency included
    const auto run = host.processRealtime(
        blocks, recording != nullptr ? &recording->audio : nullptr,
        [&](const juce::AudioBuffer<float>& block)
        {
            // The frames of this block that belong to the kept output, latency removed.
            const int64_t first = std::max<int64_t>(produced, latency);
            const int64_t last = std::min<int64_t>(produced + o.block, latency + frames);
            if (last > first)
            {
                const int offset = static_cast<int>(first - produced);
                const int count = static_cast<int>(last - first);
                if (wav)
                    wav->write(block, offset, count);
                const int64_t outputFrame = first - latency;
                check.add(block, written, offset, count, outputFrame);
                const int skip = static_cast<int>(
                    std::clamp<int64_t>(directionFrom - outputFrame, 0, count));
                if (intensity && skip < count)
                {
                    auto channel = [&](int c)
                    {
                        return std::span<const float>(block.getReadPointer(c, offset + skip),
                                                      static_cast<size_t>(count - skip));
                    };
                    intensity->add(channel(0), channel(1), channel(2), channel(3));
                }
            }
            produced += o.block;
            if (windows)
                windows->poll();
        });
    Vst3Host::runMessages(0);
    std::printf("late blocks: %lld (worst %.1f ms late)\n", static_cast<long long>(run.lateBlocks),
                run.worstLatenessSeconds * 1e3);
    if (wav)
        std::printf("wrote %d channels to %s\n", written, o.out.c_str());
    if (windows)
    {
        for (const juce::File& picture : windows->pictures())
            std::printf("plot window picture: %s\n", picture.getFullPathName().toRawUTF8());
        for (const std::string& problem : windows->problems())
            std::printf("plot windows: %s\n", problem.c_str());
        if (!windows->finished() || !windows->problems().empty())
            status = 1;
    }

    const auto after = reportSettingsAfterRun(host);
    if (after && fromDevice && after->input != settings.input)
        std::printf("warning: the plug-in left the device input\n");
    if (intensity)
        reportDirection(*intensity, recording != nullptr && o.in.empty() ? &o.wave : nullptr);
    else if (o.direction || fromDevice)
        std::printf("no direction: the output carries no first-order channels\n");
    host.release();
    finish(o, host);
    return verdict(check, host, status);
}

// The direction map command: the recording through the processor built into this host.
int runMap(const Options& o)
{
    MapRunSettings settings;
    settings.order = o.order.value_or(settings.order);
    settings.gain = o.gain.value_or(settings.gain);
    settings.blockFrames = o.block;
    settings.decaySeconds = o.mapDecay;
    if (!o.in.empty())
    {
        const Recording input = readWav(fileArgument(o.in));
        char source[512];
        std::snprintf(source, sizeof source, "%s: %.1f s of %d channels at %g Hz", o.in.c_str(),
                      input.audio.getNumSamples() / input.sampleRate, input.audio.getNumChannels(),
                      input.sampleRate);
        writeDirectionMap(input.audio, input.sampleRate, settings, {}, source, fileArgument(o.map));
        return 0;
    }
    checkDuration(o, o.rate.value_or(48000.0));
    const Recording input = simulate(o);
    const size_t waves = o.wave.directions().size();
    char source[512];
    std::snprintf(
        source, sizeof source,
        "Simulated: %zu plane wave%s of %s (%s %g at the array's centre), %.1f s at %g Hz", waves,
        waves == 1 ? "" : "s", o.wave.frequency > 0.0 ? "a sine" : "white noise",
        o.wave.frequency > 0.0 ? "peak" : "RMS", o.wave.level, o.wave.seconds, input.sampleRate);
    writeDirectionMap(input.audio, input.sampleRate, settings, o.wave.directions(), source,
                      fileArgument(o.map));
    return 0;
}

int run(const Options& o)
{
    if (!o.map.empty())
        return runMap(o);
    std::optional<Recording> wavInput;
    if (!o.in.empty())
    {
        wavInput = readWav(fileArgument(o.in));
        for (const std::string& warning : wavInput->warnings)
            std::printf("warning: %s\n", warning.c_str());
        if (o.rate && *o.rate != wavInput->sampleRate)
            std::printf("note: %s is at %g Hz; --rate ignored\n", o.in.c_str(),
                        wavInput->sampleRate);
    }
    const double rate = wavInput ? wavInput->sampleRate : o.rate.value_or(48000.0);
    checkDuration(o, rate);

    Vst3Host host(fileArgument(o.plugin), rate, o.block);
    int status = 0;
    const PluginSettings settings = configure(o, host, status);
    const bool fromDevice = isDeviceInput(settings.input);
    if (wavInput && !fromDevice)
        if (const auto warning = channelCountWarning(o.in, wavInput->audio.getNumChannels(),
                                                     capsuleChannels, host.inputChannels()))
            std::printf("warning: %s\n", warning->c_str());

    // A device brings its own signal; the host's inputs stay silent then.
    const bool simulated = !wavInput && !fromDevice;
    std::optional<Recording> simulatedInput;
    if (simulated)
    {
        simulatedInput = simulate(o);
        if (!o.saveInput.empty())
            writeWav(fileArgument(o.saveInput), *simulatedInput,
                     simulatedInput->audio.getNumChannels());
    }
    const Recording* recording =
        wavInput ? &*wavInput : (simulatedInput ? &*simulatedInput : nullptr);
    if (!o.plotWindows.empty() && !o.realtime && !fromDevice)
        throw std::runtime_error("--plot-windows goes with a real-time run (--realtime or a "
                                 "device input)");
    if (o.realtime || fromDevice)
        return runRealtime(o, host, settings, fromDevice ? nullptr : recording, rate, status);
    const Recording& input = *recording;

    host.prepare(input.sampleRate, o.block);
    const int latency = std::max(0, host.latencySamples());
    const int frames = input.audio.getNumSamples();
    // The input runs on by the latency so that the output, shifted back, covers all of it.
    juce::AudioBuffer<float> padded(input.audio.getNumChannels(), frames + latency);
    padded.clear();
    for (int c = 0; c < input.audio.getNumChannels(); ++c)
        padded.copyFrom(c, 0, input.audio, c, 0, frames);
    const juce::AudioBuffer<float> processed = host.process(padded);
    std::printf("processed %d frames of %d channels at %g Hz in blocks of %d; latency %d frames\n",
                frames, input.audio.getNumChannels(), input.sampleRate, o.block, latency);
    const auto after = reportSettingsAfterRun(host);
    if (after && (after->input != settings.input || after->order != settings.order))
    {
        std::printf("warning: the plug-in changed its settings during the run\n");
        status = 2;
    }

    Recording output;
    output.sampleRate = input.sampleRate;
    output.audio.setSize(processed.getNumChannels(), frames);
    for (int c = 0; c < processed.getNumChannels(); ++c)
        output.audio.copyFrom(c, 0, processed, c, latency, frames);

    const int order = settings.order;
    const int channels = outputChannelsToWrite(o, order, output.audio.getNumChannels());
    if (!o.out.empty())
    {
        writeWav(fileArgument(o.out), output, channels);
        std::printf("wrote %d channels to %s\n", channels, o.out.c_str());
    }
    OutputCheck check;
    check.add(output.audio, channels, 0, frames, 0);

    if (simulated || o.direction)
    {
        if (order < 1 || output.audio.getNumChannels() < 4)
            std::printf("no direction: the output carries no first-order channels\n");
        else
        {
            // The chain settles within its first blocks; the first quarter is left out.
            const int skip = frames / 4;
            IntensityDirection intensity = directionEstimator(o, input.sampleRate);
            auto channel = [&](int c)
            { return std::span<const float>(output.audio.getReadPointer(c, skip), frames - skip); };
            intensity.add(channel(0), channel(1), channel(2), channel(3));
            reportDirection(intensity, simulated ? &o.wave : nullptr);
        }
    }
    finish(o, host);
    return verdict(check, host, status);
}

} // namespace

int main(int argc, char** argv)
{
    try
    {
        const auto options = parseOptions(argc, argv);
        if (!options)
        {
            std::fputs(usage, stdout);
            return 0;
        }
        juce::ScopedJuceInitialiser_GUI juce;
        return run(*options);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "korvat_testhost: %s\n", e.what());
        return 1;
    }
}
