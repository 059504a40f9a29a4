#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/encoder/Wavenumbers.h"
#include "engine/graph/Graph.h"
#include "engine/model/VelkaronArray.h"
#include "engine/parallel/ParPool.h"
#include "plugin/inputs/PluginRawInputQuor2.h"
#include "support/Eventually.h"
#include "support/engine/EncoderChainTest.h"
#include "support/engine/HostChainRig.h"
#include "support/engine/InnerStage.h"
#include "support/engine/PlaneWaveEncoding.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using test::eventually;
using test::stageOf;

// The host chain driven like the host adapter, collecting what the sink received.
struct HostDrive : test::HostChainRig
{
    using HostChainRig::HostChainRig;

    // One host callback of `frames` frames of 84 capsule signals, copied into the
    // source's buffer as the host does; returns the channel count that arrived.
    // Every frame the host receives is appended to `output`.
    int64_t callback(const float* capsules)
    {
        std::copy(capsules, capsules + int64_t{frames} * 84, source.buffer.begin());
        const Block out = push(source.buffer.data(), beforeTick);
        output.insert(output.end(), out.data, out.data + out.frames * out.nch);
        for (int64_t i = 0; i < out.frames * out.nch; ++i)
            energy += static_cast<double>(out.data[i]) * out.data[i];
        return out.nch;
    }

    // One host callback of capsule noise.
    int64_t callback(std::mt19937& rng)
    {
        std::normal_distribution<float> noise(0.0f, 0.05f);
        std::vector<float> block(static_cast<size_t>(frames) * 84);
        for (float& v : block)
            v = noise(rng);
        return callback(block.data());
    }

    // The reported latency of the node, in samples.
    int latencySamples()
    {
        const Latency latency = node.latency();
        EXPECT_TRUE(latency.valid);
        return static_cast<int>(std::lround(latency.seconds * 48000.0));
    }

    // From now on each host tick first waits for the chain's thread (see waitForTheThread),
    // except while *holding is true.
    void waitForTheThreadBeforeEachTick(const bool* holding = nullptr)
    {
        if (stageOf<ThreadFilter>(node) == nullptr)
        {
            ADD_FAILURE() << "the chain has no thread boundary";
            caughtUp = false;
            return;
        }
        beforeTick = [this, holding]
        {
            if (holding == nullptr || !*holding)
                waitForTheThread();
        };
    }

    double energy = 0.0;
    std::vector<float> output;
    // Called on the audio thread between a block's hand-over and the tick.
    std::function<void()> beforeTick;
};

using HostEncodingChain = test::EncoderChainTest;

TEST_F(HostEncodingChain, ShortHostBlocksMoveTheProcessingToItsOwnThread)
{
    struct Case
    {
        int hostFrames;
        bool ownThread;
    };
    for (const Case c :
         {Case{64, true}, Case{128, true}, Case{129, false}, Case{256, false}, Case{512, false}})
    {
        HostDrive drive(1, c.hostFrames, &pool);
        EXPECT_EQ(drive.node.processesOnOwnThread(), c.ownThread) << c.hostFrames;
    }
}

TEST_F(HostEncodingChain, RestartWithANewBlockLengthSwitches)
{
    HostDrive drive(1, 128, &pool);
    ASSERT_TRUE(drive.node.processesOnOwnThread());
    drive.sink.stop(nullptr);
    drive.source.setN(256, nullptr);
    drive.sink.setN(256, nullptr);
    drive.frames = 256;
    drive.sink.start(nullptr);
    EXPECT_FALSE(drive.node.processesOnOwnThread());
}

// Each host tick waits until the chain's thread (if it runs) has caught up, as a thread that
// keeps real time has: samples that came later than the host block they belong to would be
// dropped.
TEST_F(HostEncodingChain, DeliversTheOrdersChannelsOnEitherThread)
{
    std::mt19937 rng(3);
    for (int hostFrames : {128, 256})
    {
        HostDrive drive(3, hostFrames, &pool);
        drive.waitForTheThreadBeforeEachTick();
        int64_t channels = 0;
        for (int i = 0; i < 200; ++i)
            channels = drive.callback(rng);
        ASSERT_TRUE(drive.caughtUp) << "the chain's thread never caught up";
        EXPECT_EQ(channels, 16) << hostFrames;
        EXPECT_GT(drive.energy, 0.0) << "processed samples reach the host";
        EXPECT_EQ(drive.node.getGain(), 1.0f);
        EXPECT_NE(drive.node.getQuor(), nullptr);
    }
}

// The chain's thread is held twice for longer than its margin (the test takes the
// encoder's frame lock) while the host goes on refilling its buffer, so that the
// thread falls several host blocks behind. Outside those stalls each host tick
// waits until the thread has caught up. The host hears silence where the thread
// was late, and from the first host block after each stall again the output of
// the same capsule signals rendered offline, sample for sample: what the thread
// delivered late is dropped, and the output stays at the reported latency.
TEST_F(HostEncodingChain, AfterALateThreadTheOutputIsBackAtTheReportedLatency)
{
    struct Case
    {
        int hostFrames;
        int stallCallbacks;
    };
    const int order = 1;
    const int channels = 4;
    for (const Case c : {Case{128, 4}, Case{64, 8}})
    {
        SCOPED_TRACE(testing::Message() << c.hostFrames << "-frame host blocks");
        const int64_t callbacks = 60 * 256 / c.hostFrames;
        const std::vector<std::vector<float>> blocks =
            test::capsuleNoiseBlocks(static_cast<int>(callbacks), c.hostFrames, 11);

        HostDrive offline(order, c.hostFrames, &pool);
        offline.node.setNonRealtime(true);
        for (const std::vector<float>& block : blocks)
            offline.callback(block.data());

        HostDrive threaded(order, c.hostFrames, &pool);
        ASSERT_TRUE(threaded.node.processesOnOwnThread());
        RawQuorFilter* encoder = stageOf<RawQuorFilter>(threaded.node);
        ASSERT_NE(encoder, nullptr);
        bool stalled = false;
        threaded.waitForTheThreadBeforeEachTick(&stalled);
        const int64_t stalls[] = {callbacks / 3, 2 * callbacks / 3};
        for (int64_t i = 0; i < callbacks; ++i)
        {
            for (int64_t stall : stalls)
                if (i == stall)
                {
                    encoder->mutex.lock();
                    stalled = true;
                }
            threaded.callback(blocks[size_t(i)].data());
            for (int64_t stall : stalls)
                if (i == stall + c.stallCallbacks - 1)
                {
                    stalled = false;
                    encoder->mutex.unlock();
                }
        }
        ASSERT_TRUE(threaded.caughtUp) << "the chain's thread never caught up";
        EXPECT_EQ(threaded.latencySamples(), offline.latencySamples());
        ASSERT_EQ(threaded.output.size(), offline.output.size());
        EXPECT_GT(offline.energy, 0.0);

        // Frames that differ from the offline render lie within the host blocks of a
        // stall and are silent on every channel.
        int64_t lateFrames[std::size(stalls)] = {};
        const int64_t frames = static_cast<int64_t>(offline.output.size()) / channels;
        for (int64_t t = 0; t < frames; ++t)
        {
            const auto at = [&](const HostDrive& d, int ch)
            { return d.output[static_cast<size_t>(t * channels + ch)]; };
            bool same = true;
            for (int ch = 0; ch < channels; ++ch)
                same = same && at(threaded, ch) == at(offline, ch);
            if (same)
                continue;
            int stall = -1;
            for (size_t s = 0; s < std::size(stalls); ++s)
                if (t >= stalls[s] * c.hostFrames &&
                    t < (stalls[s] + c.stallCallbacks) * c.hostFrames)
                    stall = static_cast<int>(s);
            ASSERT_GE(stall, 0) << "frame " << t << " differs outside the stalls";
            for (int ch = 0; ch < channels; ++ch)
                ASSERT_EQ(at(threaded, ch), 0.0f) << "frame " << t << " channel " << ch;
            ++lateFrames[stall];
        }
        for (int64_t late : lateFrames)
            EXPECT_GT(late, 0) << "the stall was long enough for the host to hear it";
    }
}

// A host that renders offline calls back faster than real time. Told so, the chain gives the
// output of a real-time run whose thread keeps up (each tick waits until it has caught up),
// sample for sample and with the same latency, whatever its host block length: nothing is lost to
// a thread that falls behind.
TEST_F(HostEncodingChain, OfflineOutputIsTheRealTimeOutput)
{
    const int order = 1;
    const int channels = 4;
    for (int hostFrames : {64, 128, 512})
    {
        SCOPED_TRACE(testing::Message() << hostFrames << "-frame host blocks");
        const int64_t callbacks = 60 * 256 / hostFrames;
        const std::vector<std::vector<float>> blocks =
            test::capsuleNoiseBlocks(static_cast<int>(callbacks), hostFrames, 17);

        HostDrive realTime(order, hostFrames, &pool);
        realTime.waitForTheThreadBeforeEachTick();
        for (const std::vector<float>& block : blocks)
            realTime.callback(block.data());
        ASSERT_TRUE(realTime.caughtUp) << "the chain's thread never caught up";

        HostDrive offline(order, hostFrames, &pool);
        offline.node.setNonRealtime(true);
        for (const std::vector<float>& block : blocks)
            ASSERT_EQ(offline.callback(block.data()), channels);

        EXPECT_EQ(offline.latencySamples(), realTime.latencySamples());
        ASSERT_EQ(offline.output.size(), realTime.output.size());
        EXPECT_GT(offline.energy, 0.0);
        for (size_t i = 0; i < offline.output.size(); ++i)
            ASSERT_EQ(offline.output[i], realTime.output[i])
                << "frame " << i / channels << " channel " << i % channels;
    }
}

// The first host block after a start is encoded like any later one and heard at the reported
// latency: capsule noise from frame 0 on gives, one latency later, what the same noise gives after
// a few blocks of silence (the omni and first-order channels follow the calibrated encoder alone;
// the notches adapt from their first frame on).
TEST_F(HostEncodingChain, FirstHostBlockIsHeardAtTheReportedLatency)
{
    const int order = 1;
    const int channels = 4;
    for (int hostFrames : {64, 128, 512, 4096})
    {
        SCOPED_TRACE(testing::Message() << hostFrames << "-frame host blocks");
        const int lead = 4;
        const int signalBlocks = std::max(8, 4096 / hostFrames);
        const std::vector<std::vector<float>> signal =
            test::capsuleNoiseBlocks(signalBlocks, hostFrames, 23);
        const std::vector<float> silence(static_cast<size_t>(hostFrames) * 84, 0.0f);

        HostDrive atOnce(order, hostFrames, &pool);
        atOnce.node.setNonRealtime(true);
        HostDrive later(order, hostFrames, &pool);
        later.node.setNonRealtime(true);
        for (int b = 0; b < lead; ++b)
            later.callback(silence.data());
        for (int b = 0; b < signalBlocks + lead; ++b)
        {
            atOnce.callback(b < signalBlocks ? signal[size_t(b)].data() : silence.data());
            if (b < signalBlocks)
                later.callback(signal[size_t(b)].data());
        }
        const int latency = atOnce.latencySamples();
        ASSERT_EQ(later.latencySamples(), latency);

        // The first host block of the signal, at least 4 ms of it.
        const int64_t frames = std::max(hostFrames, 192);
        const int64_t shift = int64_t{lead} * hostFrames;
        double error = 0.0;
        double power = 0.0;
        for (int64_t t = latency; t < latency + frames; ++t)
            for (int ch = 0; ch < channels; ++ch)
            {
                const double expected = later.output[size_t((t + shift) * channels + ch)];
                const double seen = atOnce.output[size_t(t * channels + ch)];
                error += (seen - expected) * (seen - expected);
                power += expected * expected;
            }
        ASSERT_GT(power, 0.0);
        EXPECT_LT(10.0 * std::log10(error / power), -30.0);
    }
}

// Gain changes from a control thread while the audio thread runs the chain: the
// gain is handed over whole (ThreadSanitizer checks it) and the last one set is
// the node's gain.
TEST_F(HostEncodingChain, GainSetFromAnotherThreadWhileProcessing)
{
    std::mt19937 rng(5);
    for (int hostFrames : {128, 256})
    {
        HostDrive drive(1, hostFrames, &pool);
        std::atomic<bool> done{false};
        std::thread control(
            [&]
            {
                for (int i = 0; i < 500; ++i)
                    drive.node.setGain(i % 2 == 0 ? 0.5f : 2.0f);
                done.store(true);
            });
        for (int blocks = 0; !done.load() || blocks < 20; ++blocks)
            drive.callback(rng);
        control.join();
        EXPECT_EQ(drive.node.getGain(), 2.0f) << hostFrames;
    }
}

// The array's temperature rides in its capsule signals. A plane wave whose
// signals carry 5 degrees and then 35 degrees (and are synthesised at those
// temperatures) goes through the chain: right after a start the encoder works
// at 25 degrees, after the first metadata period at the decoded 5 degrees, after
// the first period of the second part at 35 degrees; and with 35 degrees the
// output is the harmonics of the wave's direction.
TEST_F(HostEncodingChain, EncoderFollowsTheTemperatureInTheMetadataWords)
{
    const double fs = 48000.0;
    const int hostFrames = 256;
    const int order = 5;
    const int channels = 36;
    // A short metadata period: the countdown signals every 9 blocks, from the second on.
    const float metadataPeriod = 0.05f;
    const int64_t reload = static_cast<int64_t>(metadataPeriod * fs / hostFrames);
    const int analysisLength = 4096;
    const int64_t firstPart = 20 * int64_t{hostFrames};
    const int64_t settle = static_cast<int64_t>(0.15 * fs);
    const int64_t total =
        firstPart + 2 * reload * hostFrames + settle + analysisLength + 8 * int64_t{hostFrames};
    const int64_t blocks = total / hostFrames;

    std::mt19937 rng(21);
    std::normal_distribution<float> gauss(0.0f, 0.1f);
    std::vector<float> signal(static_cast<size_t>(blocks * hostFrames));
    for (float& v : signal)
        v = gauss(rng);
    const Direction from = test::directionOf(200.0, 35.0);
    const PlaneWaveSource wave{from, signal};
    const std::vector<float> cold =
        synthesiseCapsuleSignals(velkaronArray(), {&wave, 1}, fs, 5.0f, hostFrames);
    std::vector<float> capsules =
        synthesiseCapsuleSignals(velkaronArray(), {&wave, 1}, fs, 35.0f, hostFrames);
    std::copy(cold.begin(), cold.begin() + firstPart * 84, capsules.begin());

    HostDrive drive(order, hostFrames, &pool, metadataPeriod);
    ASSERT_FALSE(drive.node.processesOnOwnThread());
    RawQuorFilter* encoder = stageOf<RawQuorFilter>(drive.node);
    ASSERT_NE(encoder, nullptr);
    auto wavenumberStepAt = [&](float celsius)
    {
        return 2.0 * std::numbers::pi * fs /
               (static_cast<double>(speedOfSound(celsius)) * encoder->in.fftSize);
    };
    auto encoderAt = [&](float celsius)
    { return std::abs(encoder->wavenumberStep() / wavenumberStepAt(celsius) - 1.0) < 1e-9; };
    // The first metadata period of each part ends with these blocks (counted from 0).
    const int64_t firstSignal = 1;
    const int64_t secondPartSignal =
        firstSignal + ((firstPart / hostFrames - firstSignal) / reload + 1) * reload;

    EXPECT_TRUE(encoderAt(25.0f)) << "a start begins at 25 degrees";
    int64_t switched = -1;
    for (int64_t b = 0; b < blocks; ++b)
    {
        drive.callback(capsules.data() + b * hostFrames * 84);
        if (b == firstSignal)
        {
            ASSERT_TRUE(eventually([&] { return encoderAt(5.0f); }))
                << "the first part's 5 degrees reach the encoder";
        }
        if (b == secondPartSignal)
        {
            ASSERT_TRUE(eventually([&] { return encoderAt(35.0f); }))
                << "the second part's 35 degrees reach the encoder";
            switched = b + 1;
        }
    }
    ASSERT_GT(switched, 0);

    // From the first block encoded at 35 degrees, after the notches and the core have settled.
    const int latency = drive.latencySamples();
    test::EncodedPlaneWave encoded;
    encoded.from = from;
    encoded.fs = fs;
    encoded.source = signal.data();
    encoded.outputFirst = switched * hostFrames + latency + settle;
    encoded.sourceFirst = encoded.outputFirst - latency;
    encoded.output = drive.output.data();
    encoded.order = order;
    encoded.length = analysisLength;
    ASSERT_GE(static_cast<int64_t>(drive.output.size()),
              (encoded.outputFirst + analysisLength) * channels);
    test::expectHarmonicsOfPlaneWave(encoded);

    // A restart begins at 25 degrees again.
    drive.sink.stop(nullptr);
    drive.sink.start(nullptr);
    EXPECT_TRUE(encoderAt(25.0f));
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
