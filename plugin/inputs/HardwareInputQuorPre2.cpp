#include "plugin/inputs/HardwareInputQuorPre2.h"

#include <iostream>
#include <mutex>
#include <set>
#include <string>

#include "engine/graph/Graph.h"
#include "engine/platform/Settings.h"

namespace korvat
{

namespace
{

// Told once per process for each text, however often chains are built (control threads).
void tellOnce(const std::string& message)
{
    static std::mutex mutex;
    static std::set<std::string> told;
    const std::lock_guard<std::mutex> lock(mutex);
    if (told.insert(message).second)
        std::cerr << message << "\n";
}

} // namespace

HardwareInputQuorPre2::HardwareInputQuorPre2(int order, ParPool* pool, float maxFrequency,
                                             float /*blockPeriod*/, float windowPadding,
                                             float smoothing, float coreValue1, float coreValue2,
                                             int modelId, float metadataPeriod, float metadataScale,
                                             bool estimateScale, SteadyClock& clock)
    : HardwareInputArray(order, pool, maxFrequency, windowPadding, smoothing, coreValue1,
                         coreValue2, modelId, metadataPeriod, metadataScale, estimateScale, clock),
      deemphasis(5.0f, 1000.0f), threadFilter(0.1f, pool, false)
{
    connect(&in, &extract);
    connectChain({&in, &threadFilter, &transformIn, &notch8k, &notch16k, &encoder, &oversample,
                  &transformOut, &tracker, &resampler, &deemphasis, &out});
    // An unusable setting (not a number, negative, not finite, too large, not
    // text) gives the default, since the margin sizes the tracker's ring.
    std::string refusal;
    tracker.setMargin(readBufferSetting(refusal));
    if (!refusal.empty())
        tellOnce("Settings: " + refusal);
}

void HardwareInputQuorPre2::passDeviceRate()
{
    threadFilter.in.setFs(in.fs, &in);
}

void HardwareInputQuorPre2::start(AudioNodeBase* from)
{
    threadFilter.startThread();
    HardwareInputArray::start(from);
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
