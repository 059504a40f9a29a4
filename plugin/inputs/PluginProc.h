#pragma once

#include <memory>

#include "engine/encoder/Quor.h"
#include "engine/graph/Filter.h"

namespace korvat {

class BufferTracker;

// Base of every input node: the one container between the processor's source
// (the host's input bus) and its sink (the host's output bus). Its constructor
// builds and links the inner chain; the processor talks to it only through the
// graph operations and these.
//
// Threading: setGain may be called from any thread while the audio thread
// processes (the gain is read whole by the processing side). attachCapture and
// captureFormat from any thread but the processing threads, while the node lives.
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

    // Hands the encoder's array core a ring for its plane waves of every frame
    // (RawQuorFilter::attachCapture): the node keeps a weak link only, so the
    // ring's owner, not the node, decides how long it lives. Null detaches.
    // Nodes without a core ignore it.
    virtual void attachCapture(const std::shared_ptr<CaptureRing<CaptureEntry>>&) {}
    // What the ring's entries receive, as of the node's last start; all 0 for
    // nodes without a core.
    virtual CaptureFormat captureFormat() { return {}; }
};

} // namespace korvat
