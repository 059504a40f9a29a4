#pragma once

#include "engine/graph/Filter.h"

namespace korvat {

class BufferTracker;
class Quor;

// Base of every input node: the one container between the processor's source
// (the host's input bus) and its sink (the host's output bus). Its constructor
// builds and links the inner chain; the processor talks to it only through the
// graph operations and these four.
//
// Threading: setGain may be called from any thread while the audio thread
// processes (the gain is read whole by the processing side).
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
};

} // namespace korvat
