/*
 * Passes every call through a filter from the port it arrived on to the other port, and makes
 * ContainerFilter a dead end that only records its inner chain. The constructor links the filter
 * to both ports and each port back to the filter, so a port's flood reaches the filter, which
 * continues it through otherPort. Each format handler reads the value from the port that called,
 * which has already stored it, and sets it on the opposite port.
 */
#include "engine/graph/Filter.h"

#include "engine/graph/Graph.h"

namespace korvat {

Filter::Filter() : out(this)
{
    // Assigns rather than appends, so the two ports are the only peers; otherPort treats any
    // caller other than in as coming from the out side.
    links = {&in, &out};
    in.links = {this};
    out.links = {this};
}

bool Filter::nChanged(AudioNodeBase* from)
{
    // Returns the opposite port's result, so a refusal further along travels back to the port that
    // called.
    if (from == &in)
        return out.setN(in.n, this);
    return in.setN(out.n, this);
}

bool Filter::nchChanged(AudioNodeBase* from)
{
    if (from == &in)
        return out.setNch(in.nch, this);
    return in.setNch(out.nch, this);
}

bool Filter::fsChanged(AudioNodeBase* from)
{
    if (from == &in)
        return out.setFs(in.fs, this);
    return in.setFs(out.fs, this);
}

bool Filter::fftSizeChanged(AudioNodeBase* from)
{
    // The spectral setter also needs the hop, which is read from the same port as the size.
    if (from == &in)
        return out.setFftSize(in.fftSize, in.n, this);
    return in.setFftSize(out.fftSize, out.n, this);
}

void Filter::process(Block block, AudioNodeBase* from)
{
    otherPort(from).process(block, this);
}

void Filter::tick(double seconds, AudioNodeBase* from)
{
    otherPort(from).tick(seconds, this);
}

void Filter::processFrame(Frame frame, unsigned advance, AudioNodeBase* from)
{
    otherPort(from).processFrame(frame, advance, this);
}

void Filter::start(AudioNodeBase* from)
{
    otherPort(from).start(this);
}

void Filter::stop(AudioNodeBase* from)
{
    otherPort(from).stop(this);
}

void Filter::timestamp(int64_t time, AudioNodeBase* from)
{
    otherPort(from).timestamp(time, this);
}

// ---------------------------------------------------------------------------
// ContainerFilter

Latency ContainerFilter::latency()
{
    return sumLatency(path);
}

bool ContainerFilter::nChanged(AudioNodeBase*)
{
    return true;
}

bool ContainerFilter::nchChanged(AudioNodeBase*)
{
    return true;
}

bool ContainerFilter::fsChanged(AudioNodeBase*)
{
    return true;
}

bool ContainerFilter::fftSizeChanged(AudioNodeBase*)
{
    return true;
}

void ContainerFilter::process(Block, AudioNodeBase*) {}

void ContainerFilter::tick(double, AudioNodeBase*) {}

void ContainerFilter::processFrame(Frame, unsigned, AudioNodeBase*) {}

void ContainerFilter::start(AudioNodeBase*)
{
    // Runs for each of the two arrivals of the start flood and replaces the earlier result.
    // Passing this as exclude keeps the search from shortcutting through the container's own links
    // between in and out.
    path = findPath(&in, &out, this);
}

void ContainerFilter::stop(AudioNodeBase*)
{
    path.clear();
}

void ContainerFilter::timestamp(int64_t, AudioNodeBase*) {}

} // namespace korvat
