#pragma once

#include "engine/graph/Filter.h"

namespace korvat::test
{

// The stage of type Stage in a node's inner chain (found at the node's start); nullptr when there
// is none.
template <class Stage> Stage* stageOf(ContainerFilter& node)
{
    for (AudioNodeBase* n : node.path)
        if (auto* stage = dynamic_cast<Stage*>(n))
            return stage;
    return nullptr;
}

} // namespace korvat::test
