#include "plugin/inputs/HardwareInputArray.h"

namespace korvat
{

namespace
{

// Below this device rate the spectra are widened twice before the inverse
// transform, so the six-point interpolator sees 88200 Hz or more.
constexpr double oversampleBelowHz = 88200.0;

} // namespace

HardwareInputArray::HardwareInputArray(int order, ParPool* pool, float maxFrequency,
                                       float windowPadding, float smoothing, float coreValue1,
                                       float coreValue2, int modelId, float metadataPeriod,
                                       float metadataScale, bool estimateScale, SteadyClock& clock)
    : order(order), extract(modelId, metadataScale, estimateScale),
      metadata(extract, metadataPeriod,
               [this](double celsius) { encoder.setTemperature(celsius); }),
      transformIn(windowPadding, pool), notch8k(8000.0, 0.1f, 4), notch16k(16000.0, 0.1f, 4),
      encoder(order, modelId, maxFrequency, smoothing, coreValue1, coreValue2, pool, nullptr),
      transformOut(pool), tracker(0.1f, clock)
{
}

HardwareInputArray::~HardwareInputArray()
{
    metadata.end();
}

bool HardwareInputArray::fsChanged(AudioNodeBase* from)
{
    if (from != &in)
        in.setFs(out.fs, this);
    in.setN(static_cast<int>(in.fs * deviceBlockSeconds), this);
    passDeviceRate();
    oversample.setFactor(in.fs < oversampleBelowHz ? 2 : 1);
    // The resampler sizes its input block from the two rates only when the host
    // side changes; a new device rate reaches it from the input side, so it is
    // asked again here, and the transforms before it follow the new length.
    resampler.nChanged(&resampler.out);
    return true;
}

void HardwareInputArray::process(Block, AudioNodeBase* from)
{
    if (from == &in)
        metadata.count();
}

void HardwareInputArray::start(AudioNodeBase* from)
{
    ContainerFilter::start(from);
    // The flood reaches the node through both ports; the in port carries the
    // device's rate and block length.
    if (from != &in)
        return;
    startingFromDevice();
    metadata.arm(in.fs, in.n);
    encoder.setTemperature(25.0);
    metadata.start();
}

void HardwareInputArray::stop(AudioNodeBase* from)
{
    if (from == &in)
        metadata.end();
    ContainerFilter::stop(from);
}

} // namespace korvat
