#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/platform/OpenBlasLibrary.h"
#include "plugin/AudioDevice.h"
#include "plugin/QuorProcessor.h"
#include "plugin/platform/SimulatedArrayDevice.h"
#include "support/engine/CapturedErrors.h"
#include "support/engine/RealtimeCensus.h"
#include "support/juce/ObservedProcessor.h"
#include "support/juce/ProcessorDeviceRig.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

constexpr const char* arrayName = test::simulatedArrayName;
using test::keepsUpInRealTime;
// Long host blocks: the host counts as playing for eight of them (341 ms), which
// leaves room for a slow build's blocks.
constexpr int hostBlockFrames = 2048;

// The simulated array at the given order, with long host blocks.
struct DeviceRig : test::ProcessorDeviceRig
{
    explicit DeviceRig(SimulatedArrayConfig config, int order = -1)
        : ProcessorDeviceRig(std::move(config), order, hostBlockFrames)
    {
    }
};

class DeviceInput : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!openBlas().isLoaded())
            GTEST_SKIP() << "machine: OpenBLAS is needed to build a chain";
    }
};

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
    for (size_t ch = 0; ch < 84 && keepsUpInRealTime; ++ch)
        EXPECT_GT(rig.channelEnergy[ch], 1.0) << "capsule " << ch;
    for (size_t ch = 84; ch < 89; ++ch)
        EXPECT_EQ(rig.channelEnergy[ch], 0.0) << "channel " << ch;
    if (keepsUpInRealTime)
    {
        EXPECT_TRUE(rig.processor.hasDevice());
        EXPECT_EQ(rig.processor.getInput(), arrayName);
    }

    // Eight host blocks after the last callback the host counts as stopped.
    std::this_thread::sleep_for(
        std::chrono::duration<double>(10.0 * hostBlockFrames / DeviceRig::hostRate));
    rig.processor.runDeviceTimer();
    EXPECT_FALSE(rig.processor.hasDevice());
    if (!keepsUpInRealTime)
        return;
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
    if (keepsUpInRealTime)
    {
        EXPECT_TRUE(rig.processor.hasDevice()) << "detached, still open";
    }
    rig.hostBlock();
    rig.processor.runDeviceTimer();
    // The orphan went; the new chain got a device of its own at the same tick (unless a slow
    // build's device counted as stalled and the input fell back to "none").
    if (keepsUpInRealTime || rig.processor.getInput() == arrayName)
    {
        EXPECT_TRUE(rig.processor.hasDevice());
    }
    EXPECT_EQ(rig.processor.getOrder(), 2);
    // The wave (0.1 at the centre) gives the omni channel alone about 10 per block; the
    // status words alone would give under 1e-8.
    // Up to three seconds: a loaded machine may hold the chain's encoding thread up for a while.
    double energy = 0.0;
    for (int second = 0; second < 3 && energy <= 1.0; ++second)
        energy += rig.play(1.0);
    if (keepsUpInRealTime)
    {
        EXPECT_GT(energy, 1.0) << "the rebuilt chain encodes the array's wave";
    }
}

TEST_F(DeviceInput, FailuresFallBackToNoneWithANotification)
{
    struct Case
    {
        SimulatedArrayFault fault;
        const char* name;
    };
    for (const Case c : {Case{SimulatedArrayFault::noDevice, "no device"},
                         Case{SimulatedArrayFault::openFailure, "open failure"},
                         Case{SimulatedArrayFault::stall, "stall"}})
    {
        SimulatedArrayConfig config;
        config.fault = c.fault;
        config.stallAfterSeconds = 0.1;
        DeviceRig rig(config);
        rig.hostBlock();
        rig.processor.runDeviceTimer();
        // A stall shows only after the device has run a while.
        for (int i = 0; i < 20 && rig.processor.getInput() != QuorProcessor::noInput; ++i)
            rig.play(0.25);
        EXPECT_EQ(rig.processor.getInput(), QuorProcessor::noInput) << c.name;
        EXPECT_FALSE(rig.processor.hasDevice()) << c.name;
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
    FailingDevice(const std::string& name, juce::AudioIODeviceType& type, FailingStep step,
                  Thrown kind)
        : AudioDevice(name, nullptr, type), step(step), kind(kind)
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
        [&](const std::string& name, juce::AudioIODeviceType& type) -> std::unique_ptr<AudioDevice>
        {
            if (failing == nullptr)
                return std::make_unique<AudioDevice>(name, nullptr, type);
            if (failing->step == FailingStep::factory)
                throwAs(failing->kind);
            return std::make_unique<FailingDevice>(name, type, failing->step, failing->kind);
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
    const auto makeDevice = [](const std::string& name, juce::AudioIODeviceType& type)
    {
        return std::unique_ptr<AudioDevice>(
            new FailingDevice(name, type, FailingStep::restart, Thrown::noThread));
    };
    test::ProcessorDeviceRig rig({}, 1, hostBlockFrames, makeDevice);
    rig.hostBlock();
    rig.processor.runDeviceTimer();
    ASSERT_TRUE(rig.processor.hasDevice());
    // Without the timer: on a machine too busy for the host's pace it would take the device for
    // stalled and fall back to "none" before the prepare this test is about.
    rig.play(0.3, false);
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

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
