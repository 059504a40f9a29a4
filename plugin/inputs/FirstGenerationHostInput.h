#pragma once

#include "engine/filters/Reblock.h"
#include "plugin/inputs/FirstGenerationInput.h"

namespace korvat
{

class ParPool;

// What the two first-generation host inputs share: the PeriodReblock that groups the host's
// blocks into processing periods of about blockPeriod, and the pull-only Reblock (behind a
// BlockRequests) in which the processed samples wait until the host's tick takes one block of
// its length, as in the live host chain. With host blocks shorter than the period the chain
// produces nothing in some callbacks and two or more blocks' worth in others, and the host
// receives one block per callback either way; the first period is answered with silence, which
// delays the output by one host block more than the stages report (see latency).
//
// Threading: the whole chain runs on the thread that pushes the host's blocks; see
// FirstGenerationInput.
class FirstGenerationHostInput : public FirstGenerationInput
{
public:
    // The stages' latencies, plus one host block when a period spans two or more host blocks.
    Latency latency() override;

protected:
    // The arguments of FirstGenerationInput, with the processing period.
    FirstGenerationHostInput(int order, bool useCore, ParPool* encoderPool, ParPool* corePool,
                             ParPool* transformPool, float blockPeriod, float windowPadding,
                             float smoothing, float coreValue1, float coreValue2, int modelId,
                             float metadataPeriod, float metadataScale, bool estimateScale,
                             bool invertCutoff);

    PeriodReblock periodReblock;
    BlockRequests requests;
    Reblock output;
};

} // namespace korvat
