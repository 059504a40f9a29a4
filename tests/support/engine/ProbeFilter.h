#pragma once

#include <string>
#include <vector>

#include "engine/graph/Filter.h"

namespace korvat::test {

// A pass-through filter that records what reaches it and can refuse one value
// of n, and report a fixed latency.
class ProbeFilter : public Filter
{
public:
    bool nChanged(AudioNodeBase* from) override
    {
        calls.push_back(from == &in ? "nChanged(in)" : "nChanged(out)");
        const int value = from == &in ? in.n : out.n;
        if (value == refusedN)
            return false;
        return Filter::nChanged(from);
    }

    void start(AudioNodeBase* from) override
    {
        ++starts;
        Filter::start(from);
    }

    void stop(AudioNodeBase* from) override
    {
        ++stops;
        Filter::stop(from);
    }

    Latency latency() override { return ownLatency; }

    int refusedN = -1;
    int starts = 0;
    int stops = 0;
    Latency ownLatency{0.0, true};
    std::vector<std::string> calls;
};

} // namespace korvat::test
