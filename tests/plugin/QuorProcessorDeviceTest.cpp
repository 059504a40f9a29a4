#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/platform/OpenBlasLibrary.h"
#include "plugin/AudioDevice.h"
#include "plugin/QuorProcessor.h"
#include "plugin/platform/SimulatedArrayDevice.h"
#include "support/CaseName.h"
#include "support/engine/CapturedErrors.h"
#include "support/engine/NeedsOpenBlas.h"
#include "support/engine/RealtimeCensus.h"
#include "support/juce/ObservedProcessor.h"
#include "support/juce/ProcessorDeviceRig.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

constexpr const char* arrayName = test::simulatedArrayName;
constexpr int hostBlockFrames = 2048;

// The simulated array at the given order, with long host blocks.
struct DeviceRig : test::ProcessorDeviceRig
{
    explicit DeviceRig(SimulatedArrayConfig config, int order = -1)
        : ProcessorDeviceRig(std::move(config), order, hostBlockFrames)
    {
    }
};

using DeviceInput = test::NeedsOpenBlas<::testing::Test>;

TEST_F(DeviceInput, OpensWhileTheHostPlaysAndClosesAfterItStops)
{
    DeviceRig rig({});
    ASSERT_NE(rig.processor.getNode(), nullptr);
    EXPECT_NE(rig.processor.getNode()->getBufferTracker(), nullptr);

    // No processBlock yet: the host is not playing.
    rig.processor.runDeviceTimer();
    EXPECT_FALSE(rig.processor.hasDevice());

    rig.hostBlock();
    rig.processor.runDeviceTimer();
    EXPECT_TRUE(rig.processor.hasDevice());
    rig.play(1.0);
    // Raw: every capsule carries the wave (0.1 at the centre, some 10 per channel over the
    // second); the status words alone would give under 1e-8. The five host channels past the
    // capsules stay silent.
    for (size_t ch = 0; ch < 84; ++ch)
        EXPECT_GT(rig.channelEnergy[ch], 1.0) << "capsule " << ch;
    for (size_t ch = 84; ch < 89; ++ch)
        EXPECT_EQ(rig.channelEnergy[ch], 0.0) << "channel " << ch;
    EXPECT_TRUE(rig.processor.hasDevice());
    EXPECT_EQ(rig.processor.getInput(), arrayName);

    // Eight host blocks after the last callback the host counts as stopped.
    rig.pause(7.0 * hostBlockFrames / DeviceRig::hostRate);
    rig.processor.runDeviceTimer();
    EXPECT_TRUE(rig.processor.hasDevice()) << "closed before eight blocks";
    rig.pause(hostBlockFrames / DeviceRig::hostRate);
    rig.processor.runDeviceTimer();
    EXPECT_FALSE(rig.processor.hasDevice());
    EXPECT_EQ(rig.processor.getInput(), arrayName);

    // Playing again opens it again, and the array's signal comes through again.
    rig.hostBlock();
    rig.processor.runDeviceTimer();
    EXPECT_TRUE(rig.processor.hasDevice());
    std::fill(rig.channelEnergy.begin(), rig.channelEnergy.end(), 0.0);
    rig.play(1.0);
    for (size_t ch = 0; ch < 84; ch += 7)
        EXPECT_GT(rig.channelEnergy[ch], 1.0) << "capsule " << ch << " after opening again";
}

TEST_F(DeviceInput, ARebuildUnlinksTheDeviceAndTheTimerDeletesIt)
{
    DeviceRig rig({});
    rig.hostBlock();
    rig.processor.runDeviceTimer();
    ASSERT_TRUE(rig.processor.hasDevice());
    rig.play(0.3);
    rig.processor.setOrder(2);
    EXPECT_TRUE(rig.processor.hasDevice()) << "detached, still open";
    rig.hostBlock();
    rig.processor.runDeviceTimer();
    // The orphan went; the new chain got a device of its own at the same tick.
    EXPECT_TRUE(rig.processor.hasDevice());
    EXPECT_EQ(rig.processor.getInput(), arrayName);
    EXPECT_EQ(rig.processor.getOrder(), 2);
    // The wave (0.1 at the centre) gives the omni channel alone about 10 per second; the
    // status words alone would give under 1e-8.
    EXPECT_GT(rig.play(1.0), 1.0) << "the rebuilt chain encodes the array's wave";
}

// The outputs are silent once the input is "none"; a device that stalls delivered the array's
// signal before.
TEST_F(DeviceInput, FailuresFallBackToNoneWithANotification)
{
    struct Case
    {
        SimulatedArrayFault fault;
        const char* name;
        bool deliversFirst;
    };
    for (const Case c : {Case{SimulatedArrayFault::noDevice, "no device", false},
                         Case{SimulatedArrayFault::openFailure, "open failure", false},
                         Case{SimulatedArrayFault::stall, "stall", true}})
    {
        SimulatedArrayConfig config;
        config.fault = c.fault;
        config.stallAfterSeconds = 0.5;
        DeviceRig rig(config);
        rig.hostBlock();
        rig.processor.runDeviceTimer();
        // A stall shows only after the device has run a while.
        const double energy = rig.play(1.0);
        EXPECT_EQ(energy > 1.0, c.deliversFirst) << c.name;
        EXPECT_EQ(rig.processor.getInput(), QuorProcessor::noInput) << c.name;
        EXPECT_FALSE(rig.processor.hasDevice()) << c.name;
        EXPECT_EQ(rig.play(0.2), 0.0) << c.name;
        test::deliverNotifications();
        EXPECT_GE(rig.notes.input, 1) << c.name;
    }
}

// An interface that offers only rates beyond the highest any chain is built for is not run at
// them: the chain keeps the host's rate, at which the interface does not open, and the input
// falls back to "none", silent, without the gigabytes a chain at the interface's rate would take.
TEST_F(DeviceInput, InterfaceRatesAboveTheHighestAreNotUsed)
{
    SimulatedArrayConfig config;
    config.sampleRates = {1e7};
    DeviceRig rig(config, 5);
    std::string errors;
    long long peak = 0;
    {
        const test::CapturedErrors captured;
        const test::AllocationPeak allocation;
        for (int tick = 0; tick < 20 && rig.processor.getInput() != QuorProcessor::noInput; ++tick)
        {
            rig.hostBlock();
            rig.processor.runDeviceTimer();
        }
        peak = allocation.bytes();
        errors = captured.text();
    }
    EXPECT_LT(peak, 1LL << 30);
    EXPECT_EQ(rig.processor.getInput(), QuorProcessor::noInput);
    EXPECT_FALSE(rig.processor.hasDevice());
    EXPECT_NE(errors.find(std::string("Unable to start ") + arrayName), std::string::npos)
        << errors;
    EXPECT_EQ(rig.hostBlock(), 0.0);
}

// Where a device of the timer fails, and with what.
enum class FailingStep
{
    factory, // making the device
    format,  // linking it (the chain's rate offered to it)
    start,   // starting the chain it feeds
    open,    // opening the interface
    restart, // starting the chain again, once it runs
};

enum class Thrown
{
    noMemory, // std::bad_alloc
    noThread, // std::system_error, as when no thread can be made
    runtime,  // std::runtime_error
    text,     // a std::string, as the device's own failures
    unknown,  // anything else
};

[[noreturn]] void throwAs(Thrown kind)
{
    switch (kind)
    {
    case Thrown::noMemory:
        throw std::bad_alloc();
    case Thrown::noThread:
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread");
    case Thrown::runtime:
        throw std::runtime_error("interface gone");
    case Thrown::text:
        throw std::string("Unable to create device ") + arrayName;
    case Thrown::unknown:
        break;
    }
    throw 7;
}

// A device that throws at one step of being linked, started or opened.
class FailingDevice : public AudioDevice
{
public:
    FailingDevice(const std::string& name, juce::AudioIODeviceType& type, SteadyClock& clock,
                  FailingStep step, Thrown kind)
        : AudioDevice(name, nullptr, type, clock), step(step), kind(kind)
    {
    }
    ~FailingDevice() override { close(); }

    bool fsChanged(AudioNodeBase* from) override
    {
        if (step == FailingStep::format)
            throwAs(kind);
        return AudioDevice::fsChanged(from);
    }
    void start(AudioNodeBase* from) override
    {
        if (step == FailingStep::start || (step == FailingStep::restart && starts > 0))
            throwAs(kind);
        ++starts;
        AudioDevice::start(from);
    }
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override
    {
        if (step == FailingStep::open)
            throwAs(kind);
        AudioDevice::audioDeviceAboutToStart(device);
    }

private:
    FailingStep step;
    Thrown kind;
    int starts = 0;
};

struct TimerFailure
{
    const char* name;
    FailingStep step;
    Thrown kind;
    const char* message; // what the line on the standard error stream says of the exception
};

// Whatever fails while the timer makes, links, starts or opens the device, and whatever it
// throws, nothing leaves the timer: the device goes, the input falls back to "none" (the editor
// is told), the outputs are silent, and the reason is on the standard error stream. A device
// that works opens again when the array is selected again.
TEST_F(DeviceInput, AnyFailureOfTheTimersDeviceFallsBackToNone)
{
    const std::string start = std::string("Unable to start ") + arrayName;
    const std::string create = std::string("Unable to create device ") + arrayName;
    const TimerFailure cases[] = {
        {"no memory to make it", FailingStep::factory, Thrown::noMemory, "std::bad_alloc"},
        {"no thread to make it", FailingStep::factory, Thrown::noThread, "thread: "},
        {"its own message", FailingStep::factory, Thrown::text, ""},
        {"something unknown", FailingStep::factory, Thrown::unknown, "unknown exception"},
        {"no memory to link it", FailingStep::format, Thrown::noMemory, "std::bad_alloc"},
        {"no thread to start the chain", FailingStep::start, Thrown::noThread, "thread: "},
        {"an error opening it", FailingStep::open, Thrown::runtime, "interface gone"},
    };
    const TimerFailure* failing = nullptr; // the case at hand; none: a device that works
    test::ProcessorDeviceRig rig(
        {}, -1, hostBlockFrames,
        [&](const std::string& name, juce::AudioIODeviceType& type,
            SteadyClock& clock) -> std::unique_ptr<AudioDevice>
        {
            if (failing == nullptr)
                return std::make_unique<AudioDevice>(name, nullptr, type, clock);
            if (failing->step == FailingStep::factory)
                throwAs(failing->kind);
            return std::make_unique<FailingDevice>(name, type, clock, failing->step, failing->kind);
        });
    for (const TimerFailure& c : cases)
    {
        SCOPED_TRACE(c.name);
        failing = &c;
        // No message loop until the timer has run here: the processor's own 5 Hz timer would
        // run the device timer there as well.
        const int selections = rig.processor.getInput() == arrayName ? 0 : 1;
        rig.processor.setInput(arrayName);
        const int notified = rig.notes.input;
        rig.hostBlock();
        std::string errors;
        {
            test::CapturedErrors captured;
            EXPECT_NO_THROW(rig.processor.runDeviceTimer());
            errors = captured.text();
        }
        EXPECT_EQ(rig.processor.getInput(), QuorProcessor::noInput);
        EXPECT_FALSE(rig.processor.hasDevice());
        EXPECT_EQ(rig.processor.getNode(), nullptr);
        // A system error's text goes on with the system's own words.
        const std::string expected =
            c.kind == Thrown::text
                ? create + "\n"
                : (c.step == FailingStep::factory ? create : start) + ": " + c.message;
        EXPECT_EQ(errors.substr(0, expected.size()), expected);
        EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "one line: " << errors;
        EXPECT_EQ(rig.hostBlock(), 0.0);
        test::deliverNotifications();
        EXPECT_EQ(rig.notes.input - notified, selections + 1) << "then none";
    }

    failing = nullptr;
    rig.processor.setInput(arrayName);
    rig.hostBlock();
    rig.processor.runDeviceTimer();
    EXPECT_TRUE(rig.processor.hasDevice());
    EXPECT_EQ(rig.processor.getInput(), arrayName);
}

// The host prepares again while the device runs, and the chain cannot start again: the prepare
// returns as usual, the device is unlinked before the chain goes (its callbacks go on meanwhile),
// and the input falls back to "none".
TEST_F(DeviceInput, AChainThatCannotStartAgainFallsBackToNone)
{
    const auto makeDevice = [](const std::string& name, juce::AudioIODeviceType& type,
                               SteadyClock& clock)
    {
        return std::unique_ptr<AudioDevice>(
            new FailingDevice(name, type, clock, FailingStep::restart, Thrown::noThread));
    };
    test::ProcessorDeviceRig rig({}, 1, hostBlockFrames, makeDevice);
    rig.hostBlock();
    rig.processor.runDeviceTimer();
    ASSERT_TRUE(rig.processor.hasDevice());
    rig.play(0.3);
    ASSERT_EQ(rig.processor.getInput(), arrayName);
    std::string errors;
    {
        test::CapturedErrors captured;
        EXPECT_NO_THROW(rig.processor.prepare(test::ProcessorDeviceRig::hostRate, hostBlockFrames));
        errors = captured.text();
    }
    EXPECT_EQ(rig.processor.getInput(), QuorProcessor::noInput);
    EXPECT_EQ(rig.processor.getNode(), nullptr);
    EXPECT_EQ(errors.rfind("Unable to build the input chain: thread: ", 0), 0u) << errors;
    EXPECT_EQ(rig.hostBlock(), 0.0);
    // The timer deletes the unlinked device.
    rig.processor.runDeviceTimer();
    EXPECT_FALSE(rig.processor.hasDevice());
}

// A device that has the host prepare the processor again, on the host's own thread, while the
// interface opens (after the interface took the format, before it delivers), as a host that
// re-activates the plug-in or changes its block length at that moment does.
class PreparedWhileOpening : public AudioDevice
{
public:
    PreparedWhileOpening(const std::string& name, juce::AudioIODeviceType& type,
                         SteadyClock& clock, std::function<void()> prepare)
        : AudioDevice(name, nullptr, type, clock), prepare(std::move(prepare))
    {
    }
    ~PreparedWhileOpening() override { close(); }

    void audioDeviceAboutToStart(juce::AudioIODevice* device) override
    {
        if (const std::function<void()> now = std::exchange(prepare, nullptr))
            std::thread(now).join();
        AudioDevice::audioDeviceAboutToStart(device);
    }

private:
    std::function<void()> prepare;
};

struct PrepareCase
{
    const char* name;
    std::vector<int> blockLengths; // of the prepares, in turn
    int devicesMade;               // 2 when the prepares rebuilt the chain under the device
};

void PrintTo(const PrepareCase& c, std::ostream* out)
{
    *out << c.name;
}

using DeviceOpening = test::NeedsOpenBlas<::testing::TestWithParam<PrepareCase>>;

// A prepare during the open is no fault of the device: the input stays the array, nothing is
// reported, and the device ends up open in the chain and delivering (the one that was opening,
// or, when the prepare rebuilt the chain, a new one that the next timer tick opens).
TEST_P(DeviceOpening, APrepareMeanwhileKeepsTheInput)
{
    const PrepareCase& c = GetParam();
    int devices = 0;
    test::ProcessorDeviceRig* rig = nullptr;
    test::ProcessorDeviceRig arrayRig(
        {}, -1, hostBlockFrames,
        [&](const std::string& name, juce::AudioIODeviceType& type,
            SteadyClock& clock) -> std::unique_ptr<AudioDevice>
        {
            if (devices++ > 0)
                return std::make_unique<AudioDevice>(name, nullptr, type, clock);
            return std::make_unique<PreparedWhileOpening>(
                name, type, clock,
                [&]
                {
                    // Opening an interface takes its time.
                    rig->clock.moveTo(rig->clock.now() + 1'000'000);
                    for (const int frames : c.blockLengths)
                        rig->processor.prepare(test::ProcessorDeviceRig::hostRate, frames);
                });
        });
    rig = &arrayRig;
    std::string errors;
    {
        test::CapturedErrors captured;
        arrayRig.hostBlock();
        arrayRig.processor.runDeviceTimer();
        EXPECT_EQ(arrayRig.processor.getInput(), arrayName);
        arrayRig.play(1.0);
        errors = captured.text();
    }
    EXPECT_EQ(errors, "");
    EXPECT_EQ(arrayRig.processor.getInput(), arrayName);
    EXPECT_TRUE(arrayRig.processor.hasDevice());
    std::fill(arrayRig.channelEnergy.begin(), arrayRig.channelEnergy.end(), 0.0);
    arrayRig.play(1.0);
    for (size_t ch = 0; ch < 84; ch += 7)
        EXPECT_GT(arrayRig.channelEnergy[ch], 1.0) << "capsule " << ch;
    EXPECT_EQ(devices, c.devicesMade);
    test::deliverNotifications();
    EXPECT_EQ(arrayRig.notes.input, 0) << "the input never changed";
}

INSTANTIATE_TEST_SUITE_P(
    Prepares, DeviceOpening,
    ::testing::Values(PrepareCase{"the same format", {hostBlockFrames}, 1},
                      PrepareCase{"another block length and back", {256, hostBlockFrames}, 2}),
    [](const auto& info) { return test::caseName(info.param.name); });

// The timer's routine look at a device that runs leaves the processor's lock to the host: a
// host callback that comes on the audio thread just while the timer checks the device reaches
// the chain and carries the array's signal, instead of finding the lock held and playing
// silence.
TEST_F(DeviceInput, TheTimersRoutineCheckNeverSilencesAHostBlock)
{
    for (const int order : {-1, 1})
    {
        SCOPED_TRACE(order);
        DeviceRig rig({}, order);
        rig.hostBlock();
        rig.processor.runDeviceTimer();
        ASSERT_TRUE(rig.processor.hasDevice());
        rig.play(1.0);
        BufferTracker* tracker = rig.processor.getNode()->getBufferTracker();
        const int64_t ticks = tracker->tickCount.load();
        double energy = 0.0;
        rig.clock.runAtNextReading([&] { std::thread([&] { energy = rig.hostBlock(); }).join(); });
        rig.processor.runDeviceTimer();
        EXPECT_EQ(tracker->tickCount.load(), ticks + 1) << "the host's block reached the chain";
        EXPECT_GT(energy, 0.0) << "a silent block";
        EXPECT_TRUE(rig.processor.hasDevice());
    }
}

// The timer settles an open it has just made without the processor's lock: a host callback that
// comes on the audio thread while the timer asks the interface what it opened with reaches the
// chain and carries what the array delivered, instead of finding the lock held and playing
// silence.
TEST_F(DeviceInput, TheTimersOpenNeverSilencesAHostBlock)
{
    test::ProcessorDeviceRig* rig = nullptr;
    int64_t ticksBefore = -1;
    int64_t ticksAfter = -1;
    double energy = 0.0;
    test::ProcessorDeviceRig arrayRig(
        {}, -1, hostBlockFrames,
        [&](const std::string& name, juce::AudioIODeviceType& type, SteadyClock& clock)
        {
            auto device = std::make_unique<AudioDevice>(name, nullptr, type, clock);
            auto& stepped = dynamic_cast<test::SteppedArrayDevice&>(*device->ioDevice);
            stepped.whenChannelsAsked = [&]
            {
                if (ticksBefore >= 0)
                    return;
                BufferTracker* tracker = rig->processor.getNode()->getBufferTracker();
                ticksBefore = tracker->tickCount.load();
                std::thread([&] { energy = rig->hostBlock(); }).join();
                ticksAfter = tracker->tickCount.load();
            };
            return device;
        });
    rig = &arrayRig;
    arrayRig.hostBlock();
    arrayRig.processor.runDeviceTimer();
    ASSERT_TRUE(arrayRig.processor.hasDevice());
    ASSERT_GE(ticksBefore, 0) << "the timer never asked the interface for its channels";
    EXPECT_EQ(ticksAfter, ticksBefore + 1) << "the host's block did not reach the chain";
    // The interface delivered for a host block's time meanwhile (its open took that long).
    EXPECT_GT(energy, 1.0) << "a silent block";
    EXPECT_GT(arrayRig.play(1.0), 1.0) << "the device delivers";
}

// A device that, at one of the blocks it pushes, has a callback of its own run first (on the
// interface's thread, the gate held); it counts the blocks it pushes after that one, and those
// among them that it pushes while a control thread asks for its gate.
class InterruptedDevice : public AudioDevice
{
public:
    using AudioDevice::AudioDevice;
    ~InterruptedDevice() override { close(); }

    void process(Block block, AudioNodeBase* from) override
    {
        const int64_t index = pushed++;
        if (index == interruptAt && interrupt)
            interrupt();
        else if (index > interruptAt)
        {
            ++pushedAfter;
            pushedWhileAsked += holdRequested();
        }
        AudioDevice::process(block, from);
    }

    std::function<void()> interrupt;
    int64_t interruptAt = std::numeric_limits<int64_t>::max();
    int64_t pushed = 0;
    int64_t pushedAfter = 0;
    int64_t pushedWhileAsked = 0;
};

struct HostCall
{
    const char* name;
    bool release; // else a prepare at the same format
};

void PrintTo(const HostCall& c, std::ostream* out)
{
    *out << c.name;
}

using HeldDevice = test::NeedsOpenBlas<::testing::TestWithParam<HostCall>>;

// The host releases or prepares the processor again from its own thread while the device's
// thread delivers callbacks back to back, each of several blocks (as an interface that works off
// a backlog): the call waits for the block being pushed when it asks for the device's gate, and
// no block is pushed while it waits; the callbacks that come meanwhile drop their audio. How far
// behind the device is, or how long its callbacks, does not matter. After a release the device
// pushes nothing; after a prepare its signal comes through again.
TEST_P(HeldDevice, AHostCallWaitsForOneDeviceBlockAtMost)
{
    const HostCall& c = GetParam();
    SimulatedArrayConfig config;
    config.callbackSizes = {1920}; // ten blocks of 192 frames
    InterruptedDevice* device = nullptr;
    test::ProcessorDeviceRig rig(
        config, -1, hostBlockFrames,
        [&](const std::string& name, juce::AudioIODeviceType& type, SteadyClock& clock)
        {
            auto made = std::make_unique<InterruptedDevice>(name, nullptr, type, clock);
            device = made.get();
            return made;
        });
    rig.hostBlock();
    rig.processor.runDeviceTimer();
    ASSERT_TRUE(rig.processor.hasDevice());
    ASSERT_NE(device, nullptr);
    // Without the timer: callbacks 40 ms apart count as a stall at its routine check.
    rig.play(0.5, false);

    std::atomic<bool> returned{false};
    std::thread host;
    device->interruptAt = device->pushed + 13; // the fourth block of a callback
    device->interrupt = [&]
    {
        host = std::thread(
            [&]
            {
                if (c.release)
                    rig.processor.releaseResources();
                else
                    rig.processor.prepare(test::ProcessorDeviceRig::hostRate, hostBlockFrames);
                returned.store(true);
            });
        // Bounded in real time only against a hang.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!device->holdRequested() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::yield();
        EXPECT_TRUE(device->holdRequested()) << "the host's call never asked for the gate";
    };
    // The device's thread never pauses: callback after callback until the host's call returns.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!returned.load() && std::chrono::steady_clock::now() < giveUp)
        rig.runDevicesUntil(rig.clock.now() + 40'000'000);
    ASSERT_TRUE(host.joinable()) << "the device never reached the block";
    host.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(device->pushedWhileAsked, 0) << "blocks pushed while the host's call waited";
    if (c.release)
    {
        EXPECT_EQ(device->pushedAfter, 0) << "blocks pushed after the release";
        EXPECT_EQ(rig.hostBlock(), 0.0) << "released";
    }
    else
        EXPECT_GT(rig.play(1.0, false), 1.0) << "the array's signal after the prepare";
}

INSTANTIATE_TEST_SUITE_P(HostCalls, HeldDevice,
                         ::testing::Values(HostCall{"release", true},
                                           HostCall{"prepare again", false}),
                         [](const auto& info) { return test::caseName(info.param.name); });

// A device whose driver is held up for longer than the chain's margin: the tracker counts the
// host blocks it left without their data (a dropout the host hears), so that the plots and tests
// can tell them from blocks the processor skipped; blocks with their data are not counted.
TEST_F(DeviceInput, BlocksThatTheDeviceLeftWithoutDataAreCountedAsDry)
{
    DeviceRig rig({}, -1);
    rig.hostBlock();
    rig.processor.runDeviceTimer();
    rig.play(1.0);
    BufferTracker* tracker = rig.processor.getNode()->getBufferTracker();
    const double steady = rig.hostBlock();
    ASSERT_GT(steady, 1.0);
    // Host blocks for one second: how many ran dry, and whether each of them was a dropout.
    const auto play = [&]
    {
        int dry = 0;
        for (int64_t i = 0; i < std::llround(DeviceRig::hostRate / hostBlockFrames); ++i)
        {
            const int64_t before = tracker->dryTicks.load();
            const double energy = rig.hostBlock();
            if (tracker->dryTicks.load() == before)
                continue;
            ++dry;
            EXPECT_LT(energy, 0.5 * steady) << "a block with its data counted as dry";
        }
        return dry;
    };
    EXPECT_EQ(play(), 0) << "steady, with data for every block";
    rig.type.heldUntil = rig.clock.now() + 200'000'000;
    EXPECT_GE(play(), 1);
    EXPECT_EQ(rig.processor.getInput(), arrayName);
}

struct MisbehavingDevice
{
    const char* name;
    SimulatedArrayConfig config;
    bool fallsBack;       // the input becomes "none"
    const char* says;     // the line on the standard error stream starts with this
    const char* saysAlso; // and holds this
};

SimulatedArrayConfig withChannels(int channels)
{
    SimulatedArrayConfig config;
    config.inputChannels = channels;
    return config;
}

SimulatedArrayConfig withFault(void (*change)(SimulatedArrayConfig&))
{
    SimulatedArrayConfig config;
    change(config);
    return config;
}

void PrintTo(const MisbehavingDevice& c, std::ostream* out)
{
    *out << c.name;
}

using DeviceMessages = test::NeedsOpenBlas<::testing::TestWithParam<MisbehavingDevice>>;

// A device that fails while it runs says which device it is and how it failed, in one line on
// the standard error stream (written by the timer on the message thread), whether the input
// falls back to "none" (a device that stalls) or the device stays and brings what its channels
// carry: the capsules of the channels it has, and silence for the others.
TEST_P(DeviceMessages, SayWhichDeviceFailedAndHow)
{
    const MisbehavingDevice& c = GetParam();
    test::ProcessorDeviceRig rig(c.config, -1, 512);
    std::string errors;
    double energy = 0.0;
    {
        test::CapturedErrors captured;
        rig.hostBlock();
        rig.processor.runDeviceTimer();
        // A device that stays says so when it opens: a second of its audio shows what it brings.
        const int seconds = c.fallsBack ? 10 : 1;
        for (int second = 0; second < seconds && rig.processor.getInput() == arrayName; ++second)
            energy += rig.play(1.0);
        errors = captured.text();
    }
    EXPECT_EQ(rig.processor.getInput(), c.fallsBack ? QuorProcessor::noInput : arrayName);
    if (!c.fallsBack)
    {
        EXPECT_TRUE(rig.processor.hasDevice());
        EXPECT_EQ(energy > 0.0, c.config.inputChannels > 0);
        // The wave gives each capsule some 10 per second; the status words in the least
        // significant bits alone would give under 1e-8.
        for (size_t ch = 0; ch < rig.channelEnergy.size(); ++ch)
            if (static_cast<int>(ch) < c.config.inputChannels)
                EXPECT_GT(rig.channelEnergy[ch], 1.0) << "capsule " << ch;
            else
                EXPECT_LT(rig.channelEnergy[ch], 1e-6) << "channel " << ch;
    }
    const std::string expected = c.says;
    EXPECT_EQ(errors.substr(0, expected.size()), expected) << errors;
    EXPECT_NE(errors.find(c.saysAlso), std::string::npos) << errors;
    EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "one line: " << errors;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DeviceMessages,
    ::testing::Values(
        MisbehavingDevice{"stalls",
                          withFault(
                              [](SimulatedArrayConfig& c)
                              {
                                  c.fault = SimulatedArrayFault::stall;
                                  c.stallAfterSeconds = 0.5;
                              }),
                          true, "Array device velkaron 0A1B2C stalled: no audio for ",
                          " ms (32 ms allowed)"},
        MisbehavingDevice{"irregular callbacks",
                          withFault([](SimulatedArrayConfig& c)
                                    { c.callbackSizes = {1, 4096, 7, 1000, 3}; }),
                          true, "Array device velkaron 0A1B2C stalled: no audio for ",
                          " ms (32 ms allowed); its callbacks brought 1 to 4096 frames where 192 "
                          "were asked for"},
        MisbehavingDevice{"no channels", withChannels(0), false,
                          "Array device velkaron 0A1B2C has no input channels",
                          ": the input stays silent"},
        MisbehavingDevice{"one channel", withChannels(1), false,
                          "Array device velkaron 0A1B2C has 1 input channel for the array's 84 "
                          "capsules",
                          ": capsules 2 to 84 stay silent"},
        MisbehavingDevice{"one channel short", withChannels(83), false,
                          "Array device velkaron 0A1B2C has 83 input channels for the array's 84 "
                          "capsules",
                          ": capsule 84 stays silent"}),
    [](const auto& info) { return test::caseName(info.param.name); });

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
