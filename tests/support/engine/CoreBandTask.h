#pragma once

#include <atomic>

#include "engine/dsp/SplitView.h"
#include "engine/encoder/Quor.h"
#include "engine/parallel/ParPool.h"

namespace korvat::test {

// One frame of the array core on the pool: the core's work items (pairs of bands) handed out
// through an atomic counter, highest band first, as the encoder filters do.
class CoreBandTask : public ParTask
{
public:
    CoreBandTask(Quor& core, const SplitView<2>& x, const SplitView<2>& y) : core(core), x(x), y(y)
    {
    }

    void run() override
    {
        for (int item = next.fetch_add(1); item < core.bandItems(); item = next.fetch_add(1))
            core.processBands(x, y, core.bandItem(item), nullptr);
    }

    Quor& core;
    SplitView<2> x;
    SplitView<2> y;
    std::atomic<int> next{0};
};

} // namespace korvat::test
