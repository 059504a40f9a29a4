/*
 * Tests the adapter that runs a graph chain, from its source node to its sink node, inside a JUCE
 * processBlock. Each test builds a TestAdapter and links source, an optional ShapeFilter and sink.
 * It then calls prepare (rate and block size first, then prepareToPlay) and feeds processBlock a
 * host buffer. It checks the samples written back, the latency reported to the host, or the
 * filter's counters. The chain is linked before prepare, because the tests expect prepare to have
 * set the source's channel count from what the chain asks.
 */
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/Filter.h"
#include "engine/graph/Graph.h"
#include "plugin/Filter_AudioProcessor.h"
#include "support/CaseName.h"
#include "support/engine/DeadlockWatchdog.h"
#include "support/juce/ReactivatingHost.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

// A concrete adapter with plain discrete buses; the graph members are public
// so the tests can link chains and hold the lock.
class TestAdapter : public Filter_AudioProcessor
{
public:
    // Discrete channel sets allow any input and output counts without a named layout.
    TestAdapter(int ins, int outs)
        : Filter_AudioProcessor(BusesProperties()
                                    .withInput("in", juce::AudioChannelSet::discreteChannels(ins))
                                    .withOutput("out", juce::AudioChannelSet::discreteChannels(outs)))
    {
    }

    // What a host does: tell the rate and block size, then prepare.
    void prepare(double rate, int frames)
    {
        // This stores the rate and block size on the processor before prepareToPlay runs, as a
        // host would.
        setRateAndBufferSizeDetails(rate, frames);
        prepareToPlay(rate, frames);
    }

    using Filter_AudioProcessor::graphChanged;
    using Filter_AudioProcessor::latency;
    using Filter_AudioProcessor::mutex;
    using Filter_AudioProcessor::sink;
    using Filter_AudioProcessor::source;

    // Fixed answers for the rest of the AudioProcessor interface: no MIDI, no tail, no editor, one
    // unnamed program and no saved state.
    const juce::String getName() const override { return "adapter"; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }
    bool hasEditor() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}
};

// Emits a block of its own shape for every block it receives: at most
// maxFrames frames of outChannels channels, sample (f, c) = input(f, c mod
// input channels) + 1000 (c + 1). It keeps the in port at inChannels and does
// not pass channel counts across, like the encoder stages.
class ShapeFilter : public Filter
{
public:
    ShapeFilter(int inChannels, int outChannels, int maxFrames)
        : inChannels(inChannels), outChannels(outChannels), maxFrames(maxFrames)
    {
    }

    // Pins the in port to inChannels whatever arrives from upstream. After prepare, the test reads
    // this back as the adapter source's channel count.
    bool nchChanged(AudioNodeBase*) override
    {
        in.setNch(inChannels, this);
        return false;
    }

    void process(Block block, AudioNodeBase*) override
    {
        ++blocks;
        // The output is clamped to maxFrames. For example, a 32-frame block with maxFrames 20
        // sends 20 frames. With maxFrames 0 every block goes out with 0 frames.
        const int64_t frames = std::min<int64_t>(block.frames, maxFrames);
        // The block is kept in a member, so its data pointer stays valid while out.process reads
        // it.
        produced.assign(static_cast<size_t>(frames * outChannels), 0.0f);
        // Output channels reuse the input channels cyclically. With 3 input and 5 output channels,
        // channel 4 reads input channel 1 and adds 5000.
        for (int64_t f = 0; f < frames; ++f)
            for (int c = 0; c < outChannels; ++c)
                produced[f * outChannels + c] =
                    block.data[f * block.nch + c % block.nch] + 1000.0f * static_cast<float>(c + 1);
        out.process(Block{frames, outChannels, produced.data()}, this);
    }

    void tick(double seconds, AudioNodeBase* from) override
    {
        // Counts the seconds each tick reports, so a test can see the graph advance even when no
        // frames come through.
        ticked += seconds;
        Filter::tick(seconds, from);
    }

    Latency latency() override { return ownLatency; }

    int inChannels, outChannels, maxFrames;
    int blocks = 0;
    double ticked = 0.0;
    // Latency of 0 s, marked valid; tests change it to drive what the adapter reports.
    Latency ownLatency{0.0, true};
    std::vector<float> produced;
};

// Gives each (channel, frame) pair its own value, e.g. channel 1 frame 5 gives 105. Values stay
// distinct only while frames stay below 100.
float inputSample(int channel, int frame)
{
    return static_cast<float>(channel * 100 + frame);
}

juce::AudioBuffer<float> hostBuffer(int channels, int frames)
{
    juce::AudioBuffer<float> buffer(channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int j = 0; j < frames; ++j)
            buffer.setSample(c, j, inputSample(c, j));
    return buffer;
}

// One row of the shape table: bus sizes, host and prepared lengths, and the block the ShapeFilter
// sends to the sink.
struct AdapterCase
{
    const char* name;
    int ins, outs;
    int hostFrames, preparedFrames;
    int graphInChannels;  // what the chain asks of the source
    int blockChannels, blockFrames;  // the sink block's shape
};

class AdapterTable : public ::testing::TestWithParam<AdapterCase> {};

TEST_P(AdapterTable, OutputIsTheSinkBlockWithEverythingElseZero)
{
    const AdapterCase c = GetParam();
    TestAdapter adapter(c.ins, c.outs);
    ShapeFilter shape(c.graphInChannels, c.blockChannels, c.blockFrames);
    connectChain({&adapter.source, &shape, &adapter.sink});
    adapter.prepare(48000.0, c.preparedFrames);
    ASSERT_EQ(adapter.source.nch, c.graphInChannels);

    // JUCE passes one buffer for inputs and outputs, so it needs as many channels as the larger
    // bus.
    const int channels = std::max(c.ins, c.outs);
    juce::AudioBuffer<float> buffer = hostBuffer(channels, c.hostFrames);
    juce::MidiBuffer midi;
    adapter.processBlock(buffer, midi);

    // Independent model: the host buffer goes through in pieces of at most the
    // prepared length; each piece's sink block covers its first blockFrames
    // frames and its first blockChannels channels.
    for (int k = 0; k < c.outs; ++k)
    {
        for (int j = 0; j < c.hostFrames; ++j)
        {
            // Each frame is mapped to its offset within its piece. With 100 host frames in pieces
            // of 32, frame 70 lies in the piece starting at 64, at offset 6.
            const int pieceStart = j / c.preparedFrames * c.preparedFrames;
            const int inPiece = j - pieceStart;
            float expected = 0.0f;
            if (k < c.blockChannels && inPiece < c.blockFrames)
            {
                const int sourceChannel = k % c.graphInChannels;
                // A channel the chain asks for beyond the host inputs enters as 0. The frame index
                // is the absolute j, because the input buffer is indexed across the whole host
                // block.
                const float in = sourceChannel < c.ins ? inputSample(sourceChannel, j) : 0.0f;
                expected = in + 1000.0f * static_cast<float>(k + 1);
            }
            ASSERT_EQ(buffer.getSample(k, j), expected) << c.name << " channel " << k << " frame " << j;
        }
    }
    // Ceiling division: 100 frames in pieces of 32 give 4 blocks, and 10 frames prepared at 64
    // give 1.
    const int pieces = (c.hostFrames + c.preparedFrames - 1) / c.preparedFrames;
    EXPECT_EQ(shape.blocks, pieces);
}

// In the last case, 50 frames run in pieces of 16. Each piece keeps only its first 9 frames, so
// frames 9 to 15 of each piece stay zero.
INSTANTIATE_TEST_SUITE_P(
    Shapes, AdapterTable,
    ::testing::Values(AdapterCase{"equal", 2, 2, 64, 64, 2, 2, 64},
                      AdapterCase{"fewer block channels than outputs", 2, 4, 32, 32, 2, 2, 32},
                      AdapterCase{"more block channels than outputs", 3, 2, 32, 32, 3, 5, 32},
                      AdapterCase{"graph wants more than the host gives", 2, 2, 16, 16, 4, 4, 16},
                      AdapterCase{"short host buffer", 2, 2, 10, 64, 2, 2, 64},
                      AdapterCase{"short sink block", 2, 2, 32, 32, 2, 2, 20},
                      AdapterCase{"long host buffer in pieces", 2, 3, 100, 32, 2, 3, 32},
                      AdapterCase{"long host buffer, short blocks", 1, 1, 50, 16, 1, 1, 9}),
    [](const auto& info) { return test::caseName(info.param.name); });

// The output is silent in three states: before prepare, while the graph lock is taken, and after
// releaseResources.
TEST(Adapter, SilenceWhenNotRunningOrBusy)
{
    TestAdapter adapter(2, 2);
    connect(&adapter.source, &adapter.sink);
    juce::MidiBuffer midi;

    juce::AudioBuffer<float> buffer = hostBuffer(2, 16);
    adapter.processBlock(buffer, midi);
    EXPECT_EQ(buffer.getMagnitude(0, 16), 0.0f) << "before prepareToPlay";

    adapter.prepare(48000.0, 16);
    buffer = hostBuffer(2, 16);
    adapter.processBlock(buffer, midi);
    EXPECT_EQ(buffer.getSample(1, 5), inputSample(1, 5)) << "a direct link passes the input";

    {
        // The lock is held on the calling thread itself. processBlock therefore must not wait for
        // it, or this test would hang.
        std::lock_guard<std::mutex> held(adapter.mutex);
        buffer = hostBuffer(2, 16);
        adapter.processBlock(buffer, midi);
        EXPECT_EQ(buffer.getMagnitude(0, 16), 0.0f) << "busy mutex";
    }

    adapter.releaseResources();
    buffer = hostBuffer(2, 16);
    adapter.processBlock(buffer, midi);
    EXPECT_EQ(buffer.getMagnitude(0, 16), 0.0f) << "after releaseResources";
}

// A plug-in before this one may fail: NaN and infinities enter the graph as 0, finite samples
// beyond the largest magnitude are clipped to it, and everything else enters as it is.
TEST(Adapter, HostSamplesEnterTheGraphFiniteAndBounded)
{
    // The input limit comes from the adapter itself, so the cases follow it if it changes.
    constexpr float limit = Filter_AudioProcessor::maxInputMagnitude;
    constexpr float inf = std::numeric_limits<float>::infinity();
    const struct
    {
        float in, entered;
    } cases[] = {{std::numeric_limits<float>::quiet_NaN(), 0.0f},
                 {-std::numeric_limits<float>::quiet_NaN(), 0.0f},
                 {inf, 0.0f},
                 {-inf, 0.0f},
                 {3e38f, limit},
                 {-std::numeric_limits<float>::max(), -limit},
                 {limit, limit},
                 {-limit, -limit},
                 {0.5f, 0.5f},
                 {-1e-40f, -1e-40f},
                 {0.0f, 0.0f}};
    // One frame per case, with prepare at exactly that length, so the whole buffer goes through as
    // a single piece.
    const int frames = static_cast<int>(std::size(cases));
    TestAdapter adapter(2, 2);
    connect(&adapter.source, &adapter.sink);
    adapter.prepare(48000.0, frames);
    juce::AudioBuffer<float> buffer(2, frames);
    for (int j = 0; j < frames; ++j)
    {
        buffer.setSample(0, j, cases[j].in);
        // Channel 1 carries plain frame numbers, to show channel 0's cleaning leaves the
        // neighbouring channel untouched.
        buffer.setSample(1, j, static_cast<float>(j));
    }
    juce::MidiBuffer midi;
    adapter.processBlock(buffer, midi);
    for (int j = 0; j < frames; ++j)
    {
        // Bit for bit (the tiny value stays denormal: the copy does no arithmetic).
        EXPECT_EQ(std::bit_cast<uint32_t>(buffer.getSample(0, j)),
                  std::bit_cast<uint32_t>(cases[j].entered))
            << "host sample " << cases[j].in;
        EXPECT_EQ(buffer.getSample(1, j), static_cast<float>(j));
    }
}

// With no chain linked, the host gets zeros back instead of its own input.
TEST(Adapter, NoChainGivesZerosAndPushesNothing)
{
    TestAdapter adapter(2, 2);
    adapter.prepare(48000.0, 8);
    juce::AudioBuffer<float> buffer = hostBuffer(2, 8);
    juce::MidiBuffer midi;
    adapter.processBlock(buffer, midi);
    EXPECT_EQ(buffer.getMagnitude(0, 8), 0.0f);
}

// The tick still covers the host's frames: 240 frames at 48 kHz is 0.005 s, although the sink
// received 0 frames.
TEST(Adapter, TickWhenNothingArrives)
{
    TestAdapter adapter(1, 1);
    ShapeFilter shape(1, 1, 0);  // swallows every block
    connectChain({&adapter.source, &shape, &adapter.sink});
    adapter.prepare(48000.0, 480);
    juce::AudioBuffer<float> buffer = hostBuffer(1, 240);
    juce::MidiBuffer midi;
    adapter.processBlock(buffer, midi);
    // The swallowed block still goes out with 0 frames, which counts as nothing.
    EXPECT_DOUBLE_EQ(shape.ticked, 240.0 / 48000.0);
}

// 0.0104 s at 48 kHz is 499.2 samples, reported as 499. The later 0.0109 s differs by only 0.5 ms,
// so the report stays at 499. Then 0.02 s gives 960.
TEST(Adapter, LatencyIsReportedTruncatedAndOnlyOnRealChange)
{
    TestAdapter adapter(1, 1);
    ShapeFilter shape(1, 1, 64);
    shape.ownLatency = {0.0104, true};
    connectChain({&adapter.source, &shape, &adapter.sink});
    adapter.prepare(48000.0, 64);
    EXPECT_EQ(adapter.getLatencySamples(), 499);

    juce::AudioBuffer<float> buffer(1, 64);
    juce::MidiBuffer midi;
    shape.ownLatency = {0.0109, true};  // within 1 ms: not reported
    adapter.processBlock(buffer, midi);
    EXPECT_EQ(adapter.getLatencySamples(), 499);

    shape.ownLatency = {0.02, true};
    adapter.processBlock(buffer, midi);
    EXPECT_EQ(adapter.getLatencySamples(), 960);

    shape.ownLatency = {0.5, false};  // an invalid value leaves the last one in force
    adapter.processBlock(buffer, midi);
    EXPECT_EQ(adapter.getLatencySamples(), 960);
}

// The chain is swapped under the lock, with the sink stopped and restarted around it. graphChanged
// is never called, yet the next block reports the new chain's 0.002 s, which is 96 samples.
TEST(Adapter, RelinkingIsSeenWithoutAnnouncement)
{
    TestAdapter adapter(1, 1);
    ShapeFilter slow(1, 1, 64), fast(1, 1, 64);
    slow.ownLatency = {0.01, true};
    fast.ownLatency = {0.002, true};
    connectChain({&adapter.source, &slow, &adapter.sink});
    adapter.prepare(48000.0, 64);
    EXPECT_EQ(adapter.getLatencySamples(), 480);

    {
        std::lock_guard<std::mutex> held(adapter.mutex);
        adapter.sink.stop(nullptr);
        disconnect(adapter.source, slow.in);
        disconnect(slow.out, adapter.sink);
        connectChain({&adapter.source, &fast, &adapter.sink});
        adapter.sink.start(nullptr);
    }
    juce::AudioBuffer<float> buffer(1, 64);
    juce::MidiBuffer midi;
    adapter.processBlock(buffer, midi);
    EXPECT_EQ(adapter.getLatencySamples(), 96);
}

// The host re-activates the adapter from its latency callback during prepare. The watchdog turns a
// deadlock there into a failure instead of a hang. The graph must come out active and pass audio.
TEST(Adapter, HostMayReactivateFromInsideTheLatencyNotification)
{
    TestAdapter adapter(1, 1);
    ShapeFilter shape(1, 1, 64);
    shape.ownLatency = {0.01, true};
    connectChain({&adapter.source, &shape, &adapter.sink});
    test::ReactivatingHost host(adapter);
    {
        test::DeadlockWatchdog watchdog("a re-activation inside the latency notification");
        adapter.prepare(48000.0, 64);
    }
    EXPECT_EQ(host.reactivations, 1);
    EXPECT_EQ(adapter.getLatencySamples(), 480);
    EXPECT_TRUE(adapter.sink.active);

    juce::AudioBuffer<float> buffer = hostBuffer(1, 64);
    juce::MidiBuffer midi;
    adapter.processBlock(buffer, midi);
    EXPECT_EQ(buffer.getSample(0, 63), inputSample(0, 63) + 1000.0f);
}

// A second prepare at a new rate and length restarts the chain. The source buffer becomes 128
// frames by 2 channels (256 floats). The huge maxFrames keeps the filter from clamping, so channel
// 1 reads its input plus 2000.
TEST(Adapter, SecondPrepareRestartsWithTheNewFormat)
{
    TestAdapter adapter(2, 2);
    ShapeFilter shape(2, 2, 1 << 20);
    connectChain({&adapter.source, &shape, &adapter.sink});
    adapter.prepare(48000.0, 32);
    adapter.prepare(96000.0, 128);
    EXPECT_TRUE(adapter.sink.active);
    EXPECT_EQ(shape.out.fs, 96000.0);
    EXPECT_EQ(adapter.source.buffer.size(), 128u * 2u);

    juce::AudioBuffer<float> buffer = hostBuffer(2, 128);
    juce::MidiBuffer midi;
    adapter.processBlock(buffer, midi);
    EXPECT_EQ(buffer.getSample(1, 127), inputSample(1, 127) + 2000.0f);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
