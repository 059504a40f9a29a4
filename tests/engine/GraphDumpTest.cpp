/*
 * Checks the Graphviz text writer and the node walk it depends on. Each graph case is built
 * together with the node ids, box nodes, edges and rank groups it should produce. The dump is
 * parsed into a Description that ignores statement order, and the two are compared. Node ids are
 * the nodes' addresses in decimal, so every expectation is computed from the same pointers.
 * Separate tests cover reachableNodes, writeFormat's one-line port format and the text of the
 * labels.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
#include <locale>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/Graph.h"
#include "engine/graph/Filter.h"
#include "engine/graph/GraphDump.h"
#include "support/CaseName.h"

namespace korvat {
namespace {

// Plain filters of their own classes, so that labels name them.
class StageA : public Filter
{
};
class StageB : public Filter
{
};

// A container of two members: in -> first -> second -> out.
class Pair : public ContainerFilter
{
public:
    // Links the container's in port through both members to its out port, so the dump has an inner
    // chain to draw.
    Pair() { connectChain({&in, &first, &second, &out}); }
    StageA first;
    StageB second;
};

// Writes an address as a decimal integer, the form in which these tests expect node ids in the
// dump.
std::string idOf(const void* node)
{
    return std::to_string(static_cast<int64_t>(reinterpret_cast<intptr_t>(node)));
}

// What a description holds, whatever the order of its statements.
struct Description
{
    // The first three lines of the text, kept verbatim and compared as the fixed header.
    std::vector<std::string> header;
    // id -> label text (between the quotes)
    std::map<std::string, std::string> labels;
    // Ids whose node statement carried a shape = box line.
    std::set<std::string> boxes;
    // A multiset, so an edge written twice counts twice and fails the comparison with the expected
    // set.
    std::multiset<std::string> edges;
    std::multiset<std::string> rankGroups;
    // The final line of the text, expected to close the graph.
    std::string last;
    // Any line that fits no known statement form. The test requires this to be empty.
    std::vector<std::string> unparsed;
};

// Takes up to three lines as the header. After that, a line ending in " [" opens a node statement:
// the id, then label = "...", then an optional shape = box, then ]. Lines containing " -> " are
// edges, lines starting with the rank prefix are rank groups, and only the very last line may be
// anything else.
Description parse(const std::string& text)
{
    Description d;
    std::istringstream lines(text);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);)
        all.push_back(line);
    size_t i = 0;
    for (; i < all.size() && i < 3; ++i)
        d.header.push_back(all[i]);
    for (; i < all.size(); ++i)
    {
        const std::string& line = all[i];
        if (line.size() > 2 && line.compare(line.size() - 2, 2, " [") == 0)
        {
            const std::string id = line.substr(0, line.size() - 2);
            // label = "..." then optionally shape = box, then ].
            const std::string label = i + 1 < all.size() ? all[i + 1] : "";
            const std::string opening = "label = \"";
            if (label.rfind(opening, 0) != 0 || label.back() != '"')
            {
                // A malformed label is recorded so the test fails on it; the loop then moves to
                // the next line.
                d.unparsed.push_back(label);
                continue;
            }
            // Keeps only the text between the opening quote and the closing one.
            d.labels[id] = label.substr(opening.size(), label.size() - opening.size() - 1);
            // Skips the id and label lines, so i now points at the optional shape line or at the
            // closing bracket.
            i += 2;
            if (i < all.size() && all[i] == "shape = box")
            {
                d.boxes.insert(id);
                ++i;
            }
            // A missing closing bracket is recorded. The loop's increment then steps past whatever
            // line stood there.
            if (i >= all.size() || all[i] != "]")
                d.unparsed.push_back(i < all.size() ? all[i] : "<end>");
        }
        else if (line.find(" -> ") != std::string::npos)
            d.edges.insert(line);
        else if (line.rfind("{ rank = same; ", 0) == 0)
            d.rankGroups.insert(line);
        else if (i + 1 == all.size())
            d.last = line;
        else
            d.unparsed.push_back(line);
    }
    return d;
}

// The whole text writeGraphviz produces when started at the given node.
std::string dump(AudioNodeBase* start)
{
    std::ostringstream stream;
    writeGraphviz(stream, start);
    return stream.str();
}

// The two orientations of an undirected edge are written from the smaller id.
std::pair<const void*, const void*> ordered(const void* a, const void* b)
{
    // Orders by numeric address, matching how the writer is expected to pick which end comes
    // first.
    return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b) ? std::make_pair(a, b)
                                                                            : std::make_pair(b, a);
}

// A graph of one case, the nodes it must write and the edges and rank groups it must draw.
struct Graph
{
    // Keeps nodes of mixed types alive for the life of the Graph. Each shared_ptr<void> carries
    // the deleter of the type make created it with.
    std::vector<std::shared_ptr<void>> owned;
    // The node the dump starts from; different cases start from sources, sinks and ports.
    AudioNodeBase* start = nullptr;
    // Ids expected as node statements without shape = box.
    std::set<std::string> plainNodes;
    std::set<std::string> boxes;
    std::multiset<std::string> edges;
    std::multiset<std::string> rankGroups;
};

// Creates a node owned by the graph and returns a raw pointer for linking.
template <typename T> T* make(Graph& g)
{
    auto node = std::make_shared<T>();
    g.owned.push_back(node);
    return node.get();
}

// The expected text of an edge from the bottom of one node to the top of the next. It is
// undirected when one end is a source or sink. For two filters it reads "A:s -> B:n [ weight =
// 10]", with the space left where the dir setting would go.
std::string directed(const void* from, const void* to, bool touchesFreeNode)
{
    return idOf(from) + ":s -> " + idOf(to) + ":n [" +
           (touchesFreeNode ? "dir = none, " : "") + " weight = 10]";
}

struct GraphCase
{
    const char* name;
    std::function<Graph()> build;
};

const GraphCase graphCases[] = {
    {"source two filters and a sink",
     []
     {
         Graph g;
         auto* source = make<AudioSource>(g);
         auto* a = make<StageA>(g);
         auto* b = make<StageB>(g);
         auto* sink = make<AudioSink>(g);
         connectChain({source, a, b, sink});
         g.start = source;
         g.plainNodes = {idOf(source), idOf(sink)};
         g.boxes = {idOf(a), idOf(b)};
         g.edges = {directed(source, a, true), directed(a, b, false), directed(b, sink, true)};
         return g;
     }},
    {"container with members",
     []
     {
         Graph g;
         auto* source = make<AudioSource>(g);
         auto* pair = make<Pair>(g);
         auto* sink = make<AudioSink>(g);
         connectChain({source, pair, sink});
         // Starts from the sink, so the writer has to reach the container's members from outside.
         // The container ties to its first member along the top and to its second along the
         // bottom, with the container and first member on one rank.
         g.start = sink;
         g.plainNodes = {idOf(source), idOf(sink)};
         g.boxes = {idOf(pair), idOf(&pair->first), idOf(&pair->second)};
         const auto [topA, topB] = ordered(pair, &pair->first);
         const auto [bottomA, bottomB] = ordered(pair, &pair->second);
         g.edges = {directed(source, pair, true),
                    directed(pair, sink, true),
                    directed(&pair->first, &pair->second, false),
                    idOf(topA) + ":n -> " + idOf(topB) + ":n [dir = none]",
                    idOf(bottomA) + ":s -> " + idOf(bottomB) + ":s [dir = none]"};
         g.rankGroups = {"{ rank = same; " + idOf(topA) + "; " + idOf(topB) + "}"};
         return g;
     }},
    {"free nodes linked only to each other",
     []
     {
         Graph g;
         auto* source = make<AudioSource>(g);
         auto* sink = make<AudioSink>(g);
         // A source linked only to sinks: all three are written as plain nodes, but no edge is
         // expected between them.
         auto* other = make<AudioSink>(g);
         connect(source, sink);
         connect(source, other);
         g.start = other;
         g.plainNodes = {idOf(source), idOf(sink), idOf(other)};
         return g;
     }},
    {"a lone filter",
     []
     {
         Graph g;
         auto* a = make<StageA>(g);
         // Starts at a port, which is never written itself, yet the walk must still reach and
         // write the filter that owns it.
         g.start = &a->out;
         g.boxes = {idOf(a)};
         return g;
     }},
};

class GraphDumpOf : public ::testing::TestWithParam<GraphCase>
{
};

TEST_P(GraphDumpOf, WritesBoxesPlainNodesAndEachEdgeOnce)
{
    // Each case builds fresh nodes, so ids differ between runs and the expectations are computed
    // from this build.
    const Graph g = GetParam().build();
    const Description d = parse(dump(g.start));

    EXPECT_EQ(d.header, (std::vector<std::string>{"#!dot -Tsvg", "#view with qlmanage -p <filename>",
                                                  "digraph {"}));
    EXPECT_EQ(d.last, "}");
    // The streamed message is only evaluated when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(d.unparsed.empty()) << d.unparsed.front();
    std::set<std::string> written;
    for (const auto& [id, label] : d.labels)
        written.insert(id);
    std::set<std::string> expected = g.plainNodes;
    expected.insert(g.boxes.begin(), g.boxes.end());
    // Ports are never nodes of their own.
    EXPECT_EQ(written, expected);
    EXPECT_EQ(d.boxes, g.boxes);
    EXPECT_EQ(d.edges, g.edges);
    EXPECT_EQ(d.rankGroups, g.rankGroups);
}

TEST_P(GraphDumpOf, IsTheSameFromEveryStartNode)
{
    const Graph g = GetParam().build();
    // Statement order may depend on where the walk starts, so outputs are compared as multisets of
    // lines.
    auto sortedLines = [](const std::string& text)
    {
        std::multiset<std::string> lines;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);)
            lines.insert(line);
        return lines;
    };
    // Every node the walk reaches, ports included, is tried as a starting point.
    const std::vector<AudioNodeBase*> nodes = reachableNodes(g.start);
    const auto reference = sortedLines(dump(g.start));
    for (AudioNodeBase* start : nodes)
        EXPECT_EQ(sortedLines(dump(start)), reference) << className(*start);
}

// Names each instance after its case, through the shared caseName helper.
INSTANTIATE_TEST_SUITE_P(Graphs, GraphDumpOf, ::testing::ValuesIn(graphCases),
                         [](const auto& info) { return test::caseName(info.param.name); });

TEST(GraphDump, ReachesEveryLinkedNodeOnceAndNothingElse)
{
    AudioSource source;
    Pair pair;
    AudioSink sink;
    AudioSink elsewhere;
    connectChain({&source, &pair, &sink});
    // A second link between the same two nodes lists the peer twice; it is still reached once.
    connect(&source, &pair);

    const std::vector<AudioNodeBase*> nodes = reachableNodes(&pair.first.out);
    const std::multiset<AudioNodeBase*> found(nodes.begin(), nodes.end());
    const std::multiset<AudioNodeBase*> expected = {
        &source,        &pair,        &pair.in,      &pair.out, &pair.first,
        &pair.first.in, &pair.first.out, &pair.second, &pair.second.in, &pair.second.out,
        &sink};
    EXPECT_EQ(found, expected);
    // A null start yields nothing. An unlinked node yields just itself.
    EXPECT_TRUE(reachableNodes(nullptr).empty());
    EXPECT_EQ(reachableNodes(&elsewhere), std::vector<AudioNodeBase*>{&elsewhere});
}

struct FormatCase
{
    const char* name;
    int fftSize, n;
    double fs;
    int nch;
    const char* expected;
};

class WriteFormat : public ::testing::TestWithParam<FormatCase>
{
};

// Numbers as a default-formatted stream writes them: fs with six significant digits.
TEST_P(WriteFormat, WritesTheStreamFormatOnOneLine)
{
    const FormatCase c = GetParam();
    AudioSink port;
    port.fftSize = c.fftSize;
    port.n = c.n;
    port.fs = c.fs;
    port.nch = c.nch;
    std::ostringstream stream;
    // Uses the classic locale so numbers are written without digit grouping, whatever the global
    // locale is.
    stream.imbue(std::locale::classic());
    writeFormat(port, stream);
    EXPECT_EQ(stream.str(), c.expected);
}

// A zero fftSize leaves out the fftSize field. A default-formatted stream shows fs to six
// significant digits, so 1234567 is written 1.23457e+06.
INSTANTIATE_TEST_SUITE_P(
    Formats, WriteFormat,
    ::testing::Values(
        FormatCase{"spectral", 512, 192, 48000.0, 84, "fftSize = 512 n = 192 fs = 48000 nch = 84"},
        FormatCase{"time domain", 0, 192, 48000.0, 84, "n = 192 fs = 48000 nch = 84"},
        FormatCase{"fractional rate", 0, 512, 44100.5, 2, "n = 512 fs = 44100.5 nch = 2"},
        FormatCase{"rate past six digits", 0, 1, 1234567.0, 1, "n = 1 fs = 1.23457e+06 nch = 1"},
        FormatCase{"nothing set yet", 0, 0, 0.0, 0, "n = 0 fs = 0 nch = 0"}),
    [](const auto& info) { return test::caseName(info.param.name); });

TEST(GraphDump, LabelsCarryTheDemangledClassAndBothPortFormats)
{
    AudioSource source;
    StageA a;
    AudioSink sink;
    connectChain({&source, &a, &sink});
    a.in.n = 192;
    a.in.fs = 48000.0;
    a.in.nch = 84;
    a.out.fftSize = 512;
    a.out.n = 192;
    a.out.fs = 48000.0;
    a.out.nch = 84;
    sink.n = 512;
    sink.fs = 44100.0;
    sink.nch = 2;

    const Description d = parse(dump(&source));
    // A filter's label is its in port's format, the demangled class name and its out port's
    // format, joined by the two-character \n escape that Graphviz reads as a line break.
    EXPECT_EQ(d.labels.at(idOf(&a)), "n = 192 fs = 48000 nch = 84\\nkorvat::(anonymous "
                                     "namespace)::StageA\\nfftSize = 512 n = 192 fs = 48000 nch = 84");
    // A sink's label has its class name followed by its own format.
    EXPECT_EQ(d.labels.at(idOf(&sink)), "korvat::AudioSink\\nn = 512 fs = 44100 nch = 2");
}

} // namespace
} // namespace korvat
