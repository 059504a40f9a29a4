// processBlock as a whole in steady state: the host's audio thread allocates nothing and never
// waits for a lock, whether the chain reads the host's input or the array device, and whatever
// other graphs in the process relink meanwhile. The array device's callbacks allocate nothing
// and take no lock.
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/Graph.h"
#include "engine/platform/OpenBlasLibrary.h"
#include "plugin/AudioDevice.h"
#include "plugin/QuorProcessor.h"
#include "support/engine/NeedsOpenBlas.h"
#include "support/engine/RealtimeCensus.h"
#include "support/juce/BufferNoise.h"
#include "support/juce/ObservedProcessor.h"
#include "support/juce/ProcessorDeviceRig.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

using test::ThreadRole;

constexpr double hostRate = 48000.0;

void fillNoise(juce::AudioBuffer<float>& buffer, std::mt19937& rng)
{
    test::fillNoise(buffer, rng, std::normal_distribution<float>(0.0f, 0.05f));
}

struct DawCase
{
    int order;
    bool relinkElsewhere; // another graph of the process relinks before every callback
};

std::string dawCaseName(const ::testing::TestParamInfo<DawCase>& info)
{
    const DawCase& c = info.param;
    return (c.order < 0 ? std::string("Raw") : "Order" + std::to_string(c.order)) +
           (c.relinkElsewhere ? "WhileAnotherGraphRelinks" : "");
}

class HostInputCensus : public ::testing::TestWithParam<DawCase>
{
protected:
    void SetUp() override
    {
        if (!openBlas().isLoaded())
            GTEST_SKIP() << "machine: OpenBLAS is needed to build a chain";
        blasSetNumThreads(1);
    }
};

// The host's input at blocks of 256 frames (5.3 ms): the encoding runs on the audio thread, with
// the pool's workers. After half a second of warm-up (the metadata thread's first pass with it:
// the array's temperature stays 25 degrees Celsius, so later passes leave the encoder alone),
// half a second of callbacks. Relinking elsewhere makes every callback search the path afresh.
TEST_P(HostInputCensus, ProcessBlockAllocatesNothingAndNeverWaits)
{
    const DawCase c = GetParam();
    constexpr int frames = 256;
    test::NotificationCounts notes;
    test::ObservedProcessor processor(notes);
    processor.setOrder(c.order);
    processor.setInput(QuorProcessor::dawInput);
    processor.prepare(hostRate, frames);
    ASSERT_NE(processor.getNode(), nullptr);

    std::mt19937 rng(5);
    juce::AudioBuffer<float> buffer(89, frames);
    juce::MidiBuffer midi;
    const int halfSecond = static_cast<int>(hostRate / frames / 2);
    for (int i = 0; i < halfSecond; ++i)
    {
        fillNoise(buffer, rng);
        processor.processBlock(buffer, midi);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    AudioSource loose;
    AudioSink elsewhere;
    test::ThreadRoleScope audio(ThreadRole::audio);
    test::CensusCounts onAudio, onOthers;
    for (int i = 0; i < halfSecond; ++i)
    {
        fillNoise(buffer, rng);
        if (c.relinkElsewhere)
        {
            connect(&loose, &elsewhere);
            disconnect(loose, elsewhere);
        }
        test::RealtimeCensus census;
        processor.processBlock(buffer, midi);
        census.end();
        onAudio.allocations += census.of(ThreadRole::audio).allocations;
        onAudio.lockWaits += census.of(ThreadRole::audio).lockWaits;
        onOthers.lockWaits += census.of(ThreadRole::other).lockWaits;
    }
    EXPECT_EQ(onAudio.allocations, 0);
    EXPECT_EQ(onAudio.lockWaits, 0);
    EXPECT_EQ(onOthers.lockWaits, 0);
    processor.releaseResources();
}

INSTANTIATE_TEST_SUITE_P(Chains, HostInputCensus,
                         ::testing::Values(DawCase{-1, false}, DawCase{-1, true}, DawCase{1, true}),
                         dawCaseName);

// An AudioDevice whose callbacks count as the device's thread in a census.
class CensusDevice : public AudioDevice
{
public:
    using AudioDevice::AudioDevice;
    ~CensusDevice() override { close(); }

    void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputChannels,
                                          float* const* outputs, int numOutputChannels,
                                          int numSamples,
                                          const juce::AudioIODeviceCallbackContext& context) override
    {
        test::ThreadRoleScope role(ThreadRole::device);
        AudioDevice::audioDeviceIOCallbackWithContext(inputs, numInputChannels, outputs,
                                                      numOutputChannels, numSamples, context);
    }
};

using DeviceInputCensus = test::NeedsOpenBlas<>;

// The simulated array through the default encoding chain (encoded on the chain's own thread
// before the tracker) at host blocks of 512 frames, on the rig's simulated timeline: once the
// device is open and the chain has run a while, a second of callbacks.
TEST_F(DeviceInputCensus, ProcessBlockAndTheDeviceCallbacksAllocateNothingAndNeverWait)
{
    test::ProcessorDeviceRig rig(
        {}, 1, 512,
        [](const std::string& name, juce::AudioIODeviceType& type, SteadyClock& clock)
        { return std::make_unique<CensusDevice>(name, nullptr, type, clock); });
    rig.hostBlock();
    rig.processor.runDeviceTimer();
    ASSERT_TRUE(rig.processor.hasDevice());
    rig.play(1.5);
    ASSERT_TRUE(rig.processor.hasDevice()) << "input " << rig.processor.getInput();

    test::ThreadRoleScope audio(ThreadRole::audio);
    test::RealtimeCensus census;
    const double energy = rig.play(1.0, false);
    census.end();
    EXPECT_GT(energy, 1.0) << "the array's wave came through";
    EXPECT_EQ(census.of(ThreadRole::audio).allocations, 0);
    EXPECT_EQ(census.of(ThreadRole::audio).lockWaits, 0);
    EXPECT_EQ(census.of(ThreadRole::device).allocations, 0);
    EXPECT_EQ(census.of(ThreadRole::device).lockAcquisitions, 0);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
