#pragma once

#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/graph/AudioNode.h"

namespace korvat {

// The processing graph as a Graphviz `dot` description, for diagnosis: every filter is a box
// labelled with its in port's format, its class and its out port's format; every node that is no
// filter's port (a source, a sink, a device) is a plain node labelled with its class and format;
// every link between them is an edge from the producer's side (a box's bottom) to the consumer's
// side (a box's top). A node's id in the description is its address.
//
// Threading: the graph must not change while it is walked (hold the lock its owner rebuilds it
// under).

// Every node reachable from start over links, start included, each once; in no particular order.
// Empty for a null start.
std::vector<AudioNodeBase*> reachableNodes(AudioNodeBase* start);

// Adds node and everything reachable from it that is not in seen yet, depth first in link order.
void collectReachable(AudioNodeBase* node, std::unordered_set<AudioNodeBase*>& seen);

// The node's stream format on one line, without a line end, in the stream's own number
// formatting: "fftSize = F n = N fs = FS nch = C" for a spectral stream, "n = N fs = FS nch = C"
// for a time-domain one.
void writeFormat(const AudioNode& node, std::ostream& stream);

// The whole description of the graph reachable from start.
std::ostream& writeGraphviz(std::ostream& stream, AudioNodeBase* start);

// The node's dynamic class as the compiler's run-time type information names it, demangled
// (e.g. "korvat::Gain").
std::string className(const AudioNodeBase& node);

} // namespace korvat
