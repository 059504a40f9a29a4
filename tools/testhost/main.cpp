// korvat_testhost: a command-line VST3 host. It loads a plug-in bundle, runs an 84-capsule
// recording through it (a WAV file, or a plane wave simulated with the array model) or lets it
// record from the array's own interface in real time, writes what comes out, and reports the
// direction the output's first-order channels point to.
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csignal>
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

#include "engine/graph/StreamLimits.h"
#include "plugin/QuorProcessor.h"
#include "tools/testhost/DirectionMapRun.h"
#include "tools/testhost/IntensityDirection.h"
#include "tools/testhost/OutputCheck.h"
#include "tools/testhost/OutputFile.h"
#include "tools/testhost/PlaneWaveRecording.h"
#include "tools/testhost/PlotWindowsRun.h"
#include "tools/testhost/Vst3Host.h"
#include "tools/testhost/WavFiles.h"
#include "tools/testhost/platform/MachineMemory.h"
#include "tools/testhost/platform/XDisplay.h"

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
  --frequency HZ        a sine of this frequency, below half the rate; 0 = white noise (0)
  --level X             sine peak or noise RMS at the array's centre (0.1)
  --seconds S           length of the simulated recording, or of a real-time run: at least
                        one frame, at most 2147483647 frames and what fits in memory (2)
  --celsius C           air temperature of the simulation, -128 to 127.996, also sent in the
                        array's status words at the end of every host block (25)
  --save-input FILE     also write the simulated recording as a WAV file

Host:
  --rate HZ             sample rate, 1 to 768000 (48000; a WAV input brings its own)
  --block N             host block size in frames, 1 to 8192 (512)
  --layout NAME         bus layout: default, N or N+M (ambisonic orders of the first
                        buses each way, the other buses off) (default)
  --realtime            call the plug-in at the real pace of its blocks, the message loop
                        running in between (implied when its input is an array device)

Plug-in settings, written through the plug-in's state before processing:
  --load-state FILE     restore a state saved with --save-state first
  --order N             -1 (raw capsule signals) or 1 to 5
  --gain G              linear output gain, from 0 to 1e10 (the plug-in's largest)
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

Outputs are written as a Unix tool writes them: a file to a temporary file beside it that takes
its place once complete (a failed run leaves the old file or none), a symbolic link to its
target, a character device (e.g. /dev/null) or a named pipe through, never replaced; a folder,
a block device or a socket is refused.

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
Every option, input file and state is checked before the work begins, the memory the run needs
included.

Exit status:
  0  the output was written and is a result (with --map: the map was written)
  1  an option, an input file, a state or the plug-in could not be used, the plug-in refused
     the state, the run would need more memory than the machine offers, an output could not
     be written, or a window could not be opened (the reason on stderr)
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
    // As given, for the checks that need the rate of the run.
    std::string secondsText = "2";
    std::string frequencyText = "0";
};

juce::File fileArgument(const std::string& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile(path);
}

// The ranges of the options, from what the host and the plug-in can do.
constexpr double largestFloat = std::numeric_limits<float>::max();
// What the array's status words carry (MetadataInject.h); the simulation and the plug-in would
// disagree beyond it.
constexpr double lowestCelsius = -128.0;
constexpr double highestCelsius = 127.99609375;
// A WAV file's rate is a whole number of Hz; the plug-in builds its chains up to maxSampleRate.
constexpr double lowestRate = 1.0;
// --seconds at a rate, in frames: the host counts frames in int.
constexpr double mostFrames = std::numeric_limits<int>::max();

// A number as %g prints it.
std::string printed(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The number in `text`. Magnitudes beyond a double (1e400) come back infinite, which every range
// below refuses as out of range; NaN means nothing to any option.
double parseNumber(const std::string& option, const std::string& text)
{
    char* end = nullptr;
    const double value = text.empty() || std::isspace(static_cast<unsigned char>(text[0]))
                             ? 0.0
                             : std::strtod(text.c_str(), &end);
    if (end == nullptr || end != text.c_str() + text.size())
        throw std::runtime_error(option + " needs a number, not \"" + text + "\"");
    if (std::isnan(value))
        throw std::runtime_error(option + " needs a finite number, not \"" + text + "\"");
    return value;
}

[[noreturn]] void outOfRange(const std::string& option, const std::string& text,
                             const std::string& range)
{
    throw std::runtime_error(option + " " + text + " is out of range: it needs " + range);
}

// A number of `option` in [lowest, highest]; `range` says so in words.
double parseInRange(const std::string& option, const std::string& text, double lowest,
                    double highest, const std::string& range)
{
    const double value = parseNumber(option, text);
    if (!(value >= lowest && value <= highest))
        outOfRange(option, text, range);
    return value;
}

double parseFinite(const std::string& option, const std::string& text)
{
    return parseInRange(option, text, -std::numeric_limits<double>::max(),
                        std::numeric_limits<double>::max(), "a finite number");
}

// A float from 0 up.
double parseNotNegative(const std::string& option, const std::string& text, const char* unit = "")
{
    return parseInRange(option, text, 0.0, largestFloat,
                        std::string("a number") + unit + " from 0 to " + printed(largestFloat));
}

int parseWhole(const std::string& option, const std::string& text, int lowest, int highest,
               const std::string& range)
{
    const double value = parseInRange(option, text, lowest, highest, range);
    if (value != std::trunc(value))
        throw std::runtime_error(option + " needs a whole number, not \"" + text + "\"");
    return static_cast<int>(value);
}

int parseOrder(const std::string& text)
{
    const std::string range = "-1 (the raw capsule signals) or a whole number from 1 to 5";
    const int order = parseWhole("--order", text, -1, 5, range);
    if (order == 0)
        outOfRange("--order", text, range);
    return order;
}

// "AZ,EL" in degrees.
PlaneWaveRecording::Source parseSource(const std::string& text)
{
    const size_t comma = text.find(',');
    if (comma == std::string::npos)
        throw std::runtime_error("--map-wave needs AZ,EL in degrees, not \"" + text + "\"");
    return {parseFinite("--map-wave", text.substr(0, comma)),
            parseFinite("--map-wave", text.substr(comma + 1))};
}

// Returns nothing when the run should only print the usage. Every option is checked against its
// range here, before any work; what depends on the rate (a WAV input brings its own) is checked
// by checkTiming.
std::optional<Options> parseOptions(int argc, char** argv)
{
    Options o;
    using Setter = std::function<void(const std::string&)>;
    const std::map<std::string, Setter> withValue = {
        {"--plugin", [&](const std::string& v) { o.plugin = v; }},
        {"--in", [&](const std::string& v) { o.in = v; }},
        {"--azimuth",
         [&](const std::string& v) { o.wave.azimuthDegrees = parseFinite("--azimuth", v); }},
        {"--elevation",
         [&](const std::string& v) { o.wave.elevationDegrees = parseFinite("--elevation", v); }},
        {"--frequency",
         [&](const std::string& v)
         {
             o.wave.frequency = parseNotNegative("--frequency", v, " of Hz");
             o.frequencyText = v;
         }},
        {"--level", [&](const std::string& v) { o.wave.level = parseNotNegative("--level", v); }},
        {"--seconds",
         [&](const std::string& v)
         {
             o.wave.seconds =
                 parseInRange("--seconds", v, std::numeric_limits<double>::min(),
                              std::numeric_limits<double>::max(), "a positive number of seconds");
             o.secondsText = v;
         }},
        {"--celsius",
         [&](const std::string& v)
         {
             o.wave.celsius = static_cast<float>(parseInRange(
                 "--celsius", v, lowestCelsius, highestCelsius,
                 "a number of degrees from " + printed(lowestCelsius) + " to " +
                     printed(highestCelsius) + " (what the array's status words carry)"));
         }},
        {"--save-input", [&](const std::string& v) { o.saveInput = v; }},
        {"--rate",
         [&](const std::string& v)
         {
             o.rate = parseInRange("--rate", v, lowestRate, maxSampleRate,
                                   "a number of Hz from " + printed(lowestRate) + " to " +
                                       printed(maxSampleRate) + " (the plug-in's highest rate)");
         }},
        {"--block",
         [&](const std::string& v)
         {
             o.block = parseWhole("--block", v, 1, maxHostBlockFrames,
                                  "a whole number of frames from 1 to " +
                                      std::to_string(maxHostBlockFrames) +
                                      " (the plug-in's longest host block)");
         }},
        {"--layout", [&](const std::string& v) { o.layout = v; }},
        {"--load-state", [&](const std::string& v) { o.loadState = v; }},
        {"--order", [&](const std::string& v) { o.order = parseOrder(v); }},
        {"--gain",
         [&](const std::string& v)
         {
             // A saved state holds no negative gain, and the plug-in applies at most its largest.
             o.gain = static_cast<float>(
                 parseInRange("--gain", v, 0.0, QuorProcessor::maxAppliedGain,
                              "a number from 0 to " + printed(QuorProcessor::maxAppliedGain) +
                                  " (the plug-in's largest gain)"));
         }},
        {"--plugin-input", [&](const std::string& v) { o.pluginInput = v; }},
        {"--save-state", [&](const std::string& v) { o.saveState = v; }},
        {"--out", [&](const std::string& v) { o.out = v; }},
        {"--screenshot", [&](const std::string& v) { o.screenshot = v; }},
        {"--plot-windows", [&](const std::string& v) { o.plotWindows = v; }},
        {"--map", [&](const std::string& v) { o.map = v; }},
        {"--map-wave", [&](const std::string& v) { o.wave.moreWaves.push_back(parseSource(v)); }},
        {"--map-decay", [&](const std::string& v)
         { o.mapDecay = parseNotNegative("--map-decay", v, " of seconds"); }},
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
    for (const auto& [option, window] :
         {std::pair{"--screenshot", &o.screenshot}, std::pair{"--plot-windows", &o.plotWindows}})
        if (!window->empty() && !givenDisplay())
            throw std::runtime_error(std::string(option) +
                                     " needs an X display, and DISPLAY is not set");
    for (const auto& [option, path] :
         {std::pair{"--out", &o.out}, std::pair{"--save-input", &o.saveInput},
          std::pair{"--save-state", &o.saveState}, std::pair{"--screenshot", &o.screenshot},
          std::pair{"--map", &o.map}})
        if (!path->empty())
            if (const auto problem = OutputFile::problem(fileArgument(*path)))
                throw std::runtime_error(std::string(option) + ": " + *problem);
    return o;
}

// The options that depend on the rate of the run, `rate` from --rate or from the WAV file
// `rateFrom` names: --seconds (when the run uses it) must give at least one frame and at most
// mostFrames, and the simulated sine must lie below half the rate.
void checkTiming(const Options& o, double rate, const std::string& rateFrom, bool usesSeconds,
                 bool simulated)
{
    const std::string at = printed(rate) + " Hz" + (rateFrom.empty() ? "" : " (" + rateFrom + ")");
    if (usesSeconds && !(o.wave.seconds * rate >= 1.0 && o.wave.seconds * rate <= mostFrames))
        outOfRange("--seconds", o.secondsText,
                   "a number from " + printed(1.0 / rate) + " (one frame at " + at + ") to " +
                       printed(mostFrames / rate) + " (" +
                       std::to_string(std::numeric_limits<int>::max()) + " frames)");
    if (simulated && !(o.wave.frequency < rate / 2.0))
        outOfRange("--frequency", o.frequencyText,
                   "a number of Hz from 0 (white noise) to below " + printed(rate / 2.0) +
                       " (half the rate of " + at + ")");
}

// Bytes in words: "3.26 TB".
std::string describeBytes(double bytes)
{
    const char* units[] = {"bytes", "kB", "MB", "GB", "TB", "PB"};
    int unit = 0;
    while (bytes >= 1000.0 && unit < 5)
    {
        bytes /= 1000.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.3g %s", bytes, units[unit]);
    return text;
}

// The copies a run holds at its peak, in floats per frame of its recording: a simulation holds
// the waves' signals beside the interleaved capsule signals, then those beside the recording; an
// offline run holds the recording, its copy padded by the latency, and the plug-in's output twice
// (as it came, and shifted back by the latency). A real-time run plays the recording and writes
// the output as it comes.
double floatsPerFrame(const Options& o, bool simulated, int recordingChannels, bool offline,
                      int outputChannels)
{
    double floats = 0.0;
    if (simulated)
        floats = std::max<double>(static_cast<double>(o.wave.directions().size()) + capsuleChannels,
                                  2.0 * capsuleChannels);
    else
        floats = recordingChannels;
    if (offline)
        floats = std::max(floats, 2.0 * recordingChannels + 2.0 * outputChannels);
    return floats;
}

// Refuses a run whose recording and output would not fit in the memory this machine offers,
// before it takes any: `what` names where its length comes from.
void checkMemory(double frames, double floatsEachFrame, const std::function<std::string()>& what)
{
    const double needed = frames * floatsEachFrame * sizeof(float);
    const auto usable = static_cast<double>(usableMemoryBytes());
    if (needed > usable)
        throw std::runtime_error(what() + " would need " + describeBytes(needed) +
                                 " of memory, and this machine offers " + describeBytes(usable));
}

// The same for --seconds at `rate`, naming the longest run that fits.
void checkMemoryForSeconds(const Options& o, double rate, double floatsEachFrame)
{
    checkMemory(o.wave.seconds * rate, floatsEachFrame,
                [&]
                {
                    const double longest = static_cast<double>(usableMemoryBytes()) /
                                           (floatsEachFrame * sizeof(float)) / rate;
                    return "--seconds " + o.secondsText +
                           " is out of range: it needs a number from " + printed(1.0 / rate) +
                           " to " + printed(longest) + " here; at " + printed(rate) + " Hz the run";
                });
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

bool sameSettings(const PluginSettings& a, const PluginSettings& b)
{
    return a.order == b.order &&
           std::bit_cast<uint32_t>(a.gain) == std::bit_cast<uint32_t>(b.gain) && a.input == b.input;
}

// Restores the state saved in the file `path` names and returns the settings the plug-in holds
// then, those the file holds; throws std::runtime_error with the reason when the host or the
// plug-in refuses the state. `current` are the plug-in's settings before.
PluginSettings loadState(const std::string& path, Vst3Host& host, const PluginSettings& current)
{
    const juce::File file = fileArgument(path);
    // A pipe or a device would hold the host up waiting for bytes.
    std::error_code error;
    if (!std::filesystem::is_regular_file(file.getFullPathName().toStdString(), error))
        throw std::runtime_error("cannot read " + path + ": no regular file");
    // JUCE reads a state of at most an int of bytes.
    if (file.getSize() > std::numeric_limits<int>::max())
        throw std::runtime_error(path + ": " + std::to_string(file.getSize()) +
                                 " bytes, more than a state can hold (" +
                                 std::to_string(std::numeric_limits<int>::max()) + ")");
    juce::MemoryBlock state;
    if (!file.loadFileAsData(state))
        throw std::runtime_error("cannot read " + path);
    if (const auto problem = hostStateProblem(state))
        throw std::runtime_error(path + ": " + *problem);
    const PluginSettings saved = *settingsInHostState(state);
    // A plug-in that refuses a state keeps its settings: they must differ from the state's for the
    // refusal to show.
    if (sameSettings(current, saved))
    {
        PluginSettings other = current;
        other.gain = saved.gain == 0.5f ? 0.25f : 0.5f;
        host.applySettings(other);
    }
    host.restoreState(state);
    const auto now = host.settings();
    if (!now)
        throw std::runtime_error("the plug-in's state does not hold its settings");
    if (!sameSettings(*now, saved))
        throw std::runtime_error(path + ": the plug-in refused the state (" + describe(saved) +
                                 ") and kept " + describe(*now));
    return *now;
}

// Sets the plug-in up as the options ask; returns the settings it took.
PluginSettings configure(const Options& o, Vst3Host& host, int& status)
{
    const auto& type = host.description();
    std::printf("plug-in: %s %s (%s), %s\n", type.name.toRawUTF8(), type.version.toRawUTF8(),
                type.manufacturerName.toRawUTF8(), type.fileOrIdentifier.toRawUTF8());

    const auto layout = host.namedLayout(o.layout);
    if (!layout)
        outOfRange("--layout", o.layout,
                   "default, N or N+M: ambisonic orders from 0 to 7 on the plug-in's first one or "
                   "two buses each way");
    if (!host.setLayout(*layout))
        throw std::runtime_error("the plug-in refuses --layout " + o.layout +
                                 " (channels per bus: " + describeLayout(*layout) + ")");
    std::printf("layout: %s\n", describeLayout(host.plugin().getBusesLayout()).c_str());

    auto settings = host.settings();
    if (!settings)
        throw std::runtime_error("the plug-in's state does not hold its settings");
    std::printf("plug-in's own settings: %s\n", describe(*settings).c_str());
    if (!o.loadState.empty())
        settings = loadState(o.loadState, host, *settings);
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
        OutputFile file(fileArgument(o.saveState));
        // A failed write is told by commit().
        file.write(state.getData(), state.getSize());
        file.commit();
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
    // Written as the blocks come, so that a long real-time run needs no memory for it.
    std::optional<WavWriter> wav;
    if (!o.out.empty())
        wav.emplace(fileArgument(o.out), rate, written, frames);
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
    {
        wav->finish();
        std::printf("wrote %d channels to %s\n", written, o.out.c_str());
    }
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

// The format of the WAV input, checked against the rates the plug-in takes before its samples are
// read.
WavFormat inspectWavInput(const Options& o)
{
    const WavFormat format = inspectWav(fileArgument(o.in));
    if (format.sampleRate > maxSampleRate)
        throw std::runtime_error(o.in + " is at " + std::to_string(format.sampleRate) +
                                 " Hz; the plug-in runs at rates up to " + printed(maxSampleRate) +
                                 " Hz");
    return format;
}

// Refuses a WAV input whose run would not fit in memory, before its samples are read.
void checkMemoryForWav(const Options& o, const WavFormat& format, double floatsEachFrame)
{
    checkMemory(static_cast<double>(format.frames), floatsEachFrame,
                [&]
                {
                    return o.in + ": a run of its " + std::to_string(format.frames) +
                           " frames of " + std::to_string(format.channels) + " channels";
                });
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
        const WavFormat format = inspectWavInput(o);
        checkMemoryForWav(o, format, floatsPerFrame(o, false, format.channels, false, 0));
        const Recording input = readWav(fileArgument(o.in));
        char source[512];
        std::snprintf(source, sizeof source, "%s: %.1f s of %d channels at %g Hz", o.in.c_str(),
                      input.audio.getNumSamples() / input.sampleRate, input.audio.getNumChannels(),
                      input.sampleRate);
        writeDirectionMap(input.audio, input.sampleRate, settings, {}, source, fileArgument(o.map));
        return 0;
    }
    const double rate = o.rate.value_or(48000.0);
    checkTiming(o, rate, "", true, true);
    checkMemoryForSeconds(o, rate, floatsPerFrame(o, true, capsuleChannels, false, 0));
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
    std::optional<WavFormat> wavFormat;
    if (!o.in.empty())
    {
        wavFormat = inspectWavInput(o);
        for (const std::string& warning : wavFormat->warnings)
            std::printf("warning: %s\n", warning.c_str());
        if (o.rate && *o.rate != wavFormat->sampleRate)
            std::printf("note: %s is at %u Hz; --rate ignored\n", o.in.c_str(),
                        wavFormat->sampleRate);
    }
    const double rate = wavFormat ? wavFormat->sampleRate : o.rate.value_or(48000.0);
    // Without a WAV input the run simulates --seconds, or records them from a device.
    if (!wavFormat)
        checkTiming(o, rate, "", true, true);

    Vst3Host host(fileArgument(o.plugin), rate, o.block);
    int status = 0;
    const PluginSettings settings = configure(o, host, status);
    const bool fromDevice = isDeviceInput(settings.input);
    const bool offline = !o.realtime && !fromDevice;
    if (!o.plotWindows.empty() && offline)
        throw std::runtime_error("--plot-windows goes with a real-time run (--realtime or a "
                                 "device input)");
    // A device brings its own signal; the host's inputs stay silent then, for --seconds.
    const bool simulated = !wavFormat && !fromDevice;
    if (wavFormat && fromDevice)
        checkTiming(o, rate, o.in, true, false);
    if (simulated)
        checkMemoryForSeconds(
            o, rate, floatsPerFrame(o, true, capsuleChannels, offline, host.outputChannels()));

    std::optional<Recording> wavInput;
    if (wavFormat && !fromDevice)
    {
        checkMemoryForWav(
            o, *wavFormat,
            floatsPerFrame(o, false, wavFormat->channels, offline, host.outputChannels()));
        wavInput = readWav(fileArgument(o.in));
        if (const auto warning = channelCountWarning(o.in, wavInput->audio.getNumChannels(),
                                                     capsuleChannels, host.inputChannels()))
            std::printf("warning: %s\n", warning->c_str());
    }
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
    if (!offline)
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
    keepAwayFromDisplaysNotGiven();
    // A reader that closes a pipe the output goes to, and a file-size limit, are write errors that
    // the host reports (and after which it removes its temporary file), not ends of the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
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
