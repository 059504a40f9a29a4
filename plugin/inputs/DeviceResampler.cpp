#include "plugin/inputs/DeviceResampler.h"

#include "engine/filters/Resample.h"
#include "engine/graph/Graph.h"

namespace korvat
{

namespace
{

// Below this device rate the six-point interpolator alone would alias audibly: the signal is
// first doubled in rate by the windowed-sinc stage.
constexpr double twoStageBelowHz = 88200.0;

} // namespace

bool DeviceResampler::twoStageFor(double deviceRate)
{
    return deviceRate < twoStageBelowHz;
}

void DeviceResampler::replace(bool twoStage, AudioNodeBase* before, AudioNodeBase* after)
{
    std::unique_ptr<Filter> next;
    if (twoStage)
        next = makeResample();
    else
        next = makeResample4();
    resampler = std::move(next);
    connectChain({before, resampler.get(), after});
}

bool DeviceResampler::isTwoStage() const
{
    return dynamic_cast<const Resample*>(resampler.get()) != nullptr;
}

} // namespace korvat
