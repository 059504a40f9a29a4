#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/Graph.h"
#include "plugin/inputs/HardwareInputRaw.h"
#include "support/BuildKind.h"
#include "support/CaseName.h"
#include "support/engine/MetadataWords.h"
#include "support/engine/ScriptedArrayDevice.h"
#include "support/engine/SineContinuity.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

constexpr double pi = 3.141592653589793;
// Model id 2 and 21.5 degrees Celsius, then three words nothing interprets.
const std::array<uint16_t, 5> statusWords{2, 5504, 0xA5C3, 0x0F0F, 0x8001};

// A sine of `amplitude` at `hz` on every capsule at the device's rate, quantised
// to 24 bits and carrying the status words in every frame. The device may still be under
// construction: its rate is read when it asks for samples.
test::ScriptedArrayDevice::Fill sineWithWords(const test::ScriptedArrayDevice* device, double hz,
                                              double amplitude)
{
    return [device, hz, amplitude](int64_t first, int64_t frames, float* out)
    {
        const double deviceRate = device->fs;
        for (int64_t f = 0; f < frames; ++f)
        {
            const double phase = 2.0 * pi * hz * static_cast<double>(first + f) / deviceRate;
            float* frame = out + f * test::ScriptedArrayDevice::capsules;
            std::fill(frame, frame + test::ScriptedArrayDevice::capsules,
                      static_cast<float>(amplitude * std::sin(phase)));
            test::embedWords(frame, test::ScriptedArrayDevice::capsules, statusWords);
        }
    };
}

// The device chain as the processor links it: the host's sink to the node's
// out port, then the device to its in port.
struct RawRig
{
    RawRig(std::vector<double> deviceRates, double hostRate, int hostFrames, double hz = 1000.0)
        : device(std::move(deviceRates), sineWithWords(&device, hz, 0.5)), node(clock),
          hostRate(hostRate), hostFrames(hostFrames)
    {
        sink.setFs(hostRate, nullptr);
        sink.setN(hostFrames, nullptr);
        sink.setNch(84, nullptr);
        connect(&sink, &node.out);
    }

    ~RawRig() { sink.stop(nullptr); }

    void linkDevice() { connect(&node.in, &device); }

    test::TimelineClock clock;
    test::ScriptedArrayDevice device;
    HardwareInputRaw node;
    AudioSink sink;
    double hostRate;
    int hostFrames;
};

TEST(HardwareInputRaw, AsksFor4msBlocksAndPicksTheResamplerByTheDeviceRate)
{
    struct Case
    {
        double deviceRate;
        int deviceFrames;
        bool twoStage;
    };
    for (const Case c : {Case{44100.0, 176, true}, Case{48000.0, 192, true},
                         Case{88200.0, 352, false}, Case{96000.0, 384, false}})
    {
        RawRig rig({c.deviceRate}, 48000.0, 512);
        rig.linkDevice();
        EXPECT_EQ(rig.device.fs, c.deviceRate);
        EXPECT_EQ(rig.node.in.fs, c.deviceRate);
        EXPECT_EQ(rig.device.n, c.deviceFrames) << c.deviceRate;
        EXPECT_EQ(rig.node.in.n, c.deviceFrames) << c.deviceRate;
        EXPECT_EQ(rig.node.isTwoStageResampler(), c.twoStage) << c.deviceRate;
        EXPECT_EQ(rig.node.out.nch, 84);

        rig.sink.start(nullptr);
        EXPECT_DOUBLE_EQ(rig.node.getMargin(), 0.5 * c.deviceFrames / c.deviceRate) << c.deviceRate;
        EXPECT_NEAR(rig.node.getMargin(), 0.002, 1e-5);
        // The margin is set anew at every start.
        rig.node.setMargin(0.5);
        rig.sink.stop(nullptr);
        rig.sink.start(nullptr);
        EXPECT_NEAR(rig.node.getMargin(), 0.002, 1e-5);
    }
}

TEST(HardwareInputRaw, ResamplerCanBeSwitchedBetweenTheTwoKinds)
{
    RawRig rig({48000.0}, 48000.0, 512);
    rig.linkDevice();
    ASSERT_TRUE(rig.node.isTwoStageResampler());
    rig.node.setTwoStageResampler(false);
    EXPECT_FALSE(rig.node.isTwoStageResampler());
    rig.node.setTwoStageResampler(true);
    EXPECT_TRUE(rig.node.isTwoStageResampler());

    // Whichever kind runs, the device's signal reaches the host.
    rig.node.setTwoStageResampler(false);
    rig.sink.start(nullptr);
    test::DeviceHostTimeline timeline(rig.device, rig.clock, 0.0);
    double energy = 0.0;
    for (int i = 0; i < 200; ++i)
    {
        const Block b = timeline.hostCallback(rig.sink, rig.hostFrames, rig.hostRate);
        for (int64_t k = 0; k < b.frames * b.nch; ++k)
            energy += double(b.data[k]) * b.data[k];
    }
    EXPECT_GT(energy, 0.0);
}

TEST(HardwareInputRaw, WithoutADeviceNothingReachesTheHost)
{
    RawRig rig({48000.0}, 48000.0, 512);
    rig.sink.start(nullptr);
    test::DeviceHostTimeline timeline(rig.device, rig.clock, 0.0);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(timeline.hostCallback(rig.sink, rig.hostFrames, rig.hostRate).frames, 0);
    EXPECT_EQ(rig.node.getBufferTracker()->tickCount.load(), 50);
}

struct ClockCase
{
    double hostRate;
    int hostFrames;
    double ppm;
    double seconds;
};

class HardwareInputRawClocks : public ::testing::TestWithParam<ClockCase>
{
};

// The device's sine must reach the host as one unbroken sine at the host's
// rate, its frequency scaled by the device clock's skew, for minutes, with the
// status words in the least significant bits of every output frame.
TEST_P(HardwareInputRawClocks, OutputStaysContinuousAndCarriesTheStatusWords)
{
    const ClockCase c = GetParam();
    const double hz = 1000.0;
    const double amplitude = 0.5;
    RawRig rig({48000.0}, c.hostRate, c.hostFrames, hz);
    rig.linkDevice();
    rig.sink.start(nullptr);
    test::DeviceHostTimeline timeline(rig.device, rig.clock, c.ppm);

    // In host samples, the device's sine runs fast by the device clock's skew.
    const double omega = 2.0 * pi * hz * (1.0 + c.ppm * 1e-6) / c.hostRate;
    test::SineContinuity first(omega);
    test::SineContinuity last(omega);
    const int64_t callbacks = std::llround(c.seconds * c.hostRate / c.hostFrames);
    // Warm-up: the tracker's delay window fills and its bound settles.
    const double settleSeconds = 2.0;
    const int64_t settled = std::llround(settleSeconds * c.hostRate / c.hostFrames);
    int64_t wordsChecked = 0;
    int64_t wordsWrong = 0;
    int64_t shortBlocks = 0;
    for (int64_t i = 0; i < callbacks; ++i)
    {
        const Block b = timeline.hostCallback(rig.sink, rig.hostFrames, c.hostRate);
        if (i < settled)
            continue;
        if (b.frames != c.hostFrames || b.nch != 84)
        {
            ++shortBlocks;
            continue;
        }
        for (int64_t f = 0; f < b.frames; ++f)
        {
            first.add(b.data[f * 84]);
            last.add(b.data[f * 84 + 83]);
        }
        // Every frame carries the words: check the block's last one.
        const float* frame = b.data + (b.frames - 1) * 84;
        for (int ch = 0; ch < 80; ++ch)
        {
            const int64_t q = static_cast<int64_t>(std::floor(double(frame[ch]) * 8388608.0 + 0.5));
            const int expected = (statusWords[size_t(ch / 16)] >> (ch % 16)) & 1;
            wordsWrong += (q & 1) != expected;
        }
        ++wordsChecked;
    }
    EXPECT_EQ(shortBlocks, 0);
    EXPECT_GT(first.count, int64_t((c.seconds - settleSeconds - 0.5) * c.hostRate));
    // The resampler's error and the quantisation to the metadata grid stay far
    // below what a sample dropped or repeated (about 0.065 here) or a jump of a
    // hundredth of a sample would leave.
    EXPECT_LT(first.worst, 2e-4);
    EXPECT_LT(last.worst, 2e-4);
    EXPECT_NEAR(first.rms(), amplitude / std::sqrt(2.0), 0.002);
    EXPECT_NEAR(last.rms(), amplitude / std::sqrt(2.0), 0.002);
    EXPECT_GT(wordsChecked, 0);
    EXPECT_EQ(wordsWrong, 0);
}

// A stretch in which the clocks drift apart by a third of a device block (a fifth under the
// sanitizers).
constexpr double clockSeconds = test::sanitizedBuild ? 4.0 : 7.0;

std::string clockCaseName(const testing::TestParamInfo<ClockCase>& info)
{
    return test::caseName("fs", info.param.hostRate, "block", info.param.hostFrames, "ppm",
                          info.param.ppm, "seconds", info.param.seconds);
}

INSTANTIATE_TEST_SUITE_P(DeviceAt48k, HardwareInputRawClocks,
                         ::testing::Values(ClockCase{48000.0, 512, 200.0, clockSeconds},
                                           ClockCase{48000.0, 512, -200.0, clockSeconds},
                                           ClockCase{44100.0, 441, 200.0, clockSeconds},
                                           ClockCase{44100.0, 441, -200.0, clockSeconds}),
                         clockCaseName);

// The device's thread held up while the interface keeps recording: its blocks come late, then
// one after the other. Held up for less than the tracker's headroom and the host's wait for
// late data, nothing is lost. For longer, the output drops out and the tracker starts its
// statistics afresh; when its delay window is full again (about 2.7 s later) the measured drift
// takes over the published rate in one step, which the resampler may answer with one more skip
// of a fraction of a frame (its read position leaving its range). From then on the host hears
// the unbroken sine at its level again; full blocks throughout. Twenty seconds of device time:
// for optimised builds (minutes under the sanitizers; the tracker's own tests cover its late
// path there).
#if KORVAT_OPTIMISED_BUILD
TEST(HardwareInputRaw, RecoversFromADeviceHeldUp)
{
    struct HoldCase
    {
        double milliseconds;
        bool dropsOut;
    };
    for (const HoldCase c : {HoldCase{7.0, false}, HoldCase{30.0, true}})
    {
        SCOPED_TRACE(c.milliseconds);
        const double hz = 1000.0;
        const double amplitude = 0.5;
        const double ppm = -200.0;
        RawRig rig({48000.0}, 48000.0, 512, hz);
        rig.linkDevice();
        rig.sink.start(nullptr);
        test::DeviceHostTimeline timeline(rig.device, rig.clock, ppm);
        const double omega = 2.0 * pi * hz * (1.0 + ppm * 1e-6) / rig.hostRate;
        const auto callbackAt = [&](double seconds)
        { return std::llround(seconds * rig.hostRate / rig.hostFrames); };
        const int64_t settled = callbackAt(2.0);
        const int64_t held = callbackAt(4.0);
        // The sine until the tracker's drift has taken over again, then from 3.5 s after the hold.
        const int64_t recovered = held + callbackAt(3.5);
        test::SineContinuity around(omega);
        test::SineContinuity after(omega);
        int64_t shortBlocks = 0;
        for (int64_t i = 0; i < callbackAt(10.0); ++i)
        {
            if (i == held)
                timeline.heldUntil = rig.clock.now() + std::llround(c.milliseconds * 1e6);
            const Block b = timeline.hostCallback(rig.sink, rig.hostFrames, rig.hostRate);
            if (i < settled)
                continue;
            if (b.frames != rig.hostFrames)
            {
                ++shortBlocks;
                continue;
            }
            test::SineContinuity& watch = i < recovered ? around : after;
            for (int64_t f = 0; f < b.frames; ++f)
                watch.add(b.data[f * 84]);
        }
        EXPECT_EQ(shortBlocks, 0);
        // A dropped or repeated sample leaves about 0.065 here.
        if (c.dropsOut)
            EXPECT_GT(around.worst, 0.01);
        else
            EXPECT_LT(around.worst, 2e-4);
        EXPECT_LT(after.worst, 2e-4);
        EXPECT_NEAR(after.rms(), amplitude / std::sqrt(2.0), 0.002);
    }
}
#endif

// Two minutes of device time (the clocks drift apart by six device blocks): a
// bound that followed the drift only up to some limit below 200 ppm would run
// out of margin within the first minute. For optimised builds: each case takes
// seconds of processing.
#if KORVAT_OPTIMISED_BUILD
INSTANTIATE_TEST_SUITE_P(DeviceAt48kForMinutes, HardwareInputRawClocks,
                         ::testing::Values(ClockCase{48000.0, 512, 200.0, 120.0},
                                           ClockCase{48000.0, 512, -200.0, 120.0},
                                           ClockCase{44100.0, 441, 200.0, 120.0},
                                           ClockCase{44100.0, 441, -200.0, 120.0}),
                         clockCaseName);
#endif

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
