// The VST3 boundary for ambisonic buses: channel sets to speaker arrangements and back, and the
// channel tables with which JUCE's wrapper and host move audio between host and JUCE buffers.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/juce/Vst3Internals.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

using Set = juce::AudioChannelSet;
using Steinberg::Vst::SpeakerArrangement;

// The speaker bit of ambisonic channel number acn in VST3 SDK 3.7.12: ACN0-3 at bits 20-23,
// ACN4-15 at 38-49, ACN16-24 at 50-58. Higher channels have no bit of their own.
int acnSpeakerBit(int acn)
{
    if (acn < 4)
        return 20 + acn;
    if (acn < 16)
        return 38 + acn - 4;
    return 50 + acn - 16;
}

// The SDK's ambisonic arrangements: orders 1-4 built from speaker bits, orders 5-7 as whole-bus
// values whose channel i is ACN i.
SpeakerArrangement referenceArrangement(int order)
{
    switch (order)
    {
    case 5:
        return 0x000FFFFFFFFFull;
    case 6:
        return 0x0001FFFFFFFFFFFFull;
    case 7:
        return 0xFFFFFFFFFFFFFFFFull;
    default:
        break;
    }
    SpeakerArrangement arrangement = 0;
    for (int acn = 0; acn < (order + 1) * (order + 1); ++acn)
        arrangement |= SpeakerArrangement{1} << acnSpeakerBit(acn);
    return arrangement;
}

int countBits(SpeakerArrangement arrangement)
{
    int bits = 0;
    for (; arrangement != 0; arrangement &= arrangement - 1)
        ++bits;
    return bits;
}

TEST(Vst3AmbisonicReference, AgreesWithTheBundledSdkWhereItHasTheOrder)
{
    using namespace Steinberg::Vst::SpeakerArr;
    EXPECT_EQ(referenceArrangement(1), kAmbi1stOrderACN);
    EXPECT_EQ(referenceArrangement(2), kAmbi2cdOrderACN);
    EXPECT_EQ(referenceArrangement(3), kAmbi3rdOrderACN);
    for (int order = 1; order <= 7; ++order)
        EXPECT_EQ(countBits(referenceArrangement(order)), (order + 1) * (order + 1));
}

class Vst3AmbisonicOrder : public ::testing::TestWithParam<int> {};

TEST_P(Vst3AmbisonicOrder, MapsToTheSdkArrangementAndBack)
{
    const int order = GetParam();
    const int channels = (order + 1) * (order + 1);
    const Set set = Set::ambisonic(order);
    const SpeakerArrangement expected = referenceArrangement(order);

    EXPECT_EQ(juce::getVst3SpeakerArrangement(set), expected)
        << std::hex << juce::getVst3SpeakerArrangement(set) << " instead of " << expected;
    EXPECT_EQ(Steinberg::Vst::SpeakerArr::getChannelCount(expected), channels);

    const Set back = juce::getChannelSetForSpeakerArrangement(expected);
    EXPECT_EQ(back, set) << back.getSpeakerArrangementAsString();
    EXPECT_EQ(back.getAmbisonicOrder(), order);

    // The speaker order of the arrangement, which both mappers follow, is ACN order.
    const auto types = juce::getSpeakerOrder(expected);
    ASSERT_EQ(types.size(), channels);
    for (int acn = 0; acn < channels; ++acn)
        EXPECT_EQ(Set::getAbbreviatedChannelTypeName(types[acn]), "ACN" + juce::String(acn));
}

TEST_P(Vst3AmbisonicOrder, ChannelTableIsTheIdentity)
{
    const int order = GetParam();
    const int channels = (order + 1) * (order + 1);
    const juce::ChannelMapping mapping(Set::ambisonic(order));
    ASSERT_EQ(mapping.size(), static_cast<size_t>(channels));
    for (int vst3Channel = 0; vst3Channel < channels; ++vst3Channel)
        EXPECT_EQ(mapping.getJuceChannelForVst3Channel(vst3Channel), vst3Channel);
}

INSTANTIATE_TEST_SUITE_P(Orders, Vst3AmbisonicOrder, ::testing::Range(1, 8),
                         [](const auto& info) { return "order" + std::to_string(info.param); });

// A VST3 channel must map to a distinct JUCE channel of its bus whatever the layout, even one
// that has no VST3 counterpart: the mappers index the bus's channel pointers with these values.
struct LayoutCase
{
    const char* name;
    Set set;
};

std::vector<LayoutCase> layoutCases()
{
    Set fourthPlusOne = Set::ambisonic(4);
    fourthPlusOne.addChannel(static_cast<Set::ChannelType>(Set::ambisonicACN35));
    Set sixthMissingOne = Set::ambisonic(6);
    sixthMissingOne.removeChannel(static_cast<Set::ChannelType>(Set::ambisonicACN35));
    Set ambisonicAndStereo = Set::ambisonic(2);
    ambisonicAndStereo.addChannel(Set::left);
    ambisonicAndStereo.addChannel(Set::right);

    std::vector<LayoutCase> cases = {
        {"mono", Set::mono()},
        {"stereo", Set::stereo()},
        {"7.1.4", Set::create7point1point4()},
        {"9.1.6", Set::create9point1point6()},
        {"discrete 2", Set::discreteChannels(2)},
        {"discrete 8", Set::discreteChannels(8)},
        {"discrete 25", Set::discreteChannels(25)},
        {"discrete 64", Set::discreteChannels(64)},
        {"discrete 84", Set::discreteChannels(84)},
        {"fourth order plus ACN35", fourthPlusOne},
        {"sixth order without ACN35", sixthMissingOne},
        {"second order plus stereo", ambisonicAndStereo},
    };
    for (int order = 0; order <= 7; ++order)
        cases.push_back({"ambisonic", Set::ambisonic(order)});
    return cases;
}

TEST(Vst3ChannelTable, EveryLayoutGivesAPermutationOfItsBusChannels)
{
    for (const LayoutCase& c : layoutCases())
    {
        const SpeakerArrangement arrangement = juce::getVst3SpeakerArrangement(c.set);
        const juce::ChannelMapping mapping(c.set);
        const int size = static_cast<int>(mapping.size());
        const std::string label = std::string(c.name) + " (" + std::to_string(c.set.size()) + ")";

        EXPECT_EQ(size, Steinberg::Vst::SpeakerArr::getChannelCount(arrangement)) << label;
        EXPECT_LE(size, c.set.size()) << label;

        std::vector<int> indices;
        for (int k = 0; k < size; ++k)
            indices.push_back(mapping.getJuceChannelForVst3Channel(k));
        std::sort(indices.begin(), indices.end());
        for (int k = 0; k < size; ++k)
            ASSERT_EQ(indices[static_cast<size_t>(k)], k) << label;

        // Where the set survives the trip through VST3, each VST3 channel lands on the JUCE
        // channel of the same type.
        if (juce::getChannelSetForSpeakerArrangement(arrangement) == c.set)
        {
            const auto types = juce::getSpeakerOrder(arrangement);
            for (int k = 0; k < size; ++k)
                EXPECT_EQ(c.set.getTypeOfChannel(mapping.getJuceChannelForVst3Channel(k)), types[k])
                    << label << " channel " << k;
        }
    }
}

// A processor with the plug-in's bus shape: "1" seventh order and "2" fourth order each way.
class AmbisonicBusProcessor : public juce::AudioProcessor
{
public:
    AmbisonicBusProcessor()
        : AudioProcessor(BusesProperties()
                             .withInput("1", Set::ambisonic(7))
                             .withInput("2", Set::ambisonic(4))
                             .withOutput("1", Set::ambisonic(7))
                             .withOutput("2", Set::ambisonic(4)))
    {
    }

    const juce::String getName() const override { return "buses"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}
};

constexpr int busChannels[] = {64, 25};
constexpr int frames = 32;

float hostSample(int bus, int channel, int frame)
{
    return static_cast<float>(bus * 100000 + channel * 1000 + frame);
}

// Host-side buffers of one direction: a bus's channels are contiguous blocks of frames.
struct HostBuses
{
    std::vector<std::vector<float>> samples;
    std::vector<std::vector<float*>> pointers;
    std::vector<Steinberg::Vst::AudioBusBuffers> buses;

    explicit HostBuses(float fill)
    {
        for (int bus = 0; bus < 2; ++bus)
        {
            samples.emplace_back(static_cast<size_t>(busChannels[bus] * frames), fill);
            pointers.emplace_back();
            for (int c = 0; c < busChannels[bus]; ++c)
                pointers.back().push_back(samples.back().data() + c * frames);
        }
        for (int bus = 0; bus < 2; ++bus)
        {
            Steinberg::Vst::AudioBusBuffers buffers{};
            buffers.numChannels = busChannels[bus];
            buffers.channelBuffers32 = pointers[static_cast<size_t>(bus)].data();
            buses.push_back(buffers);
        }
    }

    float& at(int bus, int channel, int frame)
    {
        return samples[static_cast<size_t>(bus)][static_cast<size_t>(channel * frames + frame)];
    }
};

// What JUCE's VST3 wrapper does in process(): the host's 64 + 25 channels become one JUCE buffer
// of 89 channels, and the JUCE buffer goes back to the host's output buses.
TEST(Vst3Buses, SixtyFourPlusTwentyFiveChannelsPassTheWrapperMapping)
{
    AmbisonicBusProcessor processor;
    ASSERT_EQ(processor.getTotalNumInputChannels(), 89);

    juce::ClientBufferMapper mapper;
    mapper.updateFromProcessor(processor);
    mapper.updateActiveClientBuses(processor.getBusesLayout());
    for (size_t bus = 0; bus < 2; ++bus)
    {
        mapper.setInputBusHostActive(bus, true);
        mapper.setOutputBusHostActive(bus, true);
    }
    mapper.prepare(frames);

    HostBuses inputs(0.0f), outputs(-1.0f);
    for (int bus = 0; bus < 2; ++bus)
        for (int c = 0; c < busChannels[bus]; ++c)
            for (int f = 0; f < frames; ++f)
                inputs.at(bus, c, f) = hostSample(bus, c, f);

    Steinberg::Vst::ProcessData data{};
    data.symbolicSampleSize = Steinberg::Vst::kSample32;
    data.numSamples = frames;
    data.numInputs = 2;
    data.numOutputs = 2;
    data.inputs = inputs.buses.data();
    data.outputs = outputs.buses.data();

    {
        juce::ClientRemappedBuffer<float> remapped(mapper, data);
        juce::AudioBuffer<float>& buffer = remapped.buffer;
        ASSERT_EQ(buffer.getNumChannels(), 89);
        ASSERT_EQ(buffer.getNumSamples(), frames);

        for (int channel = 0; channel < 89; ++channel)
        {
            const int bus = channel < 64 ? 0 : 1;
            const int inBus = channel - (bus == 0 ? 0 : 64);
            for (int f = 0; f < frames; ++f)
            {
                ASSERT_EQ(buffer.getSample(channel, f), hostSample(bus, inBus, f))
                    << "JUCE channel " << channel << " frame " << f;
                buffer.setSample(channel, f, -hostSample(bus, inBus, f) - 0.5f);
            }
        }
    } // the wrapper's copy to the host outputs happens here

    for (int bus = 0; bus < 2; ++bus)
        for (int c = 0; c < busChannels[bus]; ++c)
            for (int f = 0; f < frames; ++f)
                ASSERT_EQ(outputs.at(bus, c, f), -hostSample(bus, c, f) - 0.5f)
                    << "bus " << bus << " channel " << c << " frame " << f;
}

// What JUCE's VST3 host does before calling a plug-in: one JUCE buffer of 89 channels is handed
// out as two VST3 buses whose channel pointers are the JUCE channels in ACN order.
TEST(Vst3Buses, SixtyFourPlusTwentyFiveChannelsPassTheHostMapping)
{
    juce::HostBufferMapper mapper;
    mapper.prepare({juce::ChannelMapping(Set::ambisonic(7)), juce::ChannelMapping(Set::ambisonic(4))});

    juce::AudioBuffer<float> buffer(89, frames);
    Steinberg::Vst::AudioBusBuffers* buses = mapper.getVst3LayoutForJuceBuffer(buffer);

    int juceChannel = 0;
    for (int bus = 0; bus < 2; ++bus)
    {
        ASSERT_EQ(buses[bus].numChannels, busChannels[bus]);
        EXPECT_EQ(buses[bus].silenceFlags, 0u);
        for (int c = 0; c < busChannels[bus]; ++c, ++juceChannel)
            EXPECT_EQ(buses[bus].channelBuffers32[c], buffer.getWritePointer(juceChannel))
                << "bus " << bus << " channel " << c;
    }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
