// The array device node on the simulated interface: names, rates, format, opening, re-chunking
// of callbacks into exact blocks, the interface's clock, stalls and the injected faults.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/Graph.h"
#include "engine/model/SimulatedArraySignal.h"
#include "plugin/AudioDevice.h"
#include "plugin/platform/SimulatedArrayDevice.h"
#include "support/BuildKind.h"
#include "support/CaseName.h"
#include "support/engine/BlockCollector.h"
#include "support/engine/CapturedErrors.h"
#include "support/engine/DrivenClock.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using test::DrivenClock;

// Keeps every block and the time stamp announced before it.
class StampedCollector : public test::BlockCollector
{
public:
    void timestamp(int64_t time, AudioNodeBase*) override { stamps.push_back(time); }
    std::vector<int64_t> stamps;
};

// Counts frames only, for long runs.
class FrameCounter : public AudioSink
{
public:
    void process(Block block, AudioNodeBase*) override
    {
        frames.fetch_add(block.frames, std::memory_order_relaxed);
        if (block.frames != expectedFrames)
            wrongBlocks.fetch_add(1, std::memory_order_relaxed);
    }
    int64_t expectedFrames = 0;
    std::atomic<int64_t> frames{0};
    std::atomic<int64_t> wrongBlocks{0};
};

SimulatedArrayDevice& simulated(AudioDevice& device)
{
    return dynamic_cast<SimulatedArrayDevice&>(*device.ioDevice);
}

// Waits (in real time, only as a guard against a hang) until the interface's stream has passed
// at least `frames` frames, delivered or lost to overruns.
void waitForFrames(AudioDevice& device, int64_t frames)
{
    const auto passed = [&]
    { return simulated(device).framesDelivered() + simulated(device).framesLost(); };
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (passed() < frames)
    {
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp)
            << "the interface passed only " << passed() << " of " << frames << " frames";
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// An interface whose buffer has no bound, for the tests that move its clock on by more than a
// real interface buffers (or faster than its thread may follow): a late thread catches up and
// delivers every frame.
SimulatedArrayConfig withoutOverruns()
{
    SimulatedArrayConfig config;
    config.bufferPeriods = 0;
    return config;
}

// A device linked to a sink that asks for rate, opened on the driven clock.
struct Rig
{
    Rig(SimulatedArrayConfig config, double rate, int blockFrames = 0)
        : type(std::move(config), clock), device("velkaron 0A1B2C", nullptr, type, clock)
    {
        if (blockFrames > 0)
            device.setN(blockFrames, nullptr);
        connect(&device, &sink);
        sink.setFs(rate, nullptr);
        device.start(nullptr);
    }

    DrivenClock clock;
    SimulatedArrayDeviceType type;
    AudioDevice device;
    StampedCollector sink;
};

// ---------------------------------------------------------------------------
// Names

TEST(ArrayDeviceNames, FindsTheArraysAmongTheInputDevicesInListOrder)
{
    SimulatedArrayConfig config;
    config.deviceNames = {"Speakers", "velkaron 0a1B2c", "Mic (velkaron 00FF00 USB)",
                          "velkaron 12345"};
    SimulatedArrayDeviceType type(config);

    EXPECT_EQ(listInputDevices(type), config.deviceNames);
    EXPECT_EQ(findArrayDevices(type),
              (std::vector<std::string>{"velkaron 0a1B2c", "Mic (velkaron 00FF00 USB)"}));
}

struct NameCase
{
    const char* name;
    bool isArray;
};

void PrintTo(const NameCase& c, std::ostream* out)
{
    *out << '"' << c.name << '"';
}

class ArrayDeviceName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ArrayDeviceName, IsRecognisedByTheProductWordAndSixHexDigits)
{
    EXPECT_EQ(isArrayDeviceName(GetParam().name), GetParam().isArray);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArrayDeviceName,
    ::testing::Values(NameCase{"velkaron 0A1B2C", true}, NameCase{"velkaron abcdef", true},
                      NameCase{"Mic (velkaron 00FF00 USB)", true},
                      NameCase{"velkaron 0A1B2C3", true}, // six digits found, more may follow
                      NameCase{"xvelkaron 123456", true}, // a search, not a word match
                      NameCase{"velkaron 12345", false}, NameCase{"velkaron 0A1B2G", false},
                      NameCase{"Velkaron 0A1B2C", false}, NameCase{"velkaron  0A1B2C", false},
                      NameCase{"velkaron_0A1B2C", false}, NameCase{"velkaron\t0A1B2C", false},
                      NameCase{"", false}, NameCase{"Speakers", false}),
    [](const auto& info) {
        return test::caseName(info.index, info.param.name, info.param.isArray ? "array" : "other");
    });

// ---------------------------------------------------------------------------
// Rates

struct RateCase
{
    std::vector<double> rates;
    double wanted;
    double fallback;
    double expected;
};

void PrintTo(const RateCase& c, std::ostream* out)
{
    *out << c.rates.size() << " rates, wanted " << c.wanted;
}

class NearestSampleRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(NearestSampleRate, IsTheFirstRateOfLeastDistance)
{
    const RateCase& c = GetParam();
    EXPECT_EQ(nearestSampleRate(c.rates, c.wanted, c.fallback), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NearestSampleRate,
    ::testing::Values(RateCase{{44100, 48000, 96000}, 50000, 0, 48000},
                      RateCase{{48000, 44100}, 46050, 0, 48000}, // a tie keeps the first
                      RateCase{{44100, 48000}, 46050, 0, 44100}, RateCase{{}, 48000, 0, 0},
                      RateCase{{}, 48000, 12345, 12345}, RateCase{{44100}, 192000, 0, 44100},
                      RateCase{{44100, 48000, 96000}, 48000, 0, 48000},
                      RateCase{{96000, 88200, 48000}, 1, 0, 48000},
                      RateCase{{44100, 48000, 96000}, 1e9, 0, 96000}),
    [](const auto& info) {
        return test::caseName(info.index, "wanted", info.param.wanted, "gives",
                              info.param.expected);
    });

// ---------------------------------------------------------------------------
// Creation and format

TEST(AudioDevice, ThrowsForADeviceTheTypeCannotCreate)
{
    SimulatedArrayDeviceType type(SimulatedArrayConfig{});
    try
    {
        AudioDevice device("velkaron 999999", nullptr, type);
        FAIL() << "no exception";
    }
    catch (const std::string& message)
    {
        EXPECT_EQ(message, "Unable to create device velkaron 999999");
    }
}

TEST(AudioDevice, WithNoDeviceFindsNothingAndCreatesNothing)
{
    SimulatedArrayConfig config;
    config.fault = SimulatedArrayFault::noDevice;
    SimulatedArrayDeviceType type(config);

    EXPECT_TRUE(findArrayDevices(type).empty());
    try
    {
        AudioDevice device("velkaron 0A1B2C", nullptr, type);
        FAIL() << "no exception";
    }
    catch (const std::string& message)
    {
        EXPECT_EQ(message, "Unable to create device velkaron 0A1B2C");
    }
}

struct ChannelCase
{
    int interfaceChannels;
    int expectedNch;
};

void PrintTo(const ChannelCase& c, std::ostream* out)
{
    *out << c.interfaceChannels << " interface channels";
}

class DeviceChannels : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(DeviceChannels, AreTheArraysWheneverTheInterfaceHasInputs)
{
    SimulatedArrayConfig config;
    config.inputChannels = GetParam().interfaceChannels;
    SimulatedArrayDeviceType type(config);
    AudioDevice device("velkaron 0A1B2C", nullptr, type);
    EXPECT_EQ(device.nch, GetParam().expectedNch);
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceChannels,
                         ::testing::Values(ChannelCase{84, 84}, ChannelCase{86, 84},
                                           ChannelCase{64, 84}, ChannelCase{1, 84},
                                           ChannelCase{0, 0}),
                         [](const auto& info) {
                             return test::caseName("interfaceChannels",
                                                   info.param.interfaceChannels);
                         });

TEST(AudioDevice, RefusesAnyOtherChannelCountAndKeeps84)
{
    SimulatedArrayDeviceType type(SimulatedArrayConfig{});
    AudioDevice device("velkaron 0A1B2C", nullptr, type);
    AudioSink peer;
    connect(&device, &peer);

    EXPECT_FALSE(device.setNch(2, &peer));
    EXPECT_EQ(device.nch, 84);
    EXPECT_EQ(peer.nch, 84);
    EXPECT_TRUE(device.setNch(84, &peer));
}

struct SettleCase
{
    std::vector<double> offered;
    double asked;
    double expectedFs;
    int expectedN;
    bool exact;
};

void PrintTo(const SettleCase& c, std::ostream* out)
{
    *out << c.offered.size() << " rates offered, " << c.asked << " asked";
}

class DeviceRate : public ::testing::TestWithParam<SettleCase> {};

TEST_P(DeviceRate, SettlesOnTheNearestOfferedRateWith4msBlocks)
{
    const SettleCase& c = GetParam();
    SimulatedArrayConfig config;
    config.sampleRates = c.offered;
    SimulatedArrayDeviceType type(config);
    AudioDevice device("velkaron 0A1B2C", nullptr, type);
    AudioSink peer;
    connect(&device, &peer);
    peer.fs = c.asked; // as the peer that asks for a rate has it

    EXPECT_EQ(device.setFs(c.asked, &peer), c.exact);
    EXPECT_EQ(device.fs, c.expectedFs);
    EXPECT_EQ(peer.fs, c.expectedFs); // the settled rate goes back to the chain
    EXPECT_EQ(device.n, c.expectedN);
    EXPECT_EQ(peer.n, c.expectedN);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceRate,
    ::testing::Values(SettleCase{{44100}, 48000, 44100, 176, false},
                      SettleCase{{44100, 48000, 96000}, 50000, 48000, 192, false},
                      SettleCase{{44100, 48000, 96000}, 96000, 96000, 384, true},
                      SettleCase{{48000}, 48000, 48000, 192, true},
                      // No usable rate: never 0; the rate asked for stays, answered false.
                      SettleCase{{}, 48000, 48000, 192, false},
                      SettleCase{{0.0, -44100.0}, 44100, 44100, 176, false}),
    [](const auto& info) {
        return test::caseName(info.index, "asked", info.param.asked, "gives",
                              info.param.expectedFs);
    });

TEST(AudioDevice, WithNoUsableRateDoesNotOpen)
{
    SimulatedArrayConfig config;
    config.sampleRates = {};
    SimulatedArrayDeviceType type(config);
    AudioDevice device("velkaron 0A1B2C", nullptr, type);
    AudioSink peer;
    connect(&device, &peer);
    device.setFs(48000, &peer);

    EXPECT_FALSE(device.open());
    EXPECT_FALSE(device.isRunning());
    EXPECT_TRUE(device.hasStalled());
}

TEST(AudioDevice, WithoutARateDoesNotOpen)
{
    SimulatedArrayDeviceType type(SimulatedArrayConfig{});
    AudioDevice device("velkaron 0A1B2C", nullptr, type);
    EXPECT_FALSE(device.open());
    EXPECT_FALSE(device.ioDevice->isOpen());
}

// ---------------------------------------------------------------------------
// Opening and closing

TEST(AudioDevice, OpensStartsAndClosesTheInterface)
{
    Rig rig(withoutOverruns(), 48000);
    AudioDevice& device = rig.device;
    EXPECT_TRUE(device.stopped.load());
    EXPECT_EQ(device.secondsSinceLastCallback(), -1.0);
    EXPECT_EQ(device.uptime(), -1.0);

    ASSERT_TRUE(device.open());
    EXPECT_TRUE(device.ioDevice->isOpen());
    EXPECT_TRUE(device.isRunning());
    EXPECT_FALSE(device.stopped.load());
    EXPECT_EQ(device.ioDevice->getCurrentSampleRate(), 48000.0);
    EXPECT_EQ(device.ioDevice->getCurrentBufferSizeSamples(), 192);
    EXPECT_EQ(device.ioDevice->getActiveInputChannels().countNumberOfSetBits(), 84);
    EXPECT_EQ(device.getAvailableSampleRates(),
              (std::vector<double>{44100.0, 48000.0, 88200.0, 96000.0}));

    rig.clock.advanceSeconds(0.5);
    EXPECT_DOUBLE_EQ(device.uptime(), 0.5);
    waitForFrames(device, 24000);
    EXPECT_DOUBLE_EQ(device.secondsSinceLastCallback(), 0.0);

    device.close();
    EXPECT_FALSE(device.ioDevice->isOpen());
    EXPECT_FALSE(device.isRunning());
    EXPECT_TRUE(device.stopped.load());
    EXPECT_TRUE(device.hasStalled());
    EXPECT_EQ(device.uptime(), -1.0);
}

TEST(AudioDevice, OpenFailureIsReportedWithoutStarting)
{
    SimulatedArrayConfig config;
    config.fault = SimulatedArrayFault::openFailure;
    Rig rig(config, 48000);

    EXPECT_FALSE(rig.device.open());
    EXPECT_FALSE(rig.device.ioDevice->isPlaying());
    EXPECT_FALSE(rig.device.isRunning());
    EXPECT_TRUE(rig.device.hasStalled());
}

// ---------------------------------------------------------------------------
// Blocks

struct ChunkCase
{
    int blockFrames;
    std::vector<int> callbackSizes; // empty: the interface honours the block length
    int interfaceChannels;
};

void PrintTo(const ChunkCase& c, std::ostream* out)
{
    *out << "n = " << c.blockFrames << ", " << c.callbackSizes.size() << " callback sizes, "
         << c.interfaceChannels << " channels";
}

class DeviceBlocks : public ::testing::TestWithParam<ChunkCase> {};

// Every block has exactly n frames of 84 channels, and together they are the interface's
// frames in order: nothing lost, nothing repeated, nothing truncated.
TEST_P(DeviceBlocks, AreExactBlocksOfTheInterfacesFramesInOrder)
{
    const ChunkCase& c = GetParam();
    // The clock moves on in steps without waiting for the interface's thread.
    SimulatedArrayConfig config = withoutOverruns();
    config.callbackSizes = c.callbackSizes;
    config.inputChannels = c.interfaceChannels;
    Rig rig(config, 48000, c.blockFrames);
    ASSERT_EQ(rig.device.n, c.blockFrames);
    ASSERT_TRUE(rig.device.open());

    // 0.25 s in small steps, so that the interface runs its callbacks one after another.
    for (int step = 0; step < 50; ++step)
        rig.clock.advanceSeconds(0.005);
    waitForFrames(rig.device, 12000 - 1024);
    rig.device.close();

    const int64_t delivered = simulated(rig.device).framesDelivered();
    const StampedCollector& sink = rig.sink;
    ASSERT_EQ(static_cast<int64_t>(sink.blockFrames.size()), delivered / c.blockFrames);
    for (const int64_t frames : sink.blockFrames)
        ASSERT_EQ(frames, c.blockFrames);
    ASSERT_EQ(sink.lastChannels, 84);
    ASSERT_EQ(sink.stamps.size(), sink.blockFrames.size());
    EXPECT_TRUE(std::is_sorted(sink.stamps.begin(), sink.stamps.end()));

    const SimulatedArraySignal reference(config.scene, 48000, c.interfaceChannels);
    const int64_t frames = static_cast<int64_t>(sink.samples.size()) / 84;
    int64_t mismatches = 0;
    for (int64_t i = 0; i < frames; ++i)
        for (int ch = 0; ch < 84; ++ch)
        {
            const float expected = ch < c.interfaceChannels ? reference.sample(i, ch) : 0.0f;
            if (sink.samples[static_cast<size_t>(i * 84 + ch)] != expected)
                ++mismatches;
        }
    EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceBlocks,
                         ::testing::Values(ChunkCase{192, {}, 84}, ChunkCase{192, {256}, 84},
                                           ChunkCase{192, {100, 300, 17, 1024, 192}, 84},
                                           ChunkCase{176, {1}, 84}, ChunkCase{192, {191, 193}, 84},
                                           ChunkCase{384, {64}, 86}, ChunkCase{192, {250}, 64}),
                         [](const auto& info)
                         {
                             return test::caseName(info.index, "block", info.param.blockFrames,
                                                   "callbacks", info.param.callbackSizes.size(),
                                                   "channels", info.param.interfaceChannels);
                         });

TEST(AudioDevice, StampsEachBlockWithTheArrivalOfItsLastFrame)
{
    SimulatedArrayConfig config;
    config.callbackSizes = {480}; // 10 ms
    Rig rig(config, 48000, 96);   // 2 ms blocks, five per callback
    ASSERT_TRUE(rig.device.open());
    const int64_t start = simulated(rig.device).startedAt();

    rig.clock.advanceSeconds(0.010);
    waitForFrames(rig.device, 480);
    rig.device.close();

    // The callback comes when its last frame has arrived, at the start + 10 ms.
    ASSERT_EQ(rig.sink.stamps.size(), 5u);
    for (size_t k = 0; k < 5; ++k)
        EXPECT_EQ(rig.sink.stamps[k], start + 2'000'000 * static_cast<int64_t>(k + 1));
}

TEST(AudioDevice, PushesNothingWhileItsCallbacksAreHeld)
{
    Rig rig(withoutOverruns(), 48000);
    ASSERT_TRUE(rig.device.open());
    {
        const auto held = rig.device.holdCallbacks();
        rig.clock.advanceSeconds(0.04);
        waitForFrames(rig.device, 1920);
        EXPECT_TRUE(rig.sink.blockFrames.empty());
    }
    rig.clock.advanceSeconds(0.04);
    waitForFrames(rig.device, 3840);
    rig.device.close();
    EXPECT_EQ(rig.sink.blockFrames.size(), 10u);
}

TEST(AudioDevice, PushesNothingWhileStopped)
{
    Rig rig(withoutOverruns(), 48000);
    ASSERT_TRUE(rig.device.open());
    rig.device.stop(nullptr);
    rig.clock.advanceSeconds(0.04);
    waitForFrames(rig.device, 1920);
    rig.device.close();
    EXPECT_TRUE(rig.sink.blockFrames.empty());
    EXPECT_NE(rig.device.lastCallbackTime.load(), 0);
}

// ---------------------------------------------------------------------------
// The interface's clock

class DeviceClock : public ::testing::TestWithParam<double> {};

// Frames counted against the interface's own (driven) clock give its skewed rate.
TEST_P(DeviceClock, RunsAtTheSkewedRate)
{
    const double ppm = GetParam();
    // The clock moves on by the whole run at once: the thread catches up with all of it.
    SimulatedArrayConfig config = withoutOverruns();
    config.clockPpm = ppm;
    config.inputChannels = 2; // only the count matters here
    DrivenClock clock;
    SimulatedArrayDeviceType type(config, clock);
    AudioDevice device("velkaron 0A1B2C", nullptr, type, clock);
    FrameCounter counter;
    counter.expectedFrames = 192;
    connect(&device, &counter);
    counter.setFs(48000, nullptr);
    device.start(nullptr);
    ASSERT_TRUE(device.open());

    // One 192-frame block is 4 ppm of 1000 s at 48 kHz. The sanitizers run a quarter of the time,
    // with the bound scaled to match.
    const double seconds = test::sanitizedBuild ? 250.0 : 1000.0;
    clock.advanceSeconds(seconds);
    const double expected = 48000.0 * (1.0 + ppm * 1e-6) * seconds;
    waitForFrames(device, static_cast<int64_t>(expected) - 192);
    device.close();

    const int64_t frames = counter.frames.load();
    EXPECT_EQ(counter.wrongBlocks.load(), 0);
    EXPECT_LE(static_cast<double>(frames), expected);
    EXPECT_GT(static_cast<double>(frames), expected - 2 * 192);
    const double measuredPpm = (static_cast<double>(frames) / (48000.0 * seconds) - 1.0) * 1e6;
    EXPECT_NEAR(measuredPpm, ppm, 10.0 * 1000.0 / seconds);
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceClock, ::testing::Values(0.0, 200.0, -200.0, 1000.0),
                         [](const auto& info) { return test::caseName("ppm", info.param); });

// A thread that falls behind the interface's clock by more than its buffer (4 callbacks of 192
// frames: 768 frames, 16 ms at 48 kHz) overruns it, as a real interface does: the callbacks that
// fell due meanwhile are lost, the next one comes at its own time with the frames that follow
// them, the blocks' stamps show the gap to a tracker as any late data, and the standard error
// stream names the device and what it lost, once until the interface stops.
TEST(SimulatedArrayDevice, OverrunsWhenItsThreadFallsBehindByMoreThanItsBuffer)
{
    const SimulatedArrayConfig config;
    std::string errors;
    Rig rig(config, 48000);
    {
        const test::CapturedErrors captured;
        ASSERT_TRUE(rig.device.open());
        const int64_t start = simulated(rig.device).startedAt();
        rig.clock.advance(4'000'000);
        waitForFrames(rig.device, 192);
        // 100 ms more at once: the callbacks that complete frames 384 to 4992 are lost.
        rig.clock.advance(100'000'000);
        waitForFrames(rig.device, 4992);
        rig.clock.advance(4'000'000);
        waitForFrames(rig.device, 5184);
        // Falling behind again loses again (frames 5184 to 7488), without another line.
        rig.clock.advance(50'000'000);
        waitForFrames(rig.device, 7488);
        rig.clock.advance(4'000'000);
        waitForFrames(rig.device, 7680);
        rig.device.close();
        errors = captured.text();
        EXPECT_EQ(rig.sink.stamps, (std::vector<int64_t>{start + 4'000'000, start + 108'000'000,
                                                         start + 162'000'000}));
    }
    EXPECT_EQ(simulated(rig.device).framesDelivered(), 576);
    EXPECT_EQ(simulated(rig.device).callbacksMade(), 3);
    EXPECT_EQ(simulated(rig.device).framesLost(), 4800 + 2304);
    EXPECT_EQ(errors, "Simulated array velkaron 0A1B2C overran its buffer of 768 frames (16 ms): "
                      "4800 frames (100 ms) lost; later overruns until it stops are not "
                      "reported\n");

    // What arrived is the array's signal at the stream's position: the lost frames are gone.
    const SimulatedArraySignal reference(config.scene, 48000, 84);
    ASSERT_EQ(rig.sink.samples.size(), 3u * 192 * 84);
    const int64_t firstFrames[] = {0, 4992, 4992 + 192 + 2304};
    int64_t mismatches = 0;
    for (size_t block = 0; block < 3; ++block)
        for (int64_t j = 0; j < 192; ++j)
            for (int ch = 0; ch < 84; ++ch)
                mismatches += rig.sink.samples[(block * 192 + static_cast<size_t>(j)) * 84 +
                                               static_cast<size_t>(ch)] !=
                              reference.sample(firstFrames[block] + j, ch);
    EXPECT_EQ(mismatches, 0);
}

// ---------------------------------------------------------------------------
// Stalls

TEST(AudioDevice, WithoutAnyCallbackStallsAfter16BlockDurations)
{
    SimulatedArrayConfig config;
    config.fault = SimulatedArrayFault::stall;
    config.stallAfterSeconds = 0.0;
    Rig rig(config, 48000); // 192-frame blocks of 4 ms
    ASSERT_TRUE(rig.device.open());

    EXPECT_FALSE(rig.device.hasStalled());
    rig.clock.advance(16 * 4'000'000 - 1000);
    EXPECT_FALSE(rig.device.hasStalled());
    rig.clock.advance(2000);
    EXPECT_TRUE(rig.device.hasStalled());
    EXPECT_EQ(simulated(rig.device).callbacksMade(), 0);
}

TEST(AudioDevice, StallsWhenCallbacksPauseFor8BlockDurations)
{
    SimulatedArrayConfig config;
    config.fault = SimulatedArrayFault::stall;
    config.stallAfterSeconds = 0.2; // 50 blocks
    Rig rig(config, 48000);
    ASSERT_TRUE(rig.device.open());

    for (int block = 1; block <= 50; ++block)
    {
        rig.clock.advance(4'000'000);
        waitForFrames(rig.device, 192 * block);
        ASSERT_FALSE(rig.device.hasStalled()) << "block " << block;
    }
    // Nothing more arrives: within 8 block durations of the last callback still fine.
    rig.clock.advance(8 * 4'000'000 - 1000);
    EXPECT_FALSE(rig.device.hasStalled());
    rig.clock.advance(2000);
    EXPECT_TRUE(rig.device.hasStalled());
    EXPECT_EQ(simulated(rig.device).framesDelivered(), 50 * 192);
    EXPECT_TRUE(rig.device.ioDevice->isPlaying());
}

// A device whose chain is prepared anew at another block length (under the gate, as the
// processor does) while it starts the interface.
class PreparedWhileOpening : public AudioDevice
{
public:
    using AudioDevice::AudioDevice;
    ~PreparedWhileOpening() override { close(); }

    void audioDeviceAboutToStart(juce::AudioIODevice* device) override
    {
        {
            const auto held = holdCallbacks();
            setN(96, nullptr);
        }
        AudioDevice::audioDeviceAboutToStart(device);
    }
};

// The interface would run at a block length the chain no longer has: open says it failed and
// leaves the interface closed.
TEST(AudioDevice, FormatChangedWhileOpeningFailsTheOpen)
{
    DrivenClock clock;
    SimulatedArrayDeviceType type(SimulatedArrayConfig{}, clock);
    PreparedWhileOpening device("velkaron 0A1B2C", nullptr, type, clock);
    StampedCollector sink;
    connect(&device, &sink);
    sink.setFs(48000.0, nullptr);
    ASSERT_EQ(device.n, 192);
    EXPECT_FALSE(device.open());
    EXPECT_FALSE(device.ioDevice->isPlaying());
    EXPECT_FALSE(device.ioDevice->isOpen());
}

// The processor's timer opens the device on the message thread while the host's thread prepares
// the chain it feeds, which sets the device's format under the gate: open reads the format under
// the gate too, so that the thread sanitizer finds no race, and whether or not an open succeeds
// meanwhile, the interface is left closed by the close that follows.
TEST(AudioDevice, OpensWhileAnotherThreadChangesItsFormat)
{
    Rig rig(SimulatedArrayConfig{}, 48000);
    std::atomic<bool> done{false};
    std::thread preparer(
        [&]
        {
            for (int i = 0; !done.load(); ++i)
            {
                {
                    const auto held = rig.device.holdCallbacks();
                    rig.device.setN(i % 2 == 0 ? 96 : 192, nullptr);
                    rig.device.setNch(i % 3 == 0 ? 64 : 84, nullptr);
                }
                std::this_thread::yield();
            }
        });
    for (int round = 0; round < 3; ++round)
    {
        rig.device.open();
        rig.device.close();
        EXPECT_FALSE(rig.device.isRunning());
    }
    done.store(true);
    preparer.join();
    EXPECT_FALSE(rig.device.ioDevice->isOpen());
}

// ---------------------------------------------------------------------------
// Links changing while the interface runs

TEST(AudioDevice, LinksMayChangeUnderTheGateWhileCallbacksRun)
{
    // The clock runs ahead of real time, faster than the interface's thread may follow.
    Rig rig(withoutOverruns(), 48000);
    ASSERT_TRUE(rig.device.open());
    std::atomic<bool> done{false};
    std::thread driver(
        [&]
        {
            while (!done.load())
            {
                rig.clock.advance(1'000'000);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    for (int round = 0; round < 200; ++round)
    {
        FrameCounter other;
        other.expectedFrames = 192;
        {
            const auto held = rig.device.holdCallbacks();
            connect(&rig.device, &other);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        {
            const auto held = rig.device.holdCallbacks();
            disconnect(rig.device, other);
        }
        EXPECT_EQ(other.wrongBlocks.load(), 0);
    }
    done.store(true);
    driver.join();
    rig.device.close();
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
