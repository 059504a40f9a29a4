/*
 * Builds and drives the stages that every first-generation input shares. The constructor makes the
 * metadata channel set the encoder's temperature. Once a start has crossed the inner chain, the
 * start watch runs setUp. A stop through the in port, or destruction, ends the metadata thread.
 * Blocks from the in port are only counted here, and the linked inner stages do the processing.
 */
#include "plugin/inputs/FirstGenerationInput.h"

#include "engine/encoder/CalibrationData.h"
#include "engine/encoder/Wavenumbers.h"
#include "engine/graph/Graph.h"

namespace korvat
{

namespace
{

// The corner of the low-frequency limit, in Hz: where the wavenumber times the array's radius
// is pi / 4 at 25 degrees Celsius (speed of sound / radius x 0.125).
float cutoffFor(int modelId)
{
    // For a 0.0625 m radius: about 346 m/s / 0.0625 * 0.125 ≈ 692 Hz.
    return speedOfSound(25.0f) / requireMicSpec(modelId, "FirstGenerationInput").radius * 0.125f;
}

} // namespace

FirstGenerationInput::FirstGenerationInput(int order, bool useCore, ParPool* encoderPool,
                                           ParPool* corePool, ParPool* transformPool,
                                           float windowPadding, float smoothing, float coreValue1,
                                           float coreValue2, int modelId, float metadataPeriod,
                                           float metadataScale, bool estimateScale,
                                           bool invertCutoff)
    : order(order), useCore(useCore), extract(modelId, metadataScale, estimateScale),
      metadata(extract, metadataPeriod,
               [this](double celsius) { encoder.setTemperature(celsius); }),
      encoder(order, &coreFilter, modelId, encoderPool),
      coreFilter(order, smoothing, coreValue1, coreValue2, corePool),
      lowFrequencyLimit(cutoffFor(modelId), invertCutoff),
      transformIn(windowPadding, transformPool), transformOut(transformPool)
{
}

FirstGenerationInput::~FirstGenerationInput()
{
    metadata.end();
}

Filter& FirstGenerationInput::coreStage()
{
    if (useCore)
        return coreFilter;
    return lowFrequencyLimit;
}

void FirstGenerationInput::process(Block, AudioNodeBase* from)
{
    if (from == &in)
        metadata.count();
}

void FirstGenerationInput::linkStartWatch()
{
    connect(&in, &startWatch);
}

void FirstGenerationInput::setUp()
{
    startingFromInput();
    metadata.arm(in.fs, in.n);
    // Every start begins at the 25 degree reference, before the metadata thread can report a
    // measured temperature.
    encoder.setTemperature(25.0);
    encoder.updateBandRanges();
    metadata.start();
}

void FirstGenerationInput::stop(AudioNodeBase* from)
{
    if (from == &in)
        metadata.end();
    // The thread ends before the stop is forwarded to the inner stages.
    ContainerFilter::stop(from);
}

void FirstGenerationInput::setGain(float gain)
{
    transformOut.gain.store(gain, std::memory_order_relaxed);
}

} // namespace korvat
