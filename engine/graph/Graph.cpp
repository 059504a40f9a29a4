/*
 * Builds and searches the graph. connect resolves each filter to the right port, links both ends
 * to each other and bumps the link generation, and only then reconciles formats, so the setter
 * floods it triggers run over the finished link. pushFormat and mergeFormat apply known values one
 * at a time through the nodes' setters. findPath runs a breadth-first search whose visit list
 * serves as queue, visited set and parent record. sumLatency adds up the latencies along such a
 * path.
 */
#include "engine/graph/Graph.h"

#include <algorithm>
#include <cmath>

#include "engine/graph/Filter.h"

namespace korvat {

namespace {

double knownFs(double fs)
{
    // A NaN rate counts as unknown, the same as 0.
    return std::isnan(fs) ? 0.0 : fs;
}

void eraseFirst(std::vector<AudioNodeBase*>& links, AudioNodeBase* node)
{
    // Removes only the first match, so a peer that was linked twice keeps one link.
    auto it = std::find(links.begin(), links.end(), node);
    if (it != links.end())
        links.erase(it);
}

} // namespace

void connect(AudioNodeBase* a, AudioNodeBase* b)
{
    // A filter's own links are only its ports, so the outside link attaches to the port that faces
    // the right direction.
    if (auto* filter = dynamic_cast<Filter*>(a))
        a = &filter->out;
    if (auto* filter = dynamic_cast<Filter*>(b))
        b = &filter->in;

    // Both sides grow before either is linked: a failed allocation leaves no
    // link that has no counterpart.
    a->links.reserve(a->links.size() + 1);
    b->links.reserve(b->links.size() + 1);
    a->links.push_back(b);
    b->links.push_back(a);
    noteLinksChanged();

    auto* upstream = dynamic_cast<AudioNode*>(a);
    if (upstream == nullptr)
        return;
    // A b without a format of its own only receives a's values; no start or stop is matched for
    // it.
    if (auto* downstream = dynamic_cast<AudioNode*>(b))
        mergeFormat(*upstream, *downstream);
    else
        pushFormat(*upstream, *b);
}

void connectChain(std::initializer_list<AudioNodeBase*> nodes)
{
    if (nodes.size() < 2)
        return;
    for (auto it = nodes.begin(); it + 1 != nodes.end(); ++it)
        connect(*it, *(it + 1));
}

void disconnect(AudioNodeBase& a, AudioNodeBase& b)
{
    eraseFirst(a.links, &b);
    eraseFirst(b.links, &a);
    noteLinksChanged();
}

void pushFormat(AudioNode& a, AudioNodeBase& b)
{
    // Each value is read when its turn comes: an earlier step's flood may have
    // changed it.
    if (knownFs(a.fs) != 0.0)
        b.setFs(a.fs, &a);
    if (a.n != 0)
        b.setN(a.n, &a);
    if (a.fftSize != 0)
        b.setFftSize(a.fftSize, a.n, &a);
    if (a.nch != 0)
        b.setNch(a.nch, &a);
}

void mergeFormat(AudioNode& a, AudioNode& b)
{
    // For example, a.fs 48000 and b.fs 44100 give b 48000; a.fs 0 and b.fs 44100 give a 44100.
    if (knownFs(a.fs) != 0.0)
        b.setFs(a.fs, &a);
    else if (knownFs(b.fs) != 0.0)
        a.setFs(b.fs, &b);

    if (a.n != 0)
        b.setN(a.n, &a);
    else if (b.n != 0)
        a.setN(b.n, &b);

    // The hop is read at this step, after the n step may already have changed it.
    if (a.fftSize != 0)
        b.setFftSize(a.fftSize, a.n, &a);
    else if (b.fftSize != 0)
        a.setFftSize(b.fftSize, b.n, &b);

    if (a.nch != 0)
        b.setNch(a.nch, &a);
    else if (b.nch != 0)
        a.setNch(b.nch, &b);

    if (a.active)
    {
        if (!b.active)
            b.start(&a);
    }
    else if (b.active)
    {
        b.stop(&a);
    }
}

std::vector<AudioNodeBase*> findPath(AudioNodeBase* from, AudioNodeBase* to, AudioNodeBase* exclude)
{
    PathFinder finder;
    return finder.find(from, to, exclude);
}

const std::vector<AudioNodeBase*>& PathFinder::find(AudioNodeBase* from, AudioNodeBase* to,
                                                    AudioNodeBase* exclude)
{
    path.clear();
    visits.clear();
    // One node is a path on its own, even when it is exclude.
    if (from == to)
    {
        path.push_back(from);
        return path;
    }

    // Breadth first; the graphs are small, so the visited test is a scan.
    const auto reached = [this](AudioNodeBase* node)
    {
        return std::any_of(visits.begin(), visits.end(),
                           [node](const Visit& v) { return v.node == node; });
    };
    visits.push_back({from, 0});
    bool found = false;
    for (size_t next = 0; next < visits.size() && !found; ++next)
    {
        AudioNodeBase* node = visits[next].node;
        // exclude stays in visits as reached, but its links are never expanded.
        if (node == exclude)
            continue;
        for (AudioNodeBase* peer : node->links)
        {
            if (peer == nullptr || reached(peer))
                continue;
            visits.push_back({peer, next});
            // The search stops when to is first queued; because it is breadth first, that first
            // reach lies on a shortest path.
            if (peer == to)
            {
                found = true;
                break;
            }
        }
    }
    if (!found)
        return path;

    // to is the last entry. The parent indices are walked back to index 0, which is from and is
    // added after the loop.
    for (size_t i = visits.size() - 1; i != 0; i = visits[i].parent)
        path.push_back(visits[i].node);
    path.push_back(from);
    std::reverse(path.begin(), path.end());
    return path;
}

Latency sumLatency(const std::vector<AudioNodeBase*>& path)
{
    // An empty path means none was found, so the result is invalid rather than zero delay.
    if (path.empty())
        return {0.0, false};
    Latency sum{0.0, true};
    for (AudioNodeBase* node : path)
    {
        const Latency own = node->latency();
        if (!own.valid)
        {
            // seconds keeps the partial sum, but callers must ignore it once valid is false.
            sum.valid = false;
            break;
        }
        sum.seconds += own.seconds;
    }
    return sum;
}

Latency pathLatency(AudioNodeBase* from, AudioNodeBase* to)
{
    return sumLatency(findPath(from, to, nullptr));
}

} // namespace korvat
