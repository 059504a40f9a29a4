#pragma once

#include <initializer_list>
#include <vector>

#include "engine/graph/AudioNode.h"

namespace korvat {

// Links a to b with a as the upstream side: a filter stands for its out port
// as a and for its in port as b. When both ends are AudioNodes their formats
// are merged (the side that knows a value wins, a when both do) and b's side
// is started or stopped to match a.
void connect(AudioNodeBase* a, AudioNodeBase* b);

// connect for every consecutive pair; fewer than two nodes link nothing.
void connectChain(std::initializer_list<AudioNodeBase*> nodes);

// Removes the first b from a's links and the first a from b's links. Takes the
// nodes as passed (no port resolution); neither stops nor reformats anything.
void disconnect(AudioNodeBase& a, AudioNodeBase& b);

// Sets a's known (non-zero) fs, n, fftSize and nch on b, in that order.
void pushFormat(AudioNode& a, AudioNodeBase& b);

// Reconciles the formats of a and b value by value, then b's activity to a's.
void mergeFormat(AudioNode& a, AudioNode& b);

// Shortest path over links, from and to included; empty when there is none.
// The search may reach exclude but never passes through it.
std::vector<AudioNodeBase*> findPath(AudioNodeBase* from, AudioNodeBase* to,
                                     AudioNodeBase* exclude);

// findPath with storage kept from one search to the next: once it has grown to
// the size of the graph searched, a search allocates nothing, so that a
// real-time thread may search a graph that a control thread searched before.
//
// Threading: one search at a time.
class PathFinder
{
public:
    // As findPath; the path stays valid until the next search.
    const std::vector<AudioNodeBase*>& find(AudioNodeBase* from, AudioNodeBase* to,
                                            AudioNodeBase* exclude);

private:
    struct Visit
    {
        AudioNodeBase* node;
        size_t parent; // index in visits
    };
    // Every node reached, in the order reached: the search's queue and its visited set.
    std::vector<Visit> visits;
    std::vector<AudioNodeBase*> path;
};

// Sum of the nodes' latencies; invalid for an empty path or when any node's
// latency is invalid.
Latency sumLatency(const std::vector<AudioNodeBase*>& path);

Latency pathLatency(AudioNodeBase* from, AudioNodeBase* to);

} // namespace korvat
