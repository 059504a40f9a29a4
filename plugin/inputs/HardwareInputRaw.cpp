#include "plugin/inputs/HardwareInputRaw.h"

#include "engine/filters/Resample.h"
#include "engine/graph/Graph.h"

namespace korvat
{

namespace
{

// Below this device rate the six-point interpolator alone would alias audibly:
// the signal is first doubled in rate by the windowed-sinc stage.
constexpr double twoStageBelowHz = 88200.0;

// The device is asked for blocks of this many seconds of its own rate.
constexpr double deviceBlockSeconds = 0.004;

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
    replaceResampler(in.fs < twoStageBelowHz);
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
    return dynamic_cast<const Resample*>(resampler.get()) != nullptr;
}

void HardwareInputRaw::setTwoStageResampler(bool twoStage)
{
    replaceResampler(twoStage);
}

void HardwareInputRaw::replaceResampler(bool twoStage)
{
    std::unique_ptr<Filter> next;
    if (twoStage)
        next = makeResample();
    else
        next = makeResample4();
    // The old resampler unlinks itself as it goes.
    resampler = std::move(next);
    connectChain({&tracker, resampler.get(), &inject});
}

} // namespace korvat
