/*
 * Implements the graph's node classes. Link edits are counted in a global generation. The format
 * setters store a new value and pass it to peers through forwardUntilRefused. Blocks, frames,
 * ticks, timestamps, start and stop are passed on through forward. AudioSource sizes its buffer at
 * start and wraps it as a Frame, and AudioSink records the last block or frame before passing it
 * on.
 */
#include "engine/graph/AudioNode.h"

#include <algorithm>
#include <cmath>

namespace korvat {

namespace {
std::atomic<uint64_t> linkChanges{0};
}

uint64_t linkGeneration()
{
    // Pairs with the release half of the increment, so a reader that sees a new count also sees
    // the link edits made before it.
    return linkChanges.load(std::memory_order_acquire);
}

void noteLinksChanged()
{
    linkChanges.fetch_add(1, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------
// AudioNodeBase

AudioNodeBase::~AudioNodeBase()
{
    // Unlinks from every peer so that none keeps a pointer to this destroyed node.
    disconnectAll();
}

void AudioNodeBase::disconnectAll()
{
    // Returns early so that the generation is not bumped when nothing changes.
    if (links.empty())
        return;
    for (AudioNodeBase* peer : links)
    {
        if (peer == nullptr)
            continue;
        auto& peerLinks = peer->links;
        // Removes one back-link per pass, so a peer listed twice loses both back-links over its
        // two passes.
        auto it = std::find(peerLinks.begin(), peerLinks.end(), this);
        if (it != peerLinks.end())
            peerLinks.erase(it);
    }
    links.clear();
    noteLinksChanged();
}

Latency AudioNodeBase::latency()
{
    return {0.0, true};
}

bool AudioNodeBase::setFftSize(int, int, AudioNodeBase* from)
{
    return fftSizeChanged(from);
}

bool AudioNodeBase::setN(int, AudioNodeBase* from)
{
    return nChanged(from);
}

bool AudioNodeBase::setNch(int, AudioNodeBase* from)
{
    return nchChanged(from);
}

bool AudioNodeBase::setFs(double, AudioNodeBase* from)
{
    return fsChanged(from);
}

// ---------------------------------------------------------------------------
// AudioNode

Latency AudioNode::latency()
{
    return {0.0, true};
}

bool AudioNode::nChanged(AudioNodeBase* from)
{
    const int value = n;
    return forwardUntilRefused(from, [&](AudioNodeBase* peer) { return peer->setN(value, this); });
}

bool AudioNode::nchChanged(AudioNodeBase* from)
{
    const int value = nch;
    return forwardUntilRefused(from, [&](AudioNodeBase* peer) { return peer->setNch(value, this); });
}

bool AudioNode::fsChanged(AudioNodeBase* from)
{
    const double value = fs;
    return forwardUntilRefused(from, [&](AudioNodeBase* peer) { return peer->setFs(value, this); });
}

bool AudioNode::fftSizeChanged(AudioNodeBase* from)
{
    const int size = fftSize;
    const int hop = n;
    return forwardUntilRefused(from,
                               [&](AudioNodeBase* peer) { return peer->setFftSize(size, hop, this); });
}

void AudioNode::process(Block block, AudioNodeBase* from)
{
    forward(from, [&](AudioNodeBase* peer) { peer->process(block, this); });
}

void AudioNode::tick(double seconds, AudioNodeBase* from)
{
    forward(from, [&](AudioNodeBase* peer) { peer->tick(seconds, this); });
}

void AudioNode::processFrame(Frame frame, unsigned advance, AudioNodeBase* from)
{
    forward(from, [&](AudioNodeBase* peer) { peer->processFrame(frame, advance, this); });
}

void AudioNode::start(AudioNodeBase* from)
{
    activate(from);
}

void AudioNode::stop(AudioNodeBase* from)
{
    active = false;
    forward(from, [&](AudioNodeBase* peer) { peer->stop(this); });
}

void AudioNode::activate(AudioNodeBase* from)
{
    active = true;
    forward(from, [&](AudioNodeBase* peer) { peer->start(this); });
}

bool AudioNode::setFftSize(int newFftSize, int newN, AudioNodeBase* from)
{
    // An unchanged value returns without notifying anyone, so a peer that echoes the value back
    // stops here.
    if (newFftSize == fftSize && newN == n)
        return true;
    fftSize = newFftSize;
    n = newN;
    return fftSizeChanged(from);
}

bool AudioNode::setN(int newN, AudioNodeBase* from)
{
    if (newN == n)
        return true;
    n = newN;
    return nChanged(from);
}

void AudioNode::timestamp(int64_t time, AudioNodeBase* from)
{
    forward(from, [&](AudioNodeBase* peer) { peer->timestamp(time, this); });
}

bool AudioNode::setNch(int newNch, AudioNodeBase* from)
{
    if (newNch == nch)
        return true;
    nch = newNch;
    return nchChanged(from);
}

bool AudioNode::setFs(double newFs, AudioNodeBase* from)
{
    // When either the new or the current rate is NaN, the call returns true without storing or
    // forwarding anything.
    if (newFs == fs || std::isnan(newFs) || std::isnan(fs))
        return true;
    fs = newFs;
    return fsChanged(from);
}

// ---------------------------------------------------------------------------
// AudioSource

void AudioSource::start(AudioNodeBase* from)
{
    // In frequency mode the buffer holds fftSize / 2 + 1 bins per channel, real and imaginary. For
    // example, 1024 and 2 channels give 513 × 2 × 2 = 2052 floats. Otherwise it holds n
    // interleaved frames of nch samples.
    const size_t size = fftSize != 0
                            ? static_cast<size_t>(fftSize / 2 + 1) * static_cast<size_t>(nch) * 2
                            : static_cast<size_t>(n) * static_cast<size_t>(nch);
    buffer.assign(size, 0.0f);
    activate(from);
}

void AudioSource::stop(AudioNodeBase* from)
{
    buffer.clear();
    AudioNode::stop(from);
}

void AudioSource::emitFrame(unsigned advance)
{
    Frame frame;
    frame.bins = fftSize / 2 + 1;
    frame.nch = nch;
    frame.channelStride = frame.bins;
    frame.binStride = 1;
    frame.re = buffer.data();
    // Channel c's real bins start at re + c × bins; the imaginary block follows all the real
    // channels.
    frame.im = frame.re + frame.nch * frame.bins;
    // Sent with owner as the sender.
    processFrame(frame, advance, owner);
}

// ---------------------------------------------------------------------------
// AudioSink

void AudioSink::process(Block block, AudioNodeBase* from)
{
    lastBlock = block;
    AudioNode::process(block, from);
}

void AudioSink::processFrame(Frame frame, unsigned advance, AudioNodeBase* from)
{
    lastFrame = frame;
    lastAdvance = advance;
    AudioNode::processFrame(frame, advance, from);
}

void AudioSink::start(AudioNodeBase* from)
{
    // Clears what the previous run recorded, so that nothing from it is seen after the restart.
    lastBlock = {};
    lastFrame = {};
    lastAdvance = 0;
    activate(from);
}

} // namespace korvat
