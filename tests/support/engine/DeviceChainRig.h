#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "engine/encoder/Direction.h"
#include "engine/encoder/Wavenumbers.h"
#include "engine/graph/Graph.h"
#include "support/engine/EncoderTemperature.h"
#include "support/engine/LoopedArrayRecording.h"
#include "support/engine/ScriptedArrayDevice.h"
#include "support/engine/SineContinuity.h"

namespace korvat::test
{

// An array-device chain as the processor links it (the host's sink to the
// node's out port, the device to its in port), with the arguments the processor
// passes (but for the metadata period), a simulated device that plays a looped
// recording, and a timeline on which device and host run at their own clocks.
// The raw chain (HardwareInputRaw) goes with order -1, an encoding chain with
// order 1 to 5.
template <typename Node> struct DeviceChainRig
{
    DeviceChainRig(int order, ParPool* pool, std::vector<double> deviceRates, double hostRate,
                   int hostFrames, float metadataPeriod = 1.0f)
        : DeviceChainRig([&](TimelineClock& c) { return makeNode(order, pool, metadataPeriod, c); },
                         order < 0 ? ScriptedArrayDevice::capsules : (order + 1) * (order + 1),
                         std::move(deviceRates), hostRate, hostFrames)
    {
    }

    // A node made by makeNode(clock) (any constructor), for a host that takes `channels`.
    template <typename Make>
    DeviceChainRig(Make makeNode, int channels, std::vector<double> deviceRates, double hostRate,
                   int hostFrames)
        : device(std::move(deviceRates),
                 [this](int64_t first, int64_t frames, float* out)
                 {
                     if (recording != nullptr)
                         recording->fill(first, frames, out);
                     else
                         std::fill(out, out + frames * ScriptedArrayDevice::capsules, 0.0f);
                 }),
          node(makeNode(clock)), hostRate(hostRate), hostFrames(hostFrames), channels(channels)
    {
        sink.setFs(hostRate, nullptr);
        sink.setN(hostFrames, nullptr);
        sink.setNch(channels, nullptr);
        connect(&sink, &node.out);
    }

    static Node makeNode(int order, ParPool* pool, float metadataPeriod, SteadyClock& clock)
    {
        if constexpr (std::is_constructible_v<Node, SteadyClock&>)
            return Node(clock);
        else
            return Node(order, pool, 20000.0f, 0.004f, 0.003f, 0.05f, 0.1f, 1000.0f, 2,
                        metadataPeriod, 8388608.0f, true, clock);
    }

    // The channels the host takes: the capsules for the raw chain, else the order's.
    int outputChannels() const { return channels; }

    ~DeviceChainRig() { sink.stop(nullptr); }

    void linkDevice() { connect(&node.in, &device); }

    TimelineClock clock;
    const LoopedArrayRecording* recording = nullptr;
    ScriptedArrayDevice device;
    Node node;
    AudioSink sink;
    double hostRate;
    int hostFrames;
    int channels;
};

// What the host received from a chain fed with one plane wave of a steady sine.
struct PlaneWaveRun
{
    int64_t fullBlocks = 0;  // host blocks of the host's length and the order's channels
    int64_t otherBlocks = 0; // blocks of another shape (none expected once settled)
    SineContinuity omni;     // channel 0
    double wx = 0.0, wy = 0.0, wz = 0.0; // <W X>, <W Y>, <W Z>: the intensity direction

    explicit PlaneWaveRun(double omega) : omni(omega) {}

    Direction direction() const
    {
        const double length = std::sqrt(wx * wx + wy * wy + wz * wz);
        return {static_cast<float>(wx / length), static_cast<float>(wy / length),
                static_cast<float>(wz / length)};
    }
};

// Runs the host for `seconds` of its clock and gathers, after `settleSeconds`,
// the blocks' shapes, the continuity of channel 0 and the first-order intensity
// (ACN 0 W, 1 Y, 2 Z, 3 X).
template <typename Rig>
PlaneWaveRun runPlaneWave(Rig& rig, DeviceHostTimeline& timeline, double omega, double seconds,
                          double settleSeconds)
{
    PlaneWaveRun run(omega);
    const int channels = rig.outputChannels();
    const int64_t callbacks = std::llround(seconds * rig.hostRate / rig.hostFrames);
    const int64_t settled = std::llround(settleSeconds * rig.hostRate / rig.hostFrames);
    for (int64_t i = 0; i < callbacks; ++i)
    {
        const Block b = timeline.hostCallback(rig.sink, rig.hostFrames, rig.hostRate);
        if (i < settled)
            continue;
        if (b.frames != rig.hostFrames || b.nch != channels)
        {
            ++run.otherBlocks;
            continue;
        }
        ++run.fullBlocks;
        for (int64_t f = 0; f < b.frames; ++f)
        {
            const float* frame = b.data + f * b.nch;
            run.omni.add(frame[0]);
            run.wy += double(frame[0]) * frame[1];
            run.wz += double(frame[0]) * frame[2];
            run.wx += double(frame[0]) * frame[3];
        }
    }
    return run;
}

} // namespace korvat::test
