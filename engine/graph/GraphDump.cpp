/*
 * Writes the graph reachable from a start node as a Graphviz digraph. The walk collects each node
 * once. Each filter's in and out ports are then mapped to the filter, so that ports and filter
 * share one id, the filter's address. Filters become boxes labelled with both port formats and the
 * class, and other nodes become plain nodes. Edges are drawn from the port links, so a box is
 * entered at its top (:n) and left at its bottom (:s).
 */
#include "engine/graph/GraphDump.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>
#include <unordered_map>

#include <cxxabi.h>

#include "engine/graph/Filter.h"

namespace korvat {

namespace {

using PortOwners = std::unordered_map<const AudioNodeBase*, const Filter*>;

// The id of a node as written: a filter's port stands for its filter.
int64_t idOf(const AudioNodeBase* node, const PortOwners& inPorts, const PortOwners& outPorts)
{
    // A port resolves to its filter; any other node keeps its own address.
    if (const auto in = inPorts.find(node); in != inPorts.end())
        node = in->second;
    else if (const auto out = outPorts.find(node); out != outPorts.end())
        node = out->second;
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(node));
}

} // namespace

std::vector<AudioNodeBase*> reachableNodes(AudioNodeBase* start)
{
    std::unordered_set<AudioNodeBase*> seen;
    if (start != nullptr)
        collectReachable(start, seen);
    // The order follows the hash set and carries no meaning.
    return {seen.begin(), seen.end()};
}

void collectReachable(AudioNodeBase* node, std::unordered_set<AudioNodeBase*>& seen)
{
    // insert fails for a node already seen, which ends the recursion on mutual links and cycles.
    if (!seen.insert(node).second)
        return;
    for (AudioNodeBase* peer : node->links)
        collectReachable(peer, seen);
}

void writeFormat(const AudioNode& node, std::ostream& stream)
{
    if (node.fftSize != 0)
        stream << "fftSize = " << node.fftSize << " ";
    stream << "n = " << node.n << " " << "fs = " << node.fs << " nch = " << node.nch;
}

std::string className(const AudioNodeBase& node)
{
    const char* const mangled = typeid(node).name();
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    // Falls back to the mangled name when demangling fails.
    return status == 0 && demangled != nullptr ? std::string(demangled.get()) : std::string(mangled);
}

std::ostream& writeGraphviz(std::ostream& stream, AudioNodeBase* start)
{
    const std::vector<AudioNodeBase*> nodes = reachableNodes(start);
    PortOwners inPorts;
    PortOwners outPorts;
    // Both maps must be complete before any id is written, because a link may name a port of a
    // filter listed later.
    for (const AudioNodeBase* node : nodes)
        if (const auto* filter = dynamic_cast<const Filter*>(node))
        {
            inPorts[&filter->in] = filter;
            outPorts[&filter->out] = filter;
        }
    const auto id = [&](const AudioNodeBase* node) { return idOf(node, inPorts, outPorts); };
    const auto isIn = [&](const AudioNodeBase* node) { return inPorts.count(node) != 0; };
    const auto isOut = [&](const AudioNodeBase* node) { return outPorts.count(node) != 0; };
    const auto isFree = [&](const AudioNodeBase* node) { return !isIn(node) && !isOut(node); };

    stream << "#!dot -Tsvg\n"
           << "#view with qlmanage -p <filename>\n"
           << "digraph {\n";
    for (const AudioNodeBase* b : nodes)
    {
        if (const auto* filter = dynamic_cast<const Filter*>(b))
        {
            stream << id(b) << " [\n"
                   << "label = \"";
            writeFormat(filter->in, stream);
            stream << "\\n" << className(*b) << "\\n";
            writeFormat(filter->out, stream);
            stream << "\"\n"
                   << "shape = box\n"
                   << "]\n";
            // A filter's only links are its own ports: nothing to draw from here.
            continue;
        }
        if (isFree(b))
        {
            stream << id(b) << " [\n"
                   << "label = \"" << className(*b);
            if (const auto* node = dynamic_cast<const AudioNode*>(b))
            {
                stream << "\\n";
                writeFormat(*node, stream);
            }
            stream << "\"\n"
                   << "]\n";
        }
        for (const AudioNodeBase* w : b->links)
        {
            // A port's link back to its own filter is shown by the box itself, not by an edge.
            if (dynamic_cast<const Filter*>(w) != nullptr)
                continue;
            const int64_t o = id(b);
            const int64_t g = id(w);
            // Each link once, from the end with the smaller id; a link between two ports of
            // one filter (equal ids) not at all.
            if (!(static_cast<uint64_t>(o) < static_cast<uint64_t>(g)))
                continue;
            // Edges that touch a free node are drawn without an arrowhead.
            const char* const extra = isFree(b) || isFree(w) ? "dir = none, " : "";
            // Two in ports linked together meet at their tops and are kept on one rank; two out
            // ports meet at their bottoms.
            if (isIn(b) && isIn(w))
                stream << o << ":n -> " << g << ":n [dir = none]\n"
                       << "{ rank = same; " << o << "; " << g << "}\n";
            else if (isOut(b) && isOut(w))
                stream << o << ":s -> " << g << ":s [dir = none]\n";
            else if (isIn(b) || isOut(w))
                stream << g << ":s -> " << o << ":n [" << extra << " weight = 10]\n";
            else if (isOut(b) || isIn(w))
                stream << o << ":s -> " << g << ":n [" << extra << " weight = 10]\n";
        }
    }
    stream << "}\n";
    return stream;
}

} // namespace korvat
