#include "plugin/inputs/PluginRawInputQuor2.h"

#include "engine/graph/Graph.h"

namespace korvat
{

PluginRawInputQuor2::PluginRawInputQuor2(int order, ParPool* pool, float maxFrequency,
                                         float blockPeriod, float windowPadding, float smoothing,
                                         float coreValue1, float coreValue2, int modelId,
                                         float metadataPeriod, float metadataScale,
                                         bool estimateScale)
    : order(order), extract(modelId, metadataScale, estimateScale),
      metadata(extract, metadataPeriod,
               [this](double celsius) { encoder.setTemperature(celsius); }),
      periodReblock(blockPeriod, true, false), transformIn(windowPadding, pool),
      notch8k(8000.0, 0.1f, 4), notch16k(16000.0, 0.1f, 4),
      encoder(order, modelId, maxFrequency, smoothing, coreValue1, coreValue2, pool, &deemphasis),
      transformOut(nullptr), output(true), deemphasis(5.0f, 1000.0f),
      // Always buffered: the host's block lives in the processor's source
      // buffer, which the next callback refills while the thread may lag.
      threadFilter(0.0f, pool, true)
{
    connect(&in, &extract);
    connectChain({&in, &threadFilter, &periodReblock, &transformIn, &notch8k, &notch16k, &encoder,
                  &transformOut, &deemphasis, &requests, &output, &out});
    // Started last: if anything above throws, no thread is left running.
    metadata.start();
}

PluginRawInputQuor2::~PluginRawInputQuor2()
{
    metadata.end();
    threadFilter.stopThread();
}

void PluginRawInputQuor2::process(Block, AudioNodeBase* from)
{
    if (from == &in)
        metadata.count();
}

void PluginRawInputQuor2::stop(AudioNodeBase* from)
{
    threadFilter.stopThread();
    ContainerFilter::stop(from);
}

Latency PluginRawInputQuor2::latency()
{
    Latency total = ContainerFilter::latency();
    if (total.valid && threadFilter.threadRunning() && in.n > 0 && in.fs > 0.0)
        total.seconds += in.n / in.fs;
    return total;
}

void PluginRawInputQuor2::start(AudioNodeBase* from)
{
    ContainerFilter::start(from);
    // The flood reaches the node through both ports; the in port carries the
    // host's rate and block length.
    if (from != &in)
        return;

    metadata.arm(in.fs, in.n);
    const int blocksPerPeriod = periodReblock.blocksPerPeriod();
    if (blocksPerPeriod < 2 && threadFilter.threadRunning())
        threadFilter.stopThread();
    else if (blocksPerPeriod >= 2 && !threadFilter.threadRunning())
        threadFilter.startThread();
    encoder.setTemperature(25.0);
}

} // namespace korvat
