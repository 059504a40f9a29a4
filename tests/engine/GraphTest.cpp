/*
 * Exercises the node graph's link bookkeeping and the behaviour that runs over links. connect and
 * connectChain wire filters through their in and out ports. Format setters then flood along the
 * links until a node refuses, start spreads activity and builds each container's inner path, and
 * findPath and pathLatency walk the same links. ProbeFilter records the calls, refusals and
 * latencies that reach it, so each test can see how far an operation travelled. Other tests cover
 * what must hold when things go wrong: an allocation failure during connect, a node destroyed
 * while linked, a route blocked by an excluded node.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/Graph.h"
#include "support/CaseName.h"
#include "support/engine/ProbeFilter.h"
#include "support/engine/RealtimeCensus.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

using test::ProbeFilter;

// A container whose inner chain is two probes.
class PairContainer : public ContainerFilter
{
public:
    PairContainer() { connectChain({&in, &first, &second, &out}); }

    // Counts every start the container receives before passing it on, so a test can see how often
    // start arrives.
    void start(AudioNodeBase* from) override
    {
        ++starts;
        ContainerFilter::start(from);
    }

    ProbeFilter first;
    ProbeFilter second;
    int starts = 0;
};

TEST(Connect, FiltersAreLinkedThroughTheirPorts)
{
    ProbeFilter a, b;
    connect(&a, &b);
    // A filter links to its own in and out ports, in that order. The out port links to its owner
    // first and then to the peer it was connected to.
    EXPECT_EQ(a.links, (std::vector<AudioNodeBase*>{&a.in, &a.out}));
    EXPECT_EQ(b.links, (std::vector<AudioNodeBase*>{&b.in, &b.out}));
    EXPECT_EQ(a.out.links, (std::vector<AudioNodeBase*>{&a, &b.in}));
    EXPECT_EQ(b.in.links, (std::vector<AudioNodeBase*>{&b, &a.out}));
    EXPECT_EQ(a.out.owner, &a);
}

struct FsCase
{
    // Sample rates before connecting, and the rates expected afterwards on each side.
    double upstream, downstream, expectUpstream, expectDownstream;
};

class ConnectMergesFs : public ::testing::TestWithParam<FsCase> {};

TEST_P(ConnectMergesFs, KnownSideWinsAndUpstreamWinsTies)
{
    const FsCase c = GetParam();
    AudioSource p;
    AudioSink q;
    p.fs = c.upstream;
    q.fs = c.downstream;
    connect(&p, &q);
    EXPECT_EQ(p.fs, c.expectUpstream);
    EXPECT_EQ(q.fs, c.expectDownstream);
}

// A known rate crosses to the side that has none. When both are known, upstream's rate overwrites
// downstream's. Two zeros stay zero.
INSTANTIATE_TEST_SUITE_P(Table, ConnectMergesFs,
                         ::testing::Values(FsCase{48000, 0, 48000, 48000},
                                           FsCase{0, 44100, 44100, 44100},
                                           FsCase{48000, 44100, 48000, 48000}, FsCase{0, 0, 0, 0}),
                         [](const auto& info) {
                             return test::caseName("up", info.param.upstream, "down",
                                                   info.param.downstream);
                         });

TEST(Formats, FloodThroughTwoFiltersInBothDirections)
{
    AudioSource source;
    ProbeFilter f1, f2;
    AudioSink sink;
    connectChain({&source, &f1, &f2, &sink});

    // Setting n on an inner port floods downstream through both filters and also upstream to the
    // source linked to that port.
    EXPECT_TRUE(f1.in.setN(64, nullptr));
    for (const AudioNode* node : std::vector<const AudioNode*>{&f1.out, &f2.in, &f2.out, &sink})
        EXPECT_EQ(node->n, 64);
    EXPECT_EQ(source.n, 64) << "the in port tells its upstream peer as well";

    // Setting n at the sink floods upstream all the way to the source.
    EXPECT_TRUE(sink.setN(128, nullptr));
    for (const AudioNode* node :
         std::vector<const AudioNode*>{&source, &f1.in, &f1.out, &f2.in, &f2.out})
        EXPECT_EQ(node->n, 128);

    EXPECT_TRUE(source.setNch(84, nullptr));
    EXPECT_TRUE(source.setFs(48000.0, nullptr));
    EXPECT_TRUE(source.setFftSize(512, 128, nullptr));
    EXPECT_EQ(sink.nch, 84);
    EXPECT_EQ(sink.fs, 48000.0);
    EXPECT_EQ(sink.fftSize, 512);
}

TEST(Formats, RefusalStopsTheFloodAndTravelsBack)
{
    AudioSource source;
    ProbeFilter f1, f2;
    AudioSink sink;
    connectChain({&source, &f1, &f2, &sink});
    // f2 refuses n = 32. The flood must stop at f2 and report the refusal back to the source's
    // call.
    f2.refusedN = 32;

    EXPECT_FALSE(source.setN(32, nullptr));
    EXPECT_EQ(f1.out.n, 32);
    EXPECT_EQ(f2.in.n, 32) << "values stored before the refusal stay stored";
    EXPECT_EQ(f2.out.n, 0);
    EXPECT_EQ(sink.n, 0);
}

TEST(Formats, SettingTheStoredValueCallsNothing)
{
    AudioSource source;
    ProbeFilter f;
    connect(&source, &f);
    source.setN(64, nullptr);
    f.calls.clear();
    // The port already holds 64, so the setter returns true without reaching any of the filter's
    // callbacks.
    EXPECT_TRUE(f.in.setN(64, nullptr));
    EXPECT_TRUE(f.calls.empty());

    const double nan = std::numeric_limits<double>::quiet_NaN();
    source.setFs(48000.0, nullptr);
    // A NaN rate is accepted as a no-op: the call returns true and the stored 48000 stays.
    EXPECT_TRUE(source.setFs(nan, nullptr));
    EXPECT_EQ(source.fs, 48000.0);
}

TEST(Connect, ChainOfFewerThanTwoLinksNothing)
{
    AudioSource a;
    // An empty list and a single node give no pair to link, so neither may create links.
    connectChain({});
    connectChain({&a});
    EXPECT_TRUE(a.links.empty());
}

TEST(Connect, ActivitySpreadsIntoTheLinkedSide)
{
    AudioSource source;
    ProbeFilter f;
    AudioSink sink;
    connect(&source, &f);
    source.setN(16, nullptr);
    source.setNch(2, nullptr);
    source.start(nullptr);
    ASSERT_TRUE(f.out.active);

    // A running node linked to an idle one starts it.
    connect(&f, &sink);
    EXPECT_TRUE(sink.active);

    // An idle node linked upstream of a running chain stops all of it.
    AudioSource idle;
    ProbeFilter head;
    connect(&head, &source);  // head.out -> source (a source may have several peers)
    EXPECT_FALSE(source.active);
    EXPECT_FALSE(f.in.active);
    EXPECT_FALSE(sink.active);
    // Stopping the chain reaches f once, even though both of its ports go idle.
    EXPECT_EQ(f.stops, 1);
}

TEST(Lifecycle, SourceBufferShapes)
{
    AudioSource spectral;
    spectral.fftSize = 512;
    spectral.nch = 16;
    spectral.start(nullptr);
    // A spectral buffer holds fftSize / 2 + 1 bins for each channel and each of the real and
    // imaginary planes: 257 * 16 * 2 = 8224 floats.
    EXPECT_EQ(spectral.buffer.size(), 257u * 16u * 2u);

    AudioSource blocks;
    blocks.n = 64;
    blocks.nch = 84;
    blocks.start(nullptr);
    // A block buffer holds n * nch floats: 64 * 84 = 5376.
    ASSERT_EQ(blocks.buffer.size(), 64u * 84u);
    blocks.buffer[5] = 1.0f;
    const float* storage = blocks.buffer.data();
    blocks.stop(nullptr);
    // Stop empties the buffer; the next start reuses its storage and fills it with zeros, so the
    // 1.0 written at index 5 reads back 0.
    EXPECT_TRUE(blocks.buffer.empty());
    blocks.start(nullptr);
    EXPECT_EQ(blocks.buffer.data(), storage) << "storage is kept for the next start";
    EXPECT_EQ(blocks.buffer[5], 0.0f);
}

TEST(Lifecycle, EmitFrameShapeAndOwnerSkipped)
{
    ProbeFilter owner;
    AudioSink sink;
    connect(&owner, &sink);
    owner.out.fftSize = 8;
    owner.out.nch = 2;
    owner.out.start(nullptr);
    owner.starts = 0;

    // With fftSize 8 there are 8 / 2 + 1 = 5 bins per channel. The real plane starts the buffer
    // and the imaginary plane starts after 2 channels * 5 bins = 10 floats. The advance of 3
    // reaches the sink unchanged.
    owner.out.emitFrame(3);
    const Frame& frame = sink.lastFrame;
    EXPECT_EQ(frame.bins, 5);
    EXPECT_EQ(frame.channelStride, 5);
    EXPECT_EQ(frame.binStride, 1);
    EXPECT_EQ(frame.nch, 2);
    EXPECT_EQ(frame.re, owner.out.buffer.data());
    EXPECT_EQ(frame.im, frame.re + 10);
    EXPECT_EQ(sink.lastAdvance, 3u);
    EXPECT_TRUE(owner.in.lastFrame.re == nullptr) << "the owner does not receive its own frame";
}

TEST(Lifecycle, ContainerReceivesStartTwiceAndFindsItsPath)
{
    AudioSource source;
    PairContainer box;
    AudioSink sink;
    connectChain({&source, &box, &sink});
    source.setN(8, nullptr);
    EXPECT_EQ(sink.n, 8) << "formats cross the container through its inner chain";

    source.start(nullptr);
    // The container receives start twice while its inner filters receive it once, and its path
    // runs from its in port through both members to its out port.
    EXPECT_EQ(box.starts, 2);
    EXPECT_EQ(box.first.starts, 1);
    EXPECT_TRUE(sink.active);
    EXPECT_EQ(box.path, (std::vector<AudioNodeBase*>{&box.in, &box.first.in, &box.first, &box.first.out,
                                                     &box.second.in, &box.second, &box.second.out,
                                                     &box.out}));

    // Stop clears the container's path and leaves the sink idle.
    source.stop(nullptr);
    EXPECT_TRUE(box.path.empty());
    EXPECT_FALSE(sink.active);
}

TEST(Destruction, NodesLeaveNoDanglingLinks)
{
    AudioSource source;
    AudioSink sink;
    {
        ProbeFilter f;
        connectChain({&source, &f, &sink});
        auto* loose = new AudioSink;
        connect(&source, loose);
        EXPECT_EQ(source.links.size(), 2u);
        // Deleting a linked node removes its link from the peer. Leaving the scope does the same
        // for f, so source and sink end with no links.
        delete loose;
        EXPECT_EQ(source.links, (std::vector<AudioNodeBase*>{&f.in}));
    }
    EXPECT_TRUE(source.links.empty());
    EXPECT_TRUE(sink.links.empty());
}

TEST(Disconnect, RemovesOneLinkEachWay)
{
    AudioSource a;
    AudioSink b;
    connect(&a, &b);
    connect(&a, &b);
    // With two links between the same pair, disconnect removes one from each side and leaves the
    // other.
    disconnect(a, b);
    EXPECT_EQ(a.links.size(), 1u);
    EXPECT_EQ(b.links.size(), 1u);
}

// Each allocation of a link in turn fails (std::bad_alloc): the link is made whole or not at all,
// never on one side only.
TEST(Connect, NoMemoryLeavesNoHalfLink)
{
    // Round k makes the k-th allocation fail. The loop ends at the first round in which no failure
    // happened, so every allocation connect makes has been failed once.
    for (long k = 1;; ++k)
    {
        AudioSource a;
        AudioSink b, c;
        connect(&a, &c); // links that were there before stay
        bool happened = false;
        {
            test::AllocationFailure failure(k);
            try
            {
                connect(&a, &b);
            }
            catch (const std::bad_alloc&)
            {
            }
            happened = failure.happened();
        }
        const auto count = [](const AudioNodeBase& node, const AudioNodeBase* peer)
        { return std::count(node.links.begin(), node.links.end(), peer); };
        // Whether or not connect threw, the new link must be on both sides or on neither.
        EXPECT_EQ(count(a, &b), count(b, &a)) << "allocation " << k;
        EXPECT_EQ(count(a, &c), 1);
        if (!happened)
        {
            EXPECT_EQ(count(a, &b), 1);
            break;
        }
    }
}

// The kept storage of a search, once grown, serves later searches without allocating; the
// paths are findPath's.
TEST(FindPath, KeptStorageAllocatesNothingOnceGrown)
{
    AudioSource source;
    ProbeFilter f, g;
    AudioSink sink;
    connectChain({&source, &f, &g, &sink});
    // PathFinder keeps its working storage between searches. The first search grows it, so the
    // searches inside the census should need no allocation.
    PathFinder finder;
    const std::vector<AudioNodeBase*> first = finder.find(&source, &sink, nullptr);
    EXPECT_EQ(first, findPath(&source, &sink, nullptr));
    // Counts allocations made from here until end().
    test::RealtimeCensus census;
    const bool same = finder.find(&source, &sink, nullptr) == first;
    // With g excluded, the only route is blocked, so the search must come back empty.
    const bool excluded = finder.find(&source, &sink, &g).empty();
    census.end();
    EXPECT_EQ(census.total().allocations, 0);
    EXPECT_TRUE(same);
    EXPECT_TRUE(excluded);
}

TEST(FindPath, SearchCases)
{
    AudioSource source;
    ProbeFilter f;
    AudioSink sink, island;
    connectChain({&source, &f, &sink});

    // A path from a node to itself is that node alone. An unreachable target gives an empty path.
    // Otherwise the path lists each filter between its in and out ports.
    EXPECT_EQ(findPath(&source, &source, nullptr), (std::vector<AudioNodeBase*>{&source}));
    EXPECT_TRUE(findPath(&source, &island, nullptr).empty());
    EXPECT_EQ(findPath(&source, &sink, nullptr),
              (std::vector<AudioNodeBase*>{&source, &f.in, &f, &f.out, &sink}));
    EXPECT_TRUE(findPath(&source, &sink, &f).empty()) << "exclude sits on the only route";
}

TEST(FindPath, ContainerSearchRunsThroughTheInnerChainNotItself)
{
    PairContainer box;
    // Excluding the container itself forces the route through its inner chain: in, first.in,
    // first, first.out, second.in, second, second.out, out, eight nodes in all.
    const auto path = findPath(&box.in, &box.out, &box);
    EXPECT_EQ(path.size(), 8u);
    const auto shortcut = findPath(&box.in, &box.out, nullptr);
    // Without the exclusion, the shortest route goes through the container node itself.
    EXPECT_EQ(shortcut, (std::vector<AudioNodeBase*>{&box.in, &box, &box.out}));
}

TEST(Latency, SumsAlongThePathAndInvalidStops)
{
    AudioSource source;
    ProbeFilter f1, f2;
    AudioSink sink;
    connectChain({&source, &f1, &f2, &sink});
    f1.ownLatency = {0.004, true};
    f2.ownLatency = {0.0015, true};

    // 0.004 + 0.0015 = 0.0055 seconds, valid because both filters report a valid latency.
    Latency total = pathLatency(&source, &sink);
    EXPECT_TRUE(total.valid);
    EXPECT_DOUBLE_EQ(total.seconds, 0.0055);

    f2.ownLatency = {1.0, false};
    // f2's invalid latency makes the total invalid and leaves its seconds out of the sum, which
    // stays at f1's 0.004.
    total = pathLatency(&source, &sink);
    EXPECT_FALSE(total.valid);
    EXPECT_DOUBLE_EQ(total.seconds, 0.004) << "seconds keeps the sum so far";

    // An empty list and a target with no path both give an invalid latency.
    EXPECT_FALSE(sumLatency({}).valid);
    AudioSink island;
    EXPECT_FALSE(pathLatency(&source, &island).valid);
}

TEST(Latency, ContainerReportsItsInnerChain)
{
    AudioSource source;
    PairContainer box;
    AudioSink sink;
    connectChain({&source, &box, &sink});
    box.first.ownLatency = {0.25, true};
    box.second.ownLatency = {0.5, true};
    source.start(nullptr);
    // Once started, the container reports its inner chain's latency: 0.25 + 0.5 = 0.75 seconds.
    const Latency total = pathLatency(&source, &sink);
    EXPECT_TRUE(total.valid);
    EXPECT_DOUBLE_EQ(total.seconds, 0.75);
}

TEST(Traffic, BlocksFlowDownAndTicksFlowUp)
{
    struct TickCounter : AudioSource
    {
        // Adds up the seconds it is ticked with, then forwards the tick as an ordinary source
        // would.
        void tick(double seconds, AudioNodeBase* from) override
        {
            ticked += seconds;
            AudioSource::tick(seconds, from);
        }
        double ticked = 0.0;
    };
    TickCounter source;
    ProbeFilter f;
    AudioSink sink;
    connectChain({&source, &f, &sink});

    float samples[6] = {1, 2, 3, 4, 5, 6};
    // The block is passed along by pointer, so the filter's in port and the sink both see the
    // caller's own array.
    source.process(Block{3, 2, samples}, nullptr);
    EXPECT_EQ(sink.lastBlock.data, samples);
    EXPECT_EQ(sink.lastBlock.frames, 3);
    EXPECT_EQ(f.in.lastBlock.data, samples);

    // A tick sent from the sink travels upstream to the source.
    sink.tick(0.125, nullptr);
    EXPECT_DOUBLE_EQ(source.ticked, 0.125);
}

TEST(LinkGeneration, ChangesWithEveryLinkChange)
{
    AudioSource a;
    AudioSink b;
    // The generation counter must change on both connect and disconnect, so a cache keyed on it
    // notices every link change.
    const uint64_t before = linkGeneration();
    connect(&a, &b);
    const uint64_t linked = linkGeneration();
    EXPECT_NE(linked, before);
    disconnect(a, b);
    EXPECT_NE(linkGeneration(), linked);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
