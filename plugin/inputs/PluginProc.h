#pragma once

#include <memory>

#include "engine/encoder/Quor.h"
#include "engine/graph/Filter.h"
#include "engine/parallel/LiveReference.h"
#include "engine/tracking/BufferTracker.h"

namespace korvat {

// The device chains ask the device for blocks of this many seconds of its own rate, whatever the
// processing period.
inline constexpr double deviceBlockSeconds = 0.004;

// Base of every input node: the one container between the processor's source
// (the host's input bus) and its sink (the host's output bus). Its constructor
// builds and links the inner chain; the processor talks to it only through the
// graph operations and these.
//
// Threading: setGain may be called from any thread while the audio thread
// processes (the gain is read whole by the processing side). The plain pointers
// of getBufferTracker and getQuor are valid only while the node lives and, for
// the core, until the node's next start; readers on other threads (the
// diagnostic plots) take the references instead, which are safe to keep
// (LiveReference): they hold nothing once the node is gone. attachCapture and
// captureFormat from any thread but the processing threads, while the node
// lives. setNonRealtime is called by the processor before each host block, on
// the audio thread.
class PluginProc : public ContainerFilter
{
public:
    // Linear output gain.
    virtual void setGain(float gain) = 0;
    virtual float getGain() = 0;
    // The node's device buffer tracker; null for nodes that read the host input.
    virtual BufferTracker* getBufferTracker() { return nullptr; }
    // The array core of the node's encoder; null for the raw nodes.
    virtual Quor* getQuor() { return nullptr; }

    // The tracker for readers on other threads; null for nodes without one.
    std::shared_ptr<LiveReference<BufferTracker>> trackerReference()
    {
        BufferTracker* const tracker = getBufferTracker();
        return tracker != nullptr ? tracker->reference() : nullptr;
    }
    // The core for readers on other threads, following the core that each start builds; null
    // for nodes without an encoder. Nodes with a core override it with their encoder's.
    virtual std::shared_ptr<LiveReference<Quor>> coreReference() { return nullptr; }

    // Hands the encoder's array core a ring for its plane waves of every frame
    // (RawQuorFilter::attachCapture): the node keeps a weak link only, so the
    // ring's owner, not the node, decides how long it lives. Null detaches.
    // Nodes without a core ignore it.
    virtual void attachCapture(const std::shared_ptr<CaptureRing<CaptureEntry>>&) {}
    // What the ring's entries receive, as of the node's last start; all 0 for
    // nodes without a core.
    virtual CaptureFormat captureFormat() { return {}; }

    // Whether the host renders faster than real time (an offline bounce). A node
    // whose stages run on threads of their own then has them wait for each other,
    // so that no block is lost to a thread that falls behind and the output is
    // the one a real-time run gives. Nodes that run on the caller's thread alone
    // ignore it.
    virtual void setNonRealtime(bool) {}
};

} // namespace korvat
