#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <complex>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/model/VelkaronArray.h"
#include "engine/platform/OpenBlasLibrary.h"
#include "plugin/QuorProcessor.h"
#include "plugin/inputs/PluginRawInputQuor2.h"
#include "plugin/inputs/PluginRawInputRaw.h"
#include "support/BuildKind.h"
#include "support/CaseName.h"
#include "support/engine/CapturedErrors.h"
#include "support/engine/DeadlockWatchdog.h"
#include "support/engine/RandomSignals.h"
#include "support/engine/PlaneWaveEncoding.h"
#include "support/engine/RealtimeCensus.h"
#include "support/juce/BufferNoise.h"
#include "support/juce/ObservedProcessor.h"
#include "support/juce/ReactivatingHost.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

constexpr double testRate = 48000.0;
constexpr int testBlock = 256;

using test::deliverNotifications;
using test::NotificationCounts;
using test::ObservedProcessor;

// The factory's one-time BLAS set-up, for tests that build processors directly.
bool blasReady()
{
    static const bool ready = []
    {
        if (!openBlas().isLoaded())
            return false;
        blasSetNumThreads(1);
        return true;
    }();
    return ready;
}

// The order the node was built for: -1 for the raw chain, nothing for no node.
std::optional<int> builtOrder(QuorProcessor& processor)
{
    PluginProc* node = processor.getNode();
    if (node == nullptr)
        return std::nullopt;
    if (auto* encoding = dynamic_cast<PluginRawInputQuor2*>(node))
        return encoding->order;
    if (dynamic_cast<PluginRawInputRaw*>(node) != nullptr)
        return -1;
    return std::nullopt;
}

std::vector<uint8_t> stateBytes(QuorProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation(block);
    const auto* bytes = static_cast<const uint8_t*>(block.getData());
    return std::vector<uint8_t>(bytes, bytes + block.getSize());
}

// The gain of the state the processor saves (the float after the tag and the order); NaN when
// the state is too short to hold one.
float savedGain(QuorProcessor& processor)
{
    const std::vector<uint8_t> saved = stateBytes(processor);
    float gain = std::numeric_limits<float>::quiet_NaN();
    if (saved.size() >= 12)
        std::memcpy(&gain, saved.data() + 8, sizeof gain);
    return gain;
}

// Little-endian state bytes assembled by hand.
struct StateWriter
{
    std::vector<uint8_t> bytes;

    StateWriter& int32(int32_t value)
    {
        const auto bits = static_cast<uint32_t>(value);
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(bits >> (8 * i)));
        return *this;
    }
    StateWriter& float32(float value)
    {
        uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        return int32(static_cast<int32_t>(bits));
    }
    StateWriter& text(const std::string& value, bool terminated = true)
    {
        bytes.insert(bytes.end(), value.begin(), value.end());
        if (terminated)
            bytes.push_back(0);
        return *this;
    }
    StateWriter& raw(std::initializer_list<uint8_t> values)
    {
        bytes.insert(bytes.end(), values);
        return *this;
    }
};

void applyState(QuorProcessor& processor, const std::vector<uint8_t>& bytes)
{
    processor.setStateInformation(bytes.data(), static_cast<int>(bytes.size()));
}

juce::AudioProcessor::BusesLayout layoutOf(std::vector<juce::AudioChannelSet> ins,
                                           std::vector<juce::AudioChannelSet> outs)
{
    juce::AudioProcessor::BusesLayout layout;
    for (const auto& set : ins)
        layout.inputBuses.add(set);
    for (const auto& set : outs)
        layout.outputBuses.add(set);
    return layout;
}

// Fills every channel of buffer with fresh noise.
void fillNoise(juce::AudioBuffer<float>& buffer, std::mt19937& rng)
{
    test::fillNoise(buffer, rng, std::uniform_real_distribution<float>(-0.5f, 0.5f));
}

class QuorProcessorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!blasReady())
            GTEST_SKIP() << "machine: no BLAS library configured";
    }

    // A fresh processor whose construction-time notifications are delivered
    // and forgotten.
    std::unique_ptr<ObservedProcessor> makeProcessor()
    {
        auto processor = std::make_unique<ObservedProcessor>(counts);
        deliverNotifications();
        counts = {};
        return processor;
    }

    NotificationCounts counts;
};

TEST_F(QuorProcessorTest, DefaultConstructionOffersTheAmbisonicBusesAtFifthOrder)
{
    auto processor = makeProcessor();
    EXPECT_EQ(processor->getName(), "velkaron");
    EXPECT_EQ(processor->getOrder(), 5);
    EXPECT_EQ(processor->getInput(), "none");
    EXPECT_EQ(processor->getGain(), 1.0f);
    EXPECT_EQ(processor->getNode(), nullptr);

    ASSERT_EQ(processor->getBusCount(true), 2);
    ASSERT_EQ(processor->getBusCount(false), 2);
    for (bool isInput : {true, false})
    {
        EXPECT_EQ(processor->getBus(isInput, 0)->getName(), "1");
        EXPECT_EQ(processor->getBus(isInput, 1)->getName(), "2");
        EXPECT_EQ(processor->getChannelLayoutOfBus(isInput, 0),
                  juce::AudioChannelSet::ambisonic(7));
        EXPECT_EQ(processor->getChannelLayoutOfBus(isInput, 1),
                  juce::AudioChannelSet::ambisonic(4));
        EXPECT_TRUE(processor->getBus(isInput, 0)->isEnabled());
        EXPECT_TRUE(processor->getBus(isInput, 1)->isEnabled());
    }
    EXPECT_EQ(processor->getTotalNumInputChannels(), 89);
    EXPECT_EQ(processor->getTotalNumOutputChannels(), 89);

    EXPECT_EQ(processor->getTailLengthSeconds(), 0.0);
    EXPECT_FALSE(processor->acceptsMidi());
    EXPECT_FALSE(processor->producesMidi());
    EXPECT_EQ(processor->getNumPrograms(), 1);
    EXPECT_EQ(processor->getCurrentProgram(), 0);
    EXPECT_EQ(processor->secondsSinceProcessBlock(), -1.0);
    EXPECT_EQ(processor->secondsSincePrepare(), -1.0);
}

TEST_F(QuorProcessorTest, DefaultOrderFollowsTheOutputChannelCount)
{
    struct Case
    {
        int outputs; // split over the two buses as discrete channels
        int order;
    };
    // floor(sqrt(channels)) - 1 within 1..5, and raw for exactly 84 channels.
    const Case cases[] = {{4, 1},  {8, 1},  {9, 2},  {15, 2}, {16, 3},  {24, 3}, {25, 4},
                          {35, 4}, {36, 5}, {64, 5}, {83, 5}, {84, -1}, {85, 5}, {89, 5}};
    auto processor = makeProcessor();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.outputs);
        const int first = c.outputs / 2;
        const auto bus1 = juce::AudioChannelSet::discreteChannels(first);
        const auto bus2 = juce::AudioChannelSet::discreteChannels(c.outputs - first);
        ASSERT_TRUE(processor->setBusesLayout(layoutOf({bus1, bus2}, {bus1, bus2})));
        ASSERT_EQ(processor->getTotalNumOutputChannels(), c.outputs);
        EXPECT_EQ(processor->defaultOrder(), c.order);
    }
}

TEST_F(QuorProcessorTest, BusLayoutAcceptanceTable)
{
    using Set = juce::AudioChannelSet;
    struct Case
    {
        const char* name;
        juce::AudioProcessor::BusesLayout layout;
        bool supported;
    };
    const Case cases[] = {
        {"default 89/89",
         layoutOf({Set::ambisonic(7), Set::ambisonic(4)}, {Set::ambisonic(7), Set::ambisonic(4)}),
         true},
        {"84/84",
         layoutOf({Set::ambisonic(7), Set::discreteChannels(20)},
                  {Set::ambisonic(7), Set::discreteChannels(20)}),
         true},
        {"84/36",
         layoutOf({Set::ambisonic(7), Set::discreteChannels(20)},
                  {Set::ambisonic(5), Set::disabled()}),
         false},
        {"2/2", layoutOf({Set::stereo(), Set::disabled()}, {Set::stereo(), Set::disabled()}),
         false},
        {"3/3",
         layoutOf({Set::discreteChannels(3), Set::disabled()},
                  {Set::discreteChannels(3), Set::disabled()}),
         false},
        {"4/4",
         layoutOf({Set::ambisonic(1), Set::disabled()}, {Set::ambisonic(1), Set::disabled()}),
         true},
        {"none/none",
         layoutOf({Set::disabled(), Set::disabled()}, {Set::disabled(), Set::disabled()}), false},
        {"36/36 split",
         layoutOf({Set::ambisonic(3), Set::discreteChannels(20)},
                  {Set::ambisonic(5), Set::disabled()}),
         true},
        {"89/88",
         layoutOf({Set::ambisonic(7), Set::ambisonic(4)},
                  {Set::ambisonic(7), Set::discreteChannels(24)}),
         false},
        {"64/89",
         layoutOf({Set::ambisonic(7), Set::disabled()}, {Set::ambisonic(7), Set::ambisonic(4)}),
         false},
    };
    auto processor = makeProcessor();
    for (const Case& c : cases)
        EXPECT_EQ(processor->checkBusesLayoutSupported(c.layout), c.supported) << c.name;
}

TEST_F(QuorProcessorTest, StateHoldsTheDocumentedBytesAndRestoresIntoAFreshInstance)
{
    auto processor = makeProcessor();
    processor->setOrder(3);
    processor->setGain(0.5f);
    processor->setInput("DAW");
    const std::vector<uint8_t> expected = {0x02, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0x3F, 0x44, 0x41, 0x57, 0x00};
    EXPECT_EQ(stateBytes(*processor), expected);

    auto fresh = makeProcessor();
    applyState(*fresh, expected);
    EXPECT_EQ(fresh->getOrder(), 3);
    EXPECT_EQ(fresh->getGain(), 0.5f);
    EXPECT_EQ(fresh->getInput(), "DAW");
    deliverNotifications();
    EXPECT_EQ(counts.order, 1);
    EXPECT_EQ(counts.gain, 1);
    EXPECT_EQ(counts.input, 1);
    EXPECT_EQ(stateBytes(*fresh), expected);
}

TEST_F(QuorProcessorTest, ValidStatesApplyEveryField)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        int order;
        float gain;
        const char* input;
    };
    const Case cases[] = {
        {"raw order", StateWriter{}.int32(0x00010002).int32(-1).float32(2.0f).text("DAW").bytes, -1,
         2.0f, "DAW"},
        {"empty name selects none",
         StateWriter{}.int32(0x00010002).int32(1).float32(0.0f).text("").bytes, 1, 0.0f, "none"},
        {"bytes after the name are ignored",
         StateWriter{}.int32(0x00010002).int32(5).float32(0.25f).text("DAW").raw({7, 7}).bytes, 5,
         0.25f, "DAW"},
        {"a device name",
         StateWriter{}
             .int32(0x00010002)
             .int32(2)
             .float32(1.5f)
             .text("velkaron 0A1B2C \xc3\xa4")
             .bytes,
         2, 1.5f, "velkaron 0A1B2C \xc3\xa4"},
        // A name that is not well-formed UTF-8 is refused like any invalid name; the order and
        // gain of the state still apply.
        {"invalid UTF-8 name",
         StateWriter{}.int32(0x00010002).int32(1).float32(2.0f).raw({0x44, 0xff, 0xfe, 0}).bytes, 1,
         2.0f, "none"},
        {"overlong UTF-8 before the name",
         StateWriter{}.int32(0x00010002).int32(3).float32(0.5f).raw({0xc0, 0xac}).text("DAW").bytes,
         3, 0.5f, "none"},
        {"overlong three-byte form",
         StateWriter{}.int32(0x00010002).int32(-1).float32(2.0f).raw({0xe0, 0x80, 0xaf, 0}).bytes,
         -1, 2.0f, "none"},
        {"UTF-16 surrogate",
         StateWriter{}.int32(0x00010002).int32(2).float32(2.0f).raw({0xed, 0xa0, 0x80, 0}).bytes, 2,
         2.0f, "none"},
        {"above U+10FFFF",
         StateWriter{}
             .int32(0x00010002)
             .int32(4)
             .float32(2.0f)
             .raw({0xf4, 0x90, 0x80, 0x80, 0})
             .bytes,
         4, 2.0f, "none"},
        {"cut-off sequence",
         StateWriter{}.int32(0x00010002).int32(1).float32(3.0f).raw({0x44, 0xe2, 0x82, 0}).bytes, 1,
         3.0f, "none"},
        // Beyond the largest gain the chain applies: taken, reported and saved as that.
        {"gain 1e20", StateWriter{}.int32(0x00010002).int32(1).float32(1e20f).text("DAW").bytes, 1,
         QuorProcessor::maxAppliedGain, "DAW"},
        {"largest float gain",
         StateWriter{}
             .int32(0x00010002)
             .int32(1)
             .float32(std::numeric_limits<float>::max())
             .text("DAW")
             .bytes,
         1, QuorProcessor::maxAppliedGain, "DAW"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto processor = makeProcessor();
        applyState(*processor, c.bytes);
        EXPECT_EQ(processor->getOrder(), c.order);
        EXPECT_EQ(processor->getGain(), c.gain);
        EXPECT_EQ(processor->getInput(), c.input);
        // The state saved now holds the gain as taken.
        EXPECT_EQ(savedGain(*processor), c.gain);
    }
}

// The gain the processor reports and saves is the gain its chain applies, also for a setting
// beyond the largest it applies.
TEST_F(QuorProcessorTest, GainBeyondTheAppliedRangeIsTakenAsItsEnd)
{
    struct Case
    {
        float asked;
        float taken;
    };
    const float largest = QuorProcessor::maxAppliedGain;
    const float infinity = std::numeric_limits<float>::infinity();
    for (const Case c : {Case{1e20f, largest}, Case{std::numeric_limits<float>::max(), largest},
                         Case{infinity, largest}, Case{-1e20f, -largest}, Case{-infinity, -largest},
                         Case{largest, largest}, Case{1e9f, 1e9f}})
    {
        SCOPED_TRACE(c.asked);
        auto processor = makeProcessor();
        processor->setOrder(-1);
        processor->setInput("DAW");
        processor->prepare(testRate, testBlock);
        processor->setGain(c.asked);
        EXPECT_EQ(processor->getGain(), c.taken);
        ASSERT_NE(processor->getNode(), nullptr);
        EXPECT_EQ(processor->getNode()->getGain(), c.taken);
        EXPECT_EQ(savedGain(*processor), c.taken);
    }
}

// A gain that a state brings, or that is set before the host's first block, is heard from the
// first sample on; only a change while the chain plays is ramped in over a block. At the longest
// host block a ramp from unity would leave 170 ms up to 6 dB too loud.
TEST_F(QuorProcessorTest, GainGivenBeforeTheFirstBlockAppliesFromItsFirstSample)
{
    const int frames = 8192;
    const std::vector<uint8_t> halfGainState =
        StateWriter{}.int32(0x00010002).int32(-1).float32(0.5f).text("DAW").bytes;
    enum class Given
    {
        stateBeforePrepare,
        stateAfterPrepare,
        setterAfterPrepare,
        stateAfterARestart,
    };
    for (const Given given : {Given::stateBeforePrepare, Given::stateAfterPrepare,
                              Given::setterAfterPrepare, Given::stateAfterARestart})
    {
        SCOPED_TRACE(static_cast<int>(given));
        auto processor = makeProcessor();
        juce::AudioBuffer<float> buffer(89, frames);
        juce::MidiBuffer midi;
        std::mt19937 rng(8);
        if (given == Given::stateBeforePrepare)
            applyState(*processor, halfGainState);
        else
        {
            processor->setOrder(-1);
            processor->setInput("DAW");
        }
        processor->prepare(testRate, frames);
        if (given == Given::stateAfterARestart)
        {
            // Played at unity, stopped, then the state, then played again.
            fillNoise(buffer, rng);
            processor->processBlock(buffer, midi);
            processor->releaseResources();
            applyState(*processor, halfGainState);
            processor->prepare(testRate, frames);
        }
        if (given == Given::stateAfterPrepare)
            applyState(*processor, halfGainState);
        if (given == Given::setterAfterPrepare)
            processor->setGain(0.5f);
        ASSERT_EQ(builtOrder(*processor), -1);

        fillNoise(buffer, rng);
        const juce::AudioBuffer<float> input(buffer);
        processor->processBlock(buffer, midi);
        for (int c = 0; c < 84; ++c)
            for (int j = 0; j < frames; ++j)
                ASSERT_EQ(buffer.getSample(c, j), 0.5f * input.getSample(c, j))
                    << "channel " << c << " frame " << j;
    }
}

// While the chain plays a gain change is ramped over the next block, from the gain heard before.
TEST_F(QuorProcessorTest, GainChangeWhilePlayingIsRampedOverABlock)
{
    auto processor = makeProcessor();
    processor->setOrder(-1);
    processor->setInput("DAW");
    processor->prepare(testRate, testBlock);
    juce::AudioBuffer<float> buffer(89, testBlock);
    juce::MidiBuffer midi;
    buffer.clear();
    processor->processBlock(buffer, midi);
    processor->setGain(0.5f);
    for (int c = 0; c < 84; ++c)
        for (int j = 0; j < testBlock; ++j)
            buffer.setSample(c, j, 1.0f);
    processor->processBlock(buffer, midi);
    for (int j = 0; j < testBlock; ++j)
        ASSERT_FLOAT_EQ(buffer.getSample(7, j), 1.0f - 0.5f * float(j) / testBlock) << j;
}

// Each refused state leaves the selection as it was and says once on the standard error stream
// why it was refused; a state that is taken says nothing.
TEST_F(QuorProcessorTest, InvalidStatesAreRefusedAsAWhole)
{
    const auto valid = [] { return StateWriter{}.int32(0x00010002); };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string why;
    };
    const std::vector<uint8_t> complete = valid().int32(1).float32(2.0f).text("DAW").bytes;
    const auto tooFew = [](int bytes)
    {
        return "it holds " + std::to_string(bytes) +
               " bytes, too few for a tag, an order, a gain and a name";
    };
    const Case cases[] = {
        {"empty", {}, tooFew(0)},
        {"wrong tag", StateWriter{}.int32(0x00010001).int32(1).float32(2.0f).text("DAW").bytes,
         "its tag is 0x00010001, not 0x00010002"},
        {"big-endian tag",
         StateWriter{}.raw({0x00, 0x01, 0x00, 0x02}).int32(1).float32(2.0f).text("DAW").bytes,
         "its tag is 0x02000100, not 0x00010002"},
        {"tag only", valid().bytes, tooFew(4)},
        {"truncated order", std::vector<uint8_t>(complete.begin(), complete.begin() + 6),
         tooFew(6)},
        {"no gain", valid().int32(1).bytes, tooFew(8)},
        {"truncated gain", std::vector<uint8_t>(complete.begin(), complete.begin() + 10),
         tooFew(10)},
        {"no name", valid().int32(1).float32(2.0f).bytes, tooFew(12)},
        {"unterminated name", valid().int32(1).float32(2.0f).text("DAW", false).bytes,
         "its input name has no terminating 0 byte"},
        {"order 0", valid().int32(0).float32(2.0f).text("DAW").bytes,
         "its order 0 is none of -1 and 1 to 5"},
        {"order 6", valid().int32(6).float32(2.0f).text("DAW").bytes,
         "its order 6 is none of -1 and 1 to 5"},
        {"order -2", valid().int32(-2).float32(2.0f).text("DAW").bytes,
         "its order -2 is none of -1 and 1 to 5"},
        {"order 7", valid().int32(7).float32(2.0f).text("DAW").bytes,
         "its order 7 is none of -1 and 1 to 5"},
        {"NaN gain", valid().int32(1).float32(nan).text("DAW").bytes,
         "its gain nan is no finite number of at least 0"},
        {"infinite gain", valid().int32(1).float32(inf).text("DAW").bytes,
         "its gain inf is no finite number of at least 0"},
        {"negative gain", valid().int32(1).float32(-0.5f).text("DAW").bytes,
         "its gain -0.5 is no finite number of at least 0"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto processor = makeProcessor();
        processor->setOrder(2);
        processor->setGain(0.25f);
        processor->setInput("DAW");
        deliverNotifications();
        counts = {};
        const std::vector<uint8_t> before = stateBytes(*processor);

        // In a heap block of exactly the given size, so that a read past the
        // end is caught by the address sanitizer.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size()]);
        std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
        std::string reported;
        {
            const test::CapturedErrors errors;
            processor->setStateInformation(exact.get(), static_cast<int>(c.bytes.size()));
            processor->setStateInformation(complete.data(), -1);
            processor->setStateInformation(nullptr, static_cast<int>(complete.size()));
            reported = errors.text();
        }
        EXPECT_EQ(reported, "Plug-in state refused: " + c.why +
                                "\nPlug-in state refused: its size -1 is negative\n"
                                "Plug-in state refused: " +
                                tooFew(0) + "\n");

        EXPECT_EQ(stateBytes(*processor), before);
        deliverNotifications();
        EXPECT_EQ(counts.total(), 0);
    }

    auto processor = makeProcessor();
    const test::CapturedErrors errors;
    applyState(*processor, complete);
    EXPECT_EQ(errors.text(), "");
    EXPECT_EQ(processor->getOrder(), 1);
}

// Whatever a state or a caller brings, the state saved afterwards is one the plug-in takes back:
// a fresh instance restores the same settings from it and saves the same bytes again. Random
// states and names mix plain and multi-byte characters with bytes that are not UTF-8.
TEST_F(QuorProcessorTest, SavedStatesAlwaysRestore)
{
    std::mt19937 rng(2026);
    const std::vector<std::string> pieces = {"DAW",
                                             "none",
                                             "velkaron 0A1B2C",
                                             " ",
                                             "\xc3\xa4",
                                             "\xe2\x82\xac",
                                             "\xf0\x9f\x8e\xa4",
                                             "\xc0\xac",
                                             "\xed\xa0\x80",
                                             "\xff",
                                             "\x80",
                                             "\xe2\x82"};
    std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(0, 4);
    std::uniform_int_distribution<int> orderIndex(0, 5);
    std::uniform_real_distribution<float> gain(0.0f, 4.0f);
    auto processor = makeProcessor();
    for (int i = 0; i < 100; ++i)
    {
        std::string name;
        for (int k = length(rng); k > 0; --k)
            name += pieces[piece(rng)];
        const int order = orderIndex(rng) == 0 ? -1 : orderIndex(rng);
        SCOPED_TRACE(testing::Message() << "case " << i);
        if (i % 2 == 0)
            applyState(
                *processor,
                StateWriter{}.int32(0x00010002).int32(order).float32(gain(rng)).text(name).bytes);
        else
            processor->setInput(name);

        const std::vector<uint8_t> saved = stateBytes(*processor);
        auto fresh = makeProcessor();
        applyState(*fresh, saved);
        EXPECT_EQ(fresh->getOrder(), processor->getOrder());
        EXPECT_EQ(fresh->getGain(), processor->getGain());
        EXPECT_EQ(fresh->getInput(), processor->getInput());
        EXPECT_EQ(stateBytes(*fresh), saved);
    }
    deliverNotifications();
}

TEST_F(QuorProcessorTest, NamesThatAreNotUtf8SelectNone)
{
    auto processor = makeProcessor();
    for (const char* name : {"\xc0\xac"
                             "DAW",
                             "DAW\xff", "\xed\xa0\x80", "\xe2\x82"})
    {
        processor->setInput("DAW");
        processor->setInput(name);
        EXPECT_EQ(processor->getInput(), "none");
    }
    processor->setInput(std::string("DA\0W", 4));
    EXPECT_EQ(processor->getInput(), "none");
    deliverNotifications();
}

TEST_F(QuorProcessorTest, SettersNotifyOnlyOnChange)
{
    auto processor = makeProcessor();

    processor->setOrder(5);
    processor->setGain(1.0f);
    processor->setInput("none");
    deliverNotifications();
    EXPECT_EQ(counts.total(), 0);

    // Orders outside -1 and 1 to 5 are ignored.
    for (int invalid : {0, 6, -2, 100})
        processor->setOrder(invalid);
    deliverNotifications();
    EXPECT_EQ(counts.total(), 0);
    EXPECT_EQ(processor->getOrder(), 5);

    processor->setGain(std::numeric_limits<float>::quiet_NaN());
    deliverNotifications();
    EXPECT_EQ(counts.total(), 0);
    EXPECT_EQ(processor->getGain(), 1.0f);

    processor->setOrder(-1);
    processor->setOrder(3);
    processor->setGain(0.5f);
    processor->setInput("DAW");
    deliverNotifications();
    EXPECT_EQ(counts.order, 2);
    EXPECT_EQ(counts.gain, 1);
    EXPECT_EQ(counts.input, 1);
    EXPECT_EQ(processor->getOrder(), 3);
    EXPECT_EQ(processor->getGain(), 0.5f);
    EXPECT_EQ(processor->getInput(), "DAW");

    counts = {};
    processor->setInput("");
    deliverNotifications();
    EXPECT_EQ(processor->getInput(), "none");
    EXPECT_EQ(counts.input, 1);
}

TEST_F(QuorProcessorTest, DawInputNeedsTheCapsuleChannels)
{
    using Set = juce::AudioChannelSet;
    auto processor = makeProcessor();
    ASSERT_TRUE(processor->setBusesLayout(
        layoutOf({Set::ambisonic(7), Set::disabled()}, {Set::ambisonic(7), Set::disabled()})));
    ASSERT_EQ(processor->getTotalNumInputChannels(), 64);

    processor->setInput("DAW");
    EXPECT_EQ(processor->getInput(), "none");
    // The refused request is still answered, so a control that showed "DAW"
    // goes back to "none".
    deliverNotifications();
    EXPECT_EQ(counts.input, 1);

    ASSERT_TRUE(
        processor->setBusesLayout(layoutOf({Set::ambisonic(7), Set::discreteChannels(20)},
                                           {Set::ambisonic(7), Set::discreteChannels(20)})));
    processor->setInput("DAW");
    EXPECT_EQ(processor->getInput(), "DAW");
}

// The rule holds after "DAW" was chosen too: a layout change that leaves fewer than 84 input
// channels selects "none", so no chain encodes from the channels that remain; with 84 or more
// "DAW" stays.
TEST_F(QuorProcessorTest, LayoutWithoutTheCapsuleChannelsLeavesDaw)
{
    using Set = juce::AudioChannelSet;
    for (bool prepared : {false, true})
    {
        SCOPED_TRACE(prepared ? "prepared" : "not prepared");
        auto processor = makeProcessor();
        processor->setInput("DAW");
        processor->setOrder(1);
        ASSERT_TRUE(
            processor->setBusesLayout(layoutOf({Set::ambisonic(7), Set::discreteChannels(20)},
                                               {Set::ambisonic(7), Set::discreteChannels(20)})));
        EXPECT_EQ(processor->getInput(), "DAW");
        if (prepared)
        {
            processor->setRateAndBufferSizeDetails(testRate, testBlock);
            processor->prepareToPlay(testRate, testBlock);
            processor->releaseResources();
        }
        deliverNotifications();
        counts = {};

        ASSERT_TRUE(processor->setBusesLayout(
            layoutOf({Set::ambisonic(1), Set::disabled()}, {Set::ambisonic(1), Set::disabled()})));
        EXPECT_EQ(processor->getInput(), "none");
        deliverNotifications();
        EXPECT_EQ(counts.input, 1);

        processor->setRateAndBufferSizeDetails(testRate, testBlock);
        processor->prepareToPlay(testRate, testBlock);
        EXPECT_EQ(processor->getNode(), nullptr);
        juce::AudioBuffer<float> buffer(4, testBlock);
        std::mt19937 rng(8);
        fillNoise(buffer, rng);
        juce::MidiBuffer midi;
        processor->processBlock(buffer, midi);
        EXPECT_EQ(buffer.getMagnitude(0, testBlock), 0.0f);
        processor->releaseResources();
    }
}

TEST_F(QuorProcessorTest, NotificationsPostedBeforeDeletionAreDropped)
{
    NotificationCounts late;
    {
        ObservedProcessor processor(late);
        processor.setOrder(2);
        processor.setGain(0.3f);
        processor.setInput("DAW");
    }
    deliverNotifications();
    EXPECT_EQ(late.total(), 0);
}

TEST_F(QuorProcessorTest, RawChainPassesTheHostChannelsScaledByTheGain)
{
    auto processor = makeProcessor();
    processor->setOrder(-1);
    processor->setInput("DAW");
    processor->prepare(testRate, testBlock);
    ASSERT_EQ(builtOrder(*processor), -1);

    std::mt19937 rng(5);
    juce::AudioBuffer<float> buffer(89, testBlock);
    juce::MidiBuffer midi;
    for (float gain : {1.0f, 0.5f})
    {
        processor->setGain(gain);
        // The gain is ramped over the first block after a change.
        for (int block = 0; block < 3; ++block)
        {
            fillNoise(buffer, rng);
            const juce::AudioBuffer<float> input(buffer);
            processor->processBlock(buffer, midi);
            if (block == 0)
                continue;
            for (int c = 0; c < 89; ++c)
                for (int j = 0; j < testBlock; ++j)
                {
                    // Every host channel passes, the capsules and the rest.
                    const float expected = gain * input.getSample(c, j);
                    ASSERT_EQ(buffer.getSample(c, j), expected) << c << " " << j;
                }
        }
    }
    EXPECT_GE(processor->secondsSinceProcessBlock(), 0.0);
    EXPECT_GE(processor->secondsSincePrepare(), 0.0);
    processor->releaseResources();
    EXPECT_EQ(processor->secondsSinceProcessBlock(), -1.0);
}

// Runs blocks of noise through a running processor and checks that its
// encoding chain delivers (order + 1)^2 channels and nothing above them.
void expectAmbisonicOutput(QuorProcessor& processor, int order, unsigned seed)
{
    std::mt19937 rng(seed);
    juce::AudioBuffer<float> buffer(89, testBlock);
    juce::MidiBuffer midi;
    const int channels = (order + 1) * (order + 1);
    bool heard = false;
    for (int block = 0; block < 60; ++block)
    {
        fillNoise(buffer, rng);
        processor.processBlock(buffer, midi);
        for (int c = 0; c < 89; ++c)
            for (int j = 0; j < testBlock; ++j)
            {
                const float sample = buffer.getSample(c, j);
                if (c >= channels)
                    ASSERT_EQ(sample, 0.0f) << "channel " << c;
                else
                {
                    ASSERT_TRUE(std::isfinite(sample));
                    heard = heard || sample != 0.0f;
                }
            }
    }
    EXPECT_TRUE(heard);
}

TEST_F(QuorProcessorTest, EncodingChainFollowsTheOrder)
{
    auto processor = makeProcessor();
    processor->setOrder(2);
    processor->setInput("DAW");
    processor->prepare(testRate, testBlock);
    ASSERT_EQ(builtOrder(*processor), 2);
    expectAmbisonicOutput(*processor, 2, 11);

    // A change while running rebuilds at once.
    processor->setOrder(3);
    ASSERT_EQ(builtOrder(*processor), 3);
    expectAmbisonicOutput(*processor, 3, 12);

    processor->setInput("none");
    EXPECT_EQ(processor->getNode(), nullptr);
}

// The host answers every latency change by deactivating and activating the plug-in again from
// inside the notification, on the thread that told it: at the first prepare, and at every
// rebuild a setter makes. The chain follows the selection all along.
TEST_F(QuorProcessorTest, HostMayReactivateFromInsideTheLatencyNotification)
{
    auto processor = makeProcessor();
    test::ReactivatingHost host(*processor);
    processor->setOrder(1);
    processor->setInput("DAW");
    test::DeadlockWatchdog watchdog("a re-activation inside the latency notification");
    processor->prepare(testRate, testBlock);
    ASSERT_EQ(builtOrder(*processor), 1);
    EXPECT_EQ(host.reactivations, 1);
    const int encodingLatency = processor->getLatencySamples();
    EXPECT_GT(encodingLatency, 0);

    // The raw chain passes the capsules without delay.
    processor->setOrder(-1);
    ASSERT_EQ(builtOrder(*processor), -1);
    EXPECT_EQ(host.reactivations, 2);
    EXPECT_EQ(processor->getLatencySamples(), 0);

    processor->setOrder(2);
    ASSERT_EQ(builtOrder(*processor), 2);
    EXPECT_EQ(host.reactivations, 3);
    EXPECT_EQ(processor->getLatencySamples(), encodingLatency);
}

TEST_F(QuorProcessorTest, ChangesWhileStoppedTakeEffectAtTheNextPrepare)
{
    auto processor = makeProcessor();
    processor->setOrder(-1);
    processor->setInput("DAW");
    processor->prepare(testRate, testBlock);
    ASSERT_EQ(builtOrder(*processor), -1);

    processor->releaseResources();
    processor->setOrder(1);
    EXPECT_EQ(builtOrder(*processor), -1);
    processor->prepare(testRate, testBlock);
    EXPECT_EQ(builtOrder(*processor), 1);
    expectAmbisonicOutput(*processor, 1, 13);
}

// Without BLAS the factory opens no window: a host may create the plug-in to scan it, on a thread
// or display where no window can open. The alert comes with the first editor of that processor,
// once; a processor with BLAS raises none.
TEST_F(QuorProcessorTest, MissingBlasIsReportedOnStderrAndAlertedWithTheEditor)
{
    static std::vector<std::pair<juce::String, juce::String>> alerts;
    alerts.clear();
    const MissingLibraryAlert previous =
        setMissingLibraryAlert([](const juce::String& title, const juce::String& message)
                               { alerts.emplace_back(title, message); });
    const juce::String message = "OpenBLAS could not be found on this system.\n\nPlease make "
                                 "sure it is installed correctly or reinstall the application.";

    testing::internal::CaptureStderr();
    std::unique_ptr<juce::AudioProcessor> withBlas(createQuorProcessor(true));
    std::unique_ptr<juce::AudioProcessor> withoutBlas(createQuorProcessor(false));
    const std::string quiet = testing::internal::GetCapturedStderr();
    deliverNotifications();
    EXPECT_TRUE(alerts.empty());
    // The module's factory tells why, once per process (see reportMissingLibrary).
    EXPECT_EQ(quiet, "");
    testing::internal::CaptureStderr();
    reportMissingLibrary(OpenBlasLibrary(""));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "OpenBLAS Not Found: no library named\n");
    EXPECT_NE(dynamic_cast<QuorProcessor*>(withBlas.get()), nullptr);
    EXPECT_NE(dynamic_cast<QuorProcessor*>(withoutBlas.get()), nullptr);

    std::unique_ptr<juce::AudioProcessorEditor> editor(withBlas->createEditor());
    deliverNotifications();
    EXPECT_TRUE(alerts.empty());
    editor.reset(withoutBlas->createEditor());
    deliverNotifications();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].first, "OpenBLAS Not Found");
    EXPECT_EQ(alerts[0].second, message);
    editor.reset(withoutBlas->createEditor());
    deliverNotifications();
    EXPECT_EQ(alerts.size(), 1u);
    editor.reset();

    std::unique_ptr<juce::AudioProcessor> plugin(createPluginFilter());
    EXPECT_EQ(plugin->getName(), "velkaron");
    setMissingLibraryAlert(previous);
}

// Whether a block of noise comes out as silence on every output.
bool outputsSilence(QuorProcessor& processor, int frames = testBlock)
{
    std::mt19937 rng(3);
    juce::AudioBuffer<float> buffer(89, frames);
    juce::MidiBuffer midi;
    fillNoise(buffer, rng);
    processor.processBlock(buffer, midi);
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int j = 0; j < frames; ++j)
            if (buffer.getSample(c, j) != 0.0f)
                return false;
    return true;
}

// What the processor is left with after a step during which one allocation failed: either the
// step got over it (the failure hit something it can do without, such as the editor's
// notification) and the chain is the one the selection asks for, or the input fell back to
// "none", with no chain, silent outputs and the reason on the standard error stream.
void expectSelectionOrNone(QuorProcessor& processor, const std::string& wanted, int order,
                           const std::string& errors, long allocation)
{
    SCOPED_TRACE(testing::Message() << "allocation " << allocation << " failed");
    if (processor.getInput() == QuorProcessor::noInput)
    {
        EXPECT_EQ(processor.getNode(), nullptr);
        EXPECT_NE(errors.find("Unable to build the input chain: std::bad_alloc\n"),
                  std::string::npos)
            << errors;
        EXPECT_TRUE(outputsSilence(processor));
        return;
    }
    EXPECT_EQ(processor.getInput(), wanted);
    EXPECT_EQ(builtOrder(processor), order);
}

// Every allocation of a rebuild in turn fails, as with no memory left: the setter returns as
// usual and leaves the chain of the selection or the input "none" (expectSelectionOrNone), and
// the processor rebuilds as usual afterwards (the next round's rebuild, and the last one, in
// which nothing fails). The encoding chain makes hundreds of allocations: a spread of them
// fails, from the first to the last.
TEST_F(QuorProcessorTest, NoMemoryForARebuildLeavesTheInputNone)
{
    for (const int order : {-1, 1})
    {
        SCOPED_TRACE(testing::Message() << "order " << order);
        auto processor = makeProcessor();
        processor->setOrder(order);
        processor->setInput(QuorProcessor::noInput);
        processor->prepare(testRate, testBlock);
        int fellBack = 0;
        for (long k = 1;; k = order < 0 ? k + 1 : k * 3)
        {
            std::string errors;
            bool happened = false;
            {
                test::CapturedErrors captured;
                {
                    test::AllocationFailure failure(k);
                    EXPECT_NO_THROW(processor->setInput(QuorProcessor::dawInput));
                    happened = failure.happened();
                }
                errors = captured.text();
            }
            if (!happened)
                break;
            fellBack += processor->getInput() == QuorProcessor::noInput ? 1 : 0;
            expectSelectionOrNone(*processor, QuorProcessor::dawInput, order, errors, k);
            processor->setInput(QuorProcessor::noInput);
        }
        EXPECT_GT(fellBack, 0);
        EXPECT_EQ(builtOrder(*processor), order) << "the rebuild in which nothing failed";
    }
}

// The same for a prepare that builds the chain and starts it at the host's format (a block
// length other than the last one's each time, so that every prepare rebuilds).
TEST_F(QuorProcessorTest, NoMemoryForThePrepareLeavesTheInputNone)
{
    auto processor = makeProcessor();
    processor->setOrder(-1);
    int fellBack = 0;
    for (long k = 1;; ++k)
    {
        const int frames = k % 2 == 0 ? testBlock : testBlock / 2;
        processor->releaseResources();
        processor->setInput(QuorProcessor::dawInput);
        processor->setRateAndBufferSizeDetails(testRate, frames);
        std::string errors;
        bool happened = false;
        {
            test::CapturedErrors captured;
            {
                test::AllocationFailure failure(k);
                EXPECT_NO_THROW(processor->prepareToPlay(testRate, frames));
                happened = failure.happened();
            }
            errors = captured.text();
        }
        if (!happened)
            break;
        fellBack += processor->getInput() == QuorProcessor::noInput ? 1 : 0;
        expectSelectionOrNone(*processor, QuorProcessor::dawInput, -1, errors, k);
    }
    EXPECT_GT(fellBack, 0);
    EXPECT_EQ(builtOrder(*processor), -1) << "the prepare in which nothing failed";
}

// A setter that comes in while the host prepares, after the prepare has built its chain and
// before it has started it: the prepare holds the processor's lock from the rebuild to the
// start, so the setter either comes first (and the prepare builds its choice) or finds the chain
// running (and rebuilds it itself). Either way the chain is the selection's once both are done.
// Each round starts both at once, the setter a little later each time (up to some microseconds),
// so that over the rounds it lands at every point of the prepare.
TEST_F(QuorProcessorTest, ASetterDuringThePrepareIsBuilt)
{
    auto processor = makeProcessor();
    processor->setOrder(-1);
    processor->setRateAndBufferSizeDetails(testRate, testBlock);
    const char* inputs[] = {QuorProcessor::noInput, QuorProcessor::dawInput};
    for (int round = 0; round < 200; ++round)
    {
        processor->releaseResources();
        // Stored only: the processor is stopped.
        processor->setInput(inputs[round % 2]);
        const std::string chosen = inputs[(round + 1) % 2];
        std::atomic<int> ready{0};
        std::thread setter(
            [&]
            {
                ready.fetch_add(1);
                while (ready.load() < 2)
                {
                }
                [[maybe_unused]] volatile int spun = 0;
                for (int spin = 0; spin < (round % 40) * 50; ++spin)
                    spun = spin;
                processor->setInput(chosen);
            });
        ready.fetch_add(1);
        while (ready.load() < 2)
        {
        }
        processor->prepareToPlay(testRate, testBlock);
        setter.join();
        ASSERT_EQ(processor->getInput(), chosen);
        const bool built = processor->getNode() != nullptr;
        ASSERT_EQ(built, chosen == QuorProcessor::dawInput) << "round " << round;
    }
}

// The audio thread processes without pause while a second thread changes the
// selection and the gain and a third prepares again and again. Afterwards the
// built chain must be the one the selection asks for, and it must run.
TEST_F(QuorProcessorTest, RebuildStormLeavesTheChainOfTheSelection)
{
    auto processor = makeProcessor();
    processor->setOrder(1);
    processor->setInput("DAW");
    processor->prepare(testRate, testBlock);

    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::atomic<bool> allFinite{true};
    std::thread audio(
        [&]
        {
            std::mt19937 rng(21);
            juce::AudioBuffer<float> buffer(89, testBlock);
            juce::MidiBuffer midi;
            while (!stop.load())
            {
                fillNoise(buffer, rng);
                processor->processBlock(buffer, midi);
                for (int c = 0; c < 89; ++c)
                    for (int j = 0; j < testBlock; ++j)
                        if (!std::isfinite(buffer.getSample(c, j)))
                            allFinite.store(false);
                blocks.fetch_add(1);
            }
        });
    std::thread preparer(
        [&]
        {
            while (!stop.load())
            {
                processor->prepareToPlay(testRate, testBlock);
                std::this_thread::yield();
            }
        });

    const int orders[] = {-1, 2, 1, 3, -1, 1};
    const char* inputs[] = {"DAW", "none", "DAW"};
    std::thread setter(
        [&]
        {
            for (int i = 0; i < 18; ++i)
            {
                processor->setOrder(orders[i % 6]);
                processor->setGain(0.25f * static_cast<float>(i % 4 + 1));
                processor->setInput(inputs[i % 3]);
            }
            processor->setInput("DAW");
            processor->setOrder(2);
        });
    setter.join();
    // Some audio after the last change, then everything stops.
    const int seen = blocks.load();
    while (blocks.load() < seen + 4)
        std::this_thread::yield();
    stop.store(true);
    audio.join();
    preparer.join();

    EXPECT_TRUE(allFinite.load());
    EXPECT_EQ(processor->getInput(), "DAW");
    EXPECT_EQ(processor->getOrder(), 2);
    EXPECT_EQ(builtOrder(*processor), processor->getOrder());
    EXPECT_EQ(processor->getNode()->getGain(), processor->getGain());
    expectAmbisonicOutput(*processor, processor->getOrder(), 22);
}

// Host formats (rate and block length) for the tests below.
struct HostFormatCase
{
    const char* name;
    double rate;
    int frames;
    const char* message; // what the standard error stream says of it, if anything
};

void PrintTo(const HostFormatCase& c, std::ostream* out)
{
    *out << c.name;
}

std::string formatCaseName(const testing::TestParamInfo<HostFormatCase>& info)
{
    return test::caseName(info.param.name);
}

constexpr long long gigabyte = 1LL << 30;
constexpr double infiniteRate = std::numeric_limits<double>::infinity();

class HostFormatTest : public QuorProcessorTest, public testing::WithParamInterface<HostFormatCase>
{
};
using RefusedHostFormat = HostFormatTest;
using LargestHostFormat = HostFormatTest;
using UnbuildableHostFormat = HostFormatTest;

// A rate or block length beyond the largest the chains are built for (maxSampleRate,
// maxHostBlockFrames) builds no chain: the outputs are silent, the message names the rate or the
// block, and the prepare takes nothing near the gigabytes such a chain would (its first
// reblocking ring alone holds the host's block times the square of the capsule count).
TEST_P(RefusedHostFormat, BuildsNoChainAndTakesNoGigabytes)
{
    const HostFormatCase& c = GetParam();
    auto processor = makeProcessor();
    processor->setOrder(5);
    processor->setInput(QuorProcessor::dawInput);
    std::string errors;
    long long peak = 0;
    {
        const test::CapturedErrors captured;
        const test::AllocationPeak allocation;
        processor->prepare(c.rate, c.frames);
        peak = allocation.bytes();
        errors = captured.text();
    }
    EXPECT_LT(peak, gigabyte);
    EXPECT_EQ(processor->getNode(), nullptr);
    EXPECT_EQ(processor->getInput(), QuorProcessor::noInput);
    EXPECT_NE(errors.find(std::string("Unable to build the input chain: ") + c.message + "\n"),
              std::string::npos)
        << errors;
    EXPECT_TRUE(outputsSilence(*processor, c.frames));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedHostFormat,
    testing::Values(
        HostFormatCase{"10 MHz", 1e7, 512,
                       "the sample rate of 10000000 Hz is above the highest supported (768000 Hz)"},
        HostFormatCase{"100 MHz", 1e8, 512,
                       "the sample rate of 100000000 Hz is above the highest supported (768000 "
                       "Hz)"},
        HostFormatCase{"768001 Hz", 768001.0, 512,
                       "the sample rate of 768001 Hz is above the highest supported (768000 Hz)"},
        HostFormatCase{"infinite rate", infiniteRate, 512,
                       "the sample rate of inf Hz is above the highest supported (768000 Hz)"},
        HostFormatCase{"8193 frames", testRate, 8193,
                       "the host block of 8193 frames is longer than the longest supported (8192 "
                       "frames)"},
        HostFormatCase{"100000 frames", testRate, 100000,
                       "the host block of 100000 frames is longer than the longest supported "
                       "(8192 frames)"}),
    formatCaseName);

// At the largest formats the chains are built for, the fifth-order chain of the host's capsule
// signals is built, runs, and takes less than a gigabyte.
TEST_P(LargestHostFormat, BuildsTheChainWithinAGigabyte)
{
    const HostFormatCase& c = GetParam();
    auto processor = makeProcessor();
    processor->setOrder(5);
    processor->setInput(QuorProcessor::dawInput);
    long long peak = 0;
    {
        const test::AllocationPeak allocation;
        processor->prepare(c.rate, c.frames);
        peak = allocation.bytes();
    }
    EXPECT_LT(peak, gigabyte);
    EXPECT_EQ(processor->getInput(), QuorProcessor::dawInput);
    ASSERT_EQ(builtOrder(*processor), 5);

    std::mt19937 rng(4);
    juce::AudioBuffer<float> buffer(89, c.frames);
    juce::MidiBuffer midi;
    for (int block = 0; block < 3; ++block)
    {
        fillNoise(buffer, rng);
        processor->processBlock(buffer, midi);
        for (int ch = 0; ch < 89; ++ch)
            for (int j = 0; j < c.frames; ++j)
                ASSERT_TRUE(std::isfinite(buffer.getSample(ch, j)));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LargestHostFormat,
                         testing::Values(HostFormatCase{"768 kHz", 768000.0, 512, ""},
                                         HostFormatCase{"8192 frames", testRate, 8192, ""},
                                         HostFormatCase{"768 kHz 8192 frames", 768000.0, 8192, ""}),
                         formatCaseName);

// At a host format where the chain cannot be built (a transform size that pffft cannot set up,
// a rate or block beyond the limits) the input reads "none" and the outputs are silent, and a
// setter's rebuild there fails in the same way; but the selection stays: in the state saved
// meanwhile, and for the next prepare at a format that works, which builds its chain. The editor
// hears of the fall and of the return.
TEST_P(UnbuildableHostFormat, KeepsTheSelectionForTheNextFormat)
{
    const HostFormatCase& c = GetParam();
    auto processor = makeProcessor();
    processor->setOrder(1);
    processor->setInput(QuorProcessor::dawInput);
    processor->prepare(testRate, testBlock);
    ASSERT_EQ(builtOrder(*processor), 1);
    deliverNotifications();
    counts = {};

    std::string errors;
    {
        const test::CapturedErrors captured;
        processor->prepare(c.rate, c.frames);
        processor->setOrder(2);
        errors = captured.text();
    }
    EXPECT_NE(errors.find("Unable to build the input chain: "), std::string::npos) << errors;
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    EXPECT_EQ(processor->getInput(), QuorProcessor::noInput);
    EXPECT_EQ(processor->getNode(), nullptr);
    EXPECT_TRUE(outputsSilence(*processor, c.frames));
    deliverNotifications();
    EXPECT_GE(counts.input, 1);

    const std::vector<uint8_t> saved = stateBytes(*processor);
    {
        auto restored = makeProcessor();
        applyState(*restored, saved);
        EXPECT_EQ(restored->getInput(), QuorProcessor::dawInput);
        EXPECT_EQ(restored->getOrder(), 2);
    }

    counts = {};
    processor->prepare(testRate, testBlock);
    EXPECT_EQ(processor->getInput(), QuorProcessor::dawInput);
    ASSERT_EQ(builtOrder(*processor), 2);
    expectAmbisonicOutput(*processor, 2, 31);
    deliverNotifications();
    EXPECT_GE(counts.input, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, UnbuildableHostFormat,
                         testing::Values(HostFormatCase{"1234.5678 Hz", 1234.5678, testBlock,
                                                        "pffft::Fft creation failed"},
                                         HostFormatCase{"10 MHz", 1e7, testBlock, "10000000 Hz"},
                                         HostFormatCase{"100000 frames", testRate, 100000,
                                                        "100000 frames"}),
                         formatCaseName);

// A host block length at a rate, for the latency table below.
struct LatencyCase
{
    double rate;
    int frames;
};

void PrintTo(const LatencyCase& c, std::ostream* out)
{
    *out << c.rate << " Hz, " << c.frames << "-frame host blocks";
}

// At each rate: the host blocks that once showed a latency one frame off and their neighbours,
// every divisor of the chain's 4 ms period, the period's neighbours, and blocks from one frame to
// far beyond the period.
std::vector<LatencyCase> latencyCases()
{
    std::vector<LatencyCase> cases;
    for (const double rate : {44100.0, 48000.0, 96000.0})
    {
        const int period = static_cast<int>(rate * 0.004);
        std::vector<int> frames = {1,  2,  3,  5,  7,   20,  25,  45,  50,  60,  64,   90,
                                   99, 100, 101, 127, 128, 191, 192, 193, 200, 256, 1000, 4096,
                                   period - 1, period + 1};
        for (int d = 1; d <= period; ++d)
            if (period % d == 0)
                frames.push_back(d);
        // The sanitizers look for memory errors and races, which a few block lengths on each
        // side of the period show as well as all of them.
        if (test::sanitizedBuild)
            frames = {1, 100, 127, period - 1, period, period + 1, 4096};
        std::sort(frames.begin(), frames.end());
        frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
        for (const int n : frames)
            cases.push_back({rate, n});
    }
    return cases;
}

class ReportedLatency : public QuorProcessorTest, public testing::WithParamInterface<LatencyCase>
{
protected:
    // 0.25 s of noise (a fresh sequence per rate) and the array's capsule signals for it as one
    // plane wave, made once per rate.
    struct Recording
    {
        std::vector<float> source;
        std::vector<float> capsules;
    };
    static const Recording& recordingAt(double rate)
    {
        static std::map<double, Recording> recordings;
        Recording& r = recordings[rate];
        if (r.source.empty())
        {
            std::mt19937 rng(static_cast<unsigned>(rate));
            std::normal_distribution<float> noise(0.0f, 0.1f);
            r.source.resize(static_cast<size_t>(rate / 4));
            for (float& v : r.source)
                v = noise(rng);
            const PlaneWaveSource wave{test::directionOf(30.0, 10.0), r.source};
            r.capsules = synthesiseCapsuleSignals(velkaronArray(), {&wave, 1}, rate, 25.0f);
        }
        return r;
    }
};

// The latency the processor reports is where the chain's output lands: a plane wave of noise
// comes out of the omni channel (the pressure at the array's centre) as the noise itself, delayed
// by what the chain really delays it. That must be the reported latency at every host block length, from one frame up, and at every rate:
// a host that compensates the reported latency would otherwise misalign the ambisonics against
// every other track, a comb filter when they are mixed.
TEST_P(ReportedLatency, IsWhereAPlaneWaveLands)
{
    const LatencyCase& c = GetParam();
    const Recording& recording = recordingAt(c.rate);
    auto processor = makeProcessor();
    processor->setOrder(1);
    processor->setInput(QuorProcessor::dawInput);
    // As a host that renders offline: the chain's own thread, where it has one, keeps up.
    processor->setNonRealtime(true);
    processor->prepare(c.rate, c.frames);
    ASSERT_EQ(builtOrder(*processor), 1);

    const int64_t length = static_cast<int64_t>(recording.source.size());
    std::vector<float> omni;
    omni.reserve(static_cast<size_t>(length + c.frames));
    juce::AudioBuffer<float> buffer(89, c.frames);
    juce::MidiBuffer midi;
    for (int64_t first = 0; first < length; first += c.frames)
    {
        buffer.clear();
        for (int j = 0; j < c.frames && first + j < length; ++j)
            for (int capsule = 0; capsule < 84; ++capsule)
                buffer.setSample(capsule, j,
                                 recording.capsules[size_t((first + j) * 84 + capsule)]);
        processor->processBlock(buffer, midi);
        omni.insert(omni.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + c.frames);
    }
    const int latency = processor->getLatencySamples();
    ASSERT_GT(latency, 0);

    // The delay left over once the reported latency is taken off, from the phase of the
    // cross-spectrum of the omni and the noise in the band where the omni follows the wave
    // (200 Hz to 4 kHz): a delay of tau frames turns bin k by -2 pi k tau / N. Fitted by weighted
    // least squares over the bins, after the notches and the core have settled.
    const int analysed = 4096;
    const int64_t first = length - analysed - static_cast<int64_t>(c.rate / 50);
    ASSERT_GT(first, static_cast<int64_t>(c.rate / 10));
    ASSERT_LE(first + latency + analysed, static_cast<int64_t>(omni.size()));
    const test::Spectra wave(recording.source.data(), 1, first, analysed);
    const test::Spectra heard(omni.data(), 1, first + latency, analysed);
    double slope = 0.0;
    double weight = 0.0;
    for (int k = 1; k < wave.bins; ++k)
    {
        const double hz = k * c.rate / analysed;
        if (hz < 200.0 || hz > 4000.0)
            continue;
        const std::complex<double> cross = heard.at(0, k) * std::conj(wave.at(0, k));
        const double turn = 2.0 * std::numbers::pi * k / analysed;
        slope += std::abs(cross) * turn * -std::arg(cross);
        weight += std::abs(cross) * turn * turn;
    }
    ASSERT_GT(weight, 0.0);
    const double residualDelay = slope / weight;
    EXPECT_NEAR(residualDelay, 0.0, 0.25)
        << "the omni lands " << residualDelay << " frames after the reported " << latency;
}

INSTANTIATE_TEST_SUITE_P(Table, ReportedLatency, testing::ValuesIn(latencyCases()),
                         [](const testing::TestParamInfo<LatencyCase>& info)
                         { return test::caseName(info.param.rate, "Hz", info.param.frames); });

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
