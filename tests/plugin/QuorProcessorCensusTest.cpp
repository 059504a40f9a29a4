// processBlock as a whole in steady state: the host's audio thread allocates nothing and never
// waits for a lock, whether the chain reads the host's input or the array device, and whatever
// other graphs in the process relink meanwhile. The array device's callbacks allocate nothing
// and take no lock.
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/encoder/RawQuorFilter.h"
#include "engine/graph/Graph.h"
#include "engine/metadata/MetadataInject.h"
#include "engine/model/ArrayModel.h"
#include "engine/platform/OpenBlasLibrary.h"
#include "plugin/AudioDevice.h"
#include "plugin/QuorProcessor.h"
#include "support/Eventually.h"
#include "support/engine/EncoderTemperature.h"
#include "support/engine/InnerStage.h"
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

// The status words in the last frame of the block's 84 capsule channels, as the array sends them.
void embedWordsInLastFrame(juce::AudioBuffer<float>& buffer, const std::array<uint16_t, 5>& words)
{
    std::array<float, 84> frame{};
    const int last = buffer.getNumSamples() - 1;
    for (int c = 0; c < 84; ++c)
        frame[size_t(c)] = buffer.getSample(c, last);
    korvat::embedStatusWords(frame, 84, 1, words);
    for (int c = 0; c < 84; ++c)
        buffer.setSample(c, last, frame[size_t(c)]);
}

struct DawCase
{
    int order;
    bool relinkElsewhere; // another graph of the process relinks before every callback

    std::string name() const
    {
        return (order < 0 ? std::string("Raw") : "Order" + std::to_string(order)) +
               (relinkElsewhere ? "WhileAnotherGraphRelinks" : "");
    }

    friend void PrintTo(const DawCase& c, std::ostream* os) { *os << c.name(); }
};

std::string dawCaseName(const ::testing::TestParamInfo<DawCase>& info)
{
    return info.param.name();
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
// the pool's workers. After half a second of warm-up, half a second of callbacks. The metadata
// thread's first pass comes with the second block: the array's status words give 18 degrees
// Celsius, so it re-samples the encoder and exchanges it under the encoder's lock, and the warm-up
// goes on once the encoder works at that temperature; the next pass would come after a second,
// after the run. Relinking elsewhere makes every callback search the path afresh.
TEST_P(HostInputCensus, ProcessBlockAllocatesNothingAndNeverWaits)
{
    const DawCase c = GetParam();
    constexpr int frames = 256;
    constexpr double arrayCelsius = 18.0;
    test::NotificationCounts notes;
    test::ObservedProcessor processor(notes);
    processor.setOrder(c.order);
    processor.setInput(QuorProcessor::dawInput);
    processor.prepare(hostRate, frames);
    ASSERT_NE(processor.getNode(), nullptr);
    RawQuorFilter* encoder = test::stageOf<RawQuorFilter>(*processor.getNode());
    ASSERT_EQ(encoder != nullptr, c.order >= 1) << "an encoding chain has an encoder";

    std::mt19937 rng(5);
    juce::AudioBuffer<float> buffer(89, frames);
    juce::MidiBuffer midi;
    const auto fill = [&]
    {
        fillNoise(buffer, rng);
        embedWordsInLastFrame(buffer, arrayStatusWords(arrayModelId, arrayCelsius));
    };
    const auto encoderAtArrayTemperature = [&]
    { return std::abs(test::encoderCelsius(*encoder, hostRate) - arrayCelsius) < 0.05; };
    const int halfSecond = static_cast<int>(hostRate / frames / 2);
    for (int i = 0; i < halfSecond; ++i)
    {
        fill();
        processor.processBlock(buffer, midi);
        if (i == 1 && encoder != nullptr)
        {
            ASSERT_TRUE(test::eventually(encoderAtArrayTemperature))
                << "the metadata thread's pass set the encoder to the array's temperature";
        }
    }

    AudioSource loose;
    AudioSink elsewhere;
    test::ThreadRoleScope audio(ThreadRole::audio);
    test::CensusCounts onAudio, onOthers;
    for (int i = 0; i < halfSecond; ++i)
    {
        fill();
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
