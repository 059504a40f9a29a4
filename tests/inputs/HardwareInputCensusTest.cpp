// The device chains in steady state allocate nothing and never wait for a lock, on any thread
// of the chain: the device's callbacks (the buffer tracker's producer side), the host's ticks
// (its consumer side and everything after it), the thread boundary's thread and the pool's
// workers. The device's callbacks take no lock at all.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/parallel/ParPool.h"
#include "engine/platform/OpenBlasLibrary.h"
#include "plugin/inputs/HardwareInputQuor2.h"
#include "plugin/inputs/HardwareInputQuorPre2.h"
#include "plugin/inputs/HardwareInputRaw.h"
#include "support/engine/DeviceChainRig.h"
#include "support/engine/LoopedArrayRecording.h"
#include "support/engine/RealtimeCensus.h"
#include "support/engine/ScriptedArrayDevice.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using test::ThreadRole;

// What the census found over the steady-state run, per role.
struct ChainCensus
{
    test::CensusCounts audio, device, other;
    int64_t hostCallbacks = 0;
    int64_t fullBlocks = 0; // host callbacks that received a whole block
};

// The array's status words with the temperature the encoder is to take on.
constexpr float arrayCelsius = 31.5f;

// The chain with a device whose clock runs 150 ppm fast against the host's, the metadata thread
// given a period far longer than the run (its first pass, with the second device block, must end
// before the census starts: it re-samples the encoder, which allocates and locks on its own
// thread). After a warm-up of 300 host callbacks (255 fill the tracker's delay window, after
// which every tick drops a value for the one it adds), the census counts 150 callbacks of the
// steady state, with the test's thread playing the device on its callbacks and the host on its
// ticks.
template <typename Node>
ChainCensus runCensus(int order, int hostFrames, ParPool* pool,
                      void (*afterDeviceCallback)(Node&) = nullptr)
{
    const std::array<uint16_t, 5> words{2, uint16_t(arrayCelsius * 256.0f), 0, 0, 0};
    const test::LoopedArrayRecording recording({0.0f, 1.0f, 0.0f}, 48000.0, 4800, {1000.0}, 0.1,
                                               arrayCelsius, words);
    test::DeviceChainRig<Node> rig(order, pool, {48000.0}, 48000.0, hostFrames, 3600.0f);
    rig.recording = &recording;
    rig.linkDevice();
    rig.sink.start(nullptr);

    test::ThreadRoleScope host(ThreadRole::audio);
    std::optional<test::ThreadRoleScope> device;
    test::DeviceHostTimeline timeline(rig.device, rig.clock, 150.0);
    timeline.beforeDeviceCallback = [&] { device.emplace(ThreadRole::device); };
    timeline.afterDeviceCallback = [&]
    {
        if (afterDeviceCallback != nullptr)
            afterDeviceCallback(rig.node);
        device.reset();
    };

    for (int i = 0; i < 300; ++i)
        timeline.hostCallback(rig.sink, hostFrames, 48000.0);
    if constexpr (!std::is_same_v<Node, HardwareInputRaw>)
    {
        // The metadata thread's pass ends when the encoder works at the array's temperature.
        for (int i = 0; i < 3000; ++i)
        {
            if (std::abs(test::encoderCelsius(rig.node.arrayEncoder(), 48000.0) - arrayCelsius) <
                0.05)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    ChainCensus result;
    test::RealtimeCensus census;
    for (int i = 0; i < 150; ++i)
    {
        const Block b = timeline.hostCallback(rig.sink, hostFrames, 48000.0);
        ++result.hostCallbacks;
        if (b.frames == hostFrames && b.nch == rig.outputChannels())
            ++result.fullBlocks;
    }
    census.end();
    result.audio = census.of(ThreadRole::audio);
    result.device = census.of(ThreadRole::device);
    result.other = census.of(ThreadRole::other);
    return result;
}

// The thread boundary's thread passes every device block on before the next one comes.
void waitForThread(HardwareInputQuorPre2& node)
{
    ThreadFilter& boundary = node.threadBoundary();
    while (boundary.sampleReader.position() != boundary.sampleWriter.position())
        std::this_thread::yield();
}

void expectQuiet(const ChainCensus& c)
{
    EXPECT_EQ(c.fullBlocks, c.hostCallbacks) << "every host callback got a whole block";
    EXPECT_EQ(c.audio.allocations, 0);
    EXPECT_EQ(c.device.allocations, 0);
    EXPECT_EQ(c.other.allocations, 0);
    EXPECT_EQ(c.audio.lockWaits, 0);
    EXPECT_EQ(c.other.lockWaits, 0);
    EXPECT_EQ(c.device.lockAcquisitions, 0) << "the device's callbacks take no lock";
}

class DeviceChainCensus : public ::testing::Test
{
protected:
    ParPool pool{2, 0};
};

// The two-stage resampler's convolution takes its response's lock once per host callback, free
// every time.
TEST_F(DeviceChainCensus, RawChain)
{
    const ChainCensus c = runCensus<HardwareInputRaw>(-1, 128, &pool);
    expectQuiet(c);
    EXPECT_EQ(c.audio.lockAcquisitions, c.hostCallbacks);
}

// Host blocks of 256 frames (5.3 ms) with the setting "audiothread": the encoding runs on the
// host's ticks, which take the encoder's and the core's lock once per frame, free every time.
TEST_F(DeviceChainCensus, EncodingOnTheHostsThread)
{
    if (!openBlas().isLoaded())
        GTEST_SKIP() << "machine: OpenBLAS is needed for the encoder";
    const ChainCensus c = runCensus<HardwareInputQuor2>(1, 256, &pool);
    expectQuiet(c);
    EXPECT_GT(c.audio.lockAcquisitions, 0);
    EXPECT_EQ(c.audio.lockAcquisitions % 2, 0);
}

// The default device chain: the encoding runs on the thread boundary's thread; the host's ticks
// take no lock at all.
TEST_F(DeviceChainCensus, EncodingBeforeTheTracker)
{
    if (!openBlas().isLoaded())
        GTEST_SKIP() << "machine: OpenBLAS is needed for the encoder";
    const ChainCensus c = runCensus<HardwareInputQuorPre2>(1, 128, &pool, waitForThread);
    expectQuiet(c);
    EXPECT_EQ(c.audio.lockAcquisitions, 0);
    EXPECT_GT(c.other.lockAcquisitions, 0) << "the encoder's locks on the boundary's thread";
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
