#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/encoder/Direction.h"
#include "support/BuildKind.h"
#include "support/CaseName.h"
#include "support/engine/AmbisonicPlaneWave.h"
#include "support/engine/DeviceChainRig.h"

// Checks that both chains encoding the array device (order 1 to 5) must pass.

namespace korvat::test
{

// A device rate and what an encoding chain makes of it once the device is
// linked, before its first start: blocks of 4 ms of the device's rate, and the
// oversampling on below 88200 Hz.
struct DeviceRateCase
{
    double deviceRate;
    int deviceFrames;
    bool oversampling;
};

inline const std::vector<DeviceRateCase> deviceRateCases{
    {44100.0, 176, true}, {48000.0, 192, true}, {88200.0, 352, false}, {96000.0, 384, false}};

// The formats of a linked encoding chain of the given order for case c.
template <typename Node>
void expectDeviceFormats(DeviceChainRig<Node>& rig, int order, const DeviceRateCase& c)
{
    EXPECT_EQ(rig.node.in.fs, c.deviceRate);
    EXPECT_EQ(rig.device.n, c.deviceFrames) << c.deviceRate;
    EXPECT_EQ(rig.node.isOversampling(), c.oversampling) << c.deviceRate;
    EXPECT_EQ(rig.node.out.nch, (order + 1) * (order + 1));
    EXPECT_NE(rig.node.getBufferTracker(), nullptr);
}

// One run of an encoding device chain against a skewed device clock.
struct PlaneWaveCase
{
    double hostRate;
    int hostFrames;
    double ppm; // the device clock's skew against the host's
    Direction from;
};

// A first-generation device chain's case: with the array core or with the low-frequency limit in
// its place, against one plane-wave case.
struct FirstGenerationClockCase
{
    bool useCore;
    PlaneWaveCase wave;

    std::string name() const
    {
        return caseName(useCore ? "core" : "lfcutoff", "fs", wave.hostRate, "block",
                        wave.hostFrames, "ppm", wave.ppm);
    }
    friend void PrintTo(const FirstGenerationClockCase& c, std::ostream* os) { *os << c.name(); }
};

// A plane wave of a 1 kHz sine from c.from, recorded at `celsius` with that
// temperature in the status words, played through the chain of the given order
// by a device whose clock is skewed against the host's: the host gets full
// blocks of the order's channels, the omni channel is one unbroken sine, the
// first-order intensity points back at the source, and the encoder works at
// the array's temperature. afterDeviceCallback (optional) runs after every
// device block, for chains that hand the blocks to a thread of their own.
//
// The node is made by makeNode(clock) (see DeviceChainRig); the overload after this one makes
// the live chains' nodes with the processor's arguments.
template <typename Node, typename Make>
void expectPlaneWaveEncodedContinuouslyBy(Make makeNode, int order, const PlaneWaveCase& c,
                                          float celsius,
                                          std::function<void(Node&)> afterDeviceCallback = {})
{
    const double pi = 3.141592653589793;
    const double hz = 1000.0;
    const std::array<uint16_t, 5> words{2, uint16_t(celsius * 256.0f), 0, 0, 0};
    const LoopedArrayRecording recording(c.from, 48000.0, 4800, {hz}, 0.1, celsius, words);

    DeviceChainRig<Node> rig(makeNode, (order + 1) * (order + 1), {48000.0}, c.hostRate,
                             c.hostFrames);
    rig.recording = &recording;
    rig.linkDevice();
    rig.sink.start(nullptr);
    DeviceHostTimeline timeline(rig.device, rig.clock, c.ppm);
    if (afterDeviceCallback)
        timeline.afterDeviceCallback = [&rig, &afterDeviceCallback]
        { afterDeviceCallback(rig.node); };

    const double omega = 2.0 * pi * hz * (1.0 + c.ppm * 1e-6) / c.hostRate;
    // One second to settle (the chains pass with half of it), one second measured: some 200
    // host blocks, each a chance for a dropped or repeated sample. Half of each under the
    // sanitizers.
    const double seconds = sanitizedBuild ? 1.0 : 2.0;
    const PlaneWaveRun run = runPlaneWave(rig, timeline, omega, seconds, seconds / 2.0);

    EXPECT_EQ(run.otherBlocks, 0);
    EXPECT_GT(run.fullBlocks, 0);
    EXPECT_EQ(rig.sink.lastBlock.nch, (order + 1) * (order + 1));
    // The omni channel is the pressure at the array's centre: the wave's 0.1,
    // whether or not the chain doubles the rate before its output transform.
    const double amplitude = run.omni.rms() * std::sqrt(2.0);
    EXPECT_NEAR(amplitude, 0.1, 0.01);
    // A dropped or repeated sample would leave about 0.13 of the amplitude.
    EXPECT_LT(run.omni.worst, 0.01 * amplitude);
    EXPECT_LT(angleBetween(run.direction(), c.from), 5.0 * pi / 180.0);

    // The metadata thread runs on its own, at normal priority, once per second of input. The
    // timeline runs much faster than real time: a pass that a busy machine holds up may be
    // overtaken by the device's blocks in every read of the tap's frame, and then leaves the
    // encoder's temperature as it was until the next pass. So the input goes on a second at a
    // time until a pass has set the encoder to the array's temperature (each wait for a pass
    // bounded against a hang only).
    const auto offBy = [&]
    { return std::abs(encoderCelsius(rig.node.arrayEncoder(), rig.device.fs) - celsius); };
    const auto settled = [&]
    {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (offBy() > 0.05 && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return offBy() <= 0.05;
    };
    for (int second = 0; second < 10 && !settled(); ++second)
        for (int64_t i = 0; i < std::llround(c.hostRate / c.hostFrames); ++i)
            timeline.hostCallback(rig.sink, c.hostFrames, c.hostRate);
    EXPECT_LT(offBy(), 0.05);
}

template <typename Node>
void expectPlaneWaveEncodedContinuously(int order, ParPool* pool, const PlaneWaveCase& c,
                                        float celsius,
                                        std::function<void(Node&)> afterDeviceCallback = {})
{
    expectPlaneWaveEncodedContinuouslyBy<Node>(
        [&](TimelineClock& clock)
        {
            return Node(order, pool, 20000.0f, 0.004f, 0.003f, 0.05f, 0.1f, 1000.0f, 2, 1.0f,
                        8388608.0f, true, clock);
        },
        order, c, celsius, std::move(afterDeviceCallback));
}

} // namespace korvat::test
