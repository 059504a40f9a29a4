/*
 * Starts the transform without a taper, so frames are only scaled and overlap-added.
 */
#include "engine/filters/OverlapAddOut.h"

namespace korvat
{

OverlapAddOut::OverlapAddOut(ParPool* pool) : OverlapAddOutTukey(pool) {}

void OverlapAddOut::start(AudioNodeBase* from)
{
    startTransform(from, false);
}

} // namespace korvat
