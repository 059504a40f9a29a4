#include "plugin/inputs/HardwareInputQuorPre2.h"

#include "engine/graph/Graph.h"
#include "engine/platform/Settings.h"

namespace korvat
{

namespace
{

// Below this device rate the spectra are widened twice before the inverse
// transform, so the six-point interpolator sees 88200 Hz or more.
constexpr double oversampleBelowHz = 88200.0;
// The device is asked for blocks of this many seconds of its own rate.
constexpr double deviceBlockSeconds = 0.004;

} // namespace

HardwareInputQuorPre2::HardwareInputQuorPre2(int order, ParPool* pool, float maxFrequency,
                                             float /*blockPeriod*/, float windowPadding,
                                             float smoothing, float coreValue1, float coreValue2,
                                             int modelId, float metadataPeriod, float metadataScale,
                                             bool estimateScale, SteadyClock& clock)
    : order(order), extract(modelId, metadataScale, estimateScale),
      metadata(extract, metadataPeriod,
               [this](double celsius) { encoder.setTemperature(celsius); }),
      transformIn(windowPadding, pool), notch8k(8000.0, 0.1f, 4), notch16k(16000.0, 0.1f, 4),
      encoder(order, modelId, maxFrequency, smoothing, coreValue1, coreValue2, pool, nullptr),
      transformOut(pool), tracker(0.1f, clock), deemphasis(5.0f, 1000.0f),
      threadFilter(0.1f, pool, false)
{
    connect(&in, &extract);
    connectChain({&in, &threadFilter, &transformIn, &notch8k, &notch16k, &encoder, &oversample,
                  &transformOut, &tracker, &resampler, &deemphasis, &out});
    // An unusable setting (not a number, negative, not finite, too large) gives
    // the default, since the margin sizes the tracker's ring.
    tracker.setMargin(readBufferSetting());
}

HardwareInputQuorPre2::~HardwareInputQuorPre2()
{
    metadata.end();
}

bool HardwareInputQuorPre2::fsChanged(AudioNodeBase* from)
{
    if (from != &in)
        in.setFs(out.fs, this);
    in.setN(static_cast<int>(in.fs * deviceBlockSeconds), this);
    // The in port tells its peers in link order, this node first: the rate is
    // sent down the chain here, so that the stages below carry it before the
    // factor and the resampler's block length are derived from it.
    threadFilter.in.setFs(in.fs, &in);
    oversample.setFactor(in.fs < oversampleBelowHz ? 2 : 1);
    // The resampler sizes its input block from the two rates only when the host
    // side changes; a new device rate reaches it from the input side, so it is
    // asked again here, and the transforms before it follow the new length.
    resampler.nChanged(&resampler.out);
    return true;
}

void HardwareInputQuorPre2::process(Block, AudioNodeBase* from)
{
    if (from == &in)
        metadata.count();
}

void HardwareInputQuorPre2::start(AudioNodeBase* from)
{
    threadFilter.startThread();
    ContainerFilter::start(from);
    if (from != &in)
        return;
    metadata.arm(in.fs, in.n);
    encoder.setTemperature(25.0);
    metadata.start();
}

void HardwareInputQuorPre2::stop(AudioNodeBase* from)
{
    if (from == &in)
        metadata.end();
    // A stop from the host's side reaches the stages after the thread first:
    // the thread ends before they stop, so none of them is stopped mid-block.
    threadFilter.stopThread();
    ContainerFilter::stop(from);
}

} // namespace korvat
