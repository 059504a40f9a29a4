#include "plugin/inputs/HardwareInputRaw.h"

#include "engine/graph/Graph.h"

namespace korvat
{

namespace
{

// The metadata words are decoded at a 24-bit device's step; the raw chain
// estimates no scale and decodes no temperature.
constexpr int arrayModelId = 2;

} // namespace

HardwareInputRaw::HardwareInputRaw(SteadyClock& clock)
    : extract(arrayModelId, static_cast<float>(fullScale24Bit), false), tracker(0.1f, clock),
      inject(&extract)
{
    connect(&in, &extract);
    connect(&in, &tracker);
    connectChain({&inject, &gain, &out});
}

bool HardwareInputRaw::fsChanged(AudioNodeBase* from)
{
    if (from != &in)
        in.setFs(out.fs, this);
    tracker.out.setFs(in.fs, nullptr);
    in.setN(static_cast<int>(in.fs * deviceBlockSeconds), this);
    resampler.replace(DeviceResampler::twoStageFor(in.fs), &tracker, &inject);
    return true;
}

void HardwareInputRaw::start(AudioNodeBase* from)
{
    ContainerFilter::start(from);
    if (in.fs > 0.0)
        tracker.setMargin(in.n * 0.5 / in.fs);
}

bool HardwareInputRaw::isTwoStageResampler() const
{
    return resampler.isTwoStage();
}

void HardwareInputRaw::setTwoStageResampler(bool twoStage)
{
    resampler.replace(twoStage, &tracker, &inject);
}

} // namespace korvat
