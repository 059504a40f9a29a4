/*
 * Runs preprocessing, the parallel work and postprocessing, only for calls arriving from the input
 * node; without a pool, run executes on the calling thread.
 */
#include "engine/parallel/ParFilter.h"

namespace korvat {

void ParFilter::process(Block, AudioNodeBase* from)
{
    if (from == &in)
        processInput();
}

void ParFilter::processFrame(Frame, unsigned, AudioNodeBase* from)
{
    if (from == &in)
        processInput();
}

void ParFilter::processInput()
{
    preProcess();
    if (pool != nullptr)
        pool->run(*this);
    else
        run();
    postProcess();
}

} // namespace korvat
