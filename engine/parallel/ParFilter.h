#pragma once

#include "engine/graph/Filter.h"
#include "engine/parallel/ParPool.h"

namespace korvat {

// A stage whose work for each block or frame runs as a ParTask on the pool:
// preProcess on the calling thread, run on every pool thread, postProcess on the
// calling thread once all of them are done.
//
// Threading: process, processFrame, preProcess and postProcess run on the thread
// that drives the graph; run runs on that thread and on the pool's workers at
// the same time. A subclass resets its own atomic work counter in preProcess.
class ParFilter : public Filter, public ParTask
{
public:
    // pool null: the task runs inline on the calling thread.
    explicit ParFilter(ParPool* pool = nullptr) : pool(pool) {}

    // Only data that arrives through the in port is processed; the port has
    // already stored it as lastBlock or lastFrame, where preProcess reads it.
    void process(Block block, AudioNodeBase* from) override;
    void processFrame(Frame frame, unsigned advance, AudioNodeBase* from) override;

    // Reads the input from in.lastBlock or in.lastFrame and resets the task's
    // work counter.
    virtual void preProcess() = 0;
    // Writes the output and sends it from the out port.
    virtual void postProcess() = 0;

    ParPool* pool = nullptr;

private:
    void processInput();
};

} // namespace korvat
