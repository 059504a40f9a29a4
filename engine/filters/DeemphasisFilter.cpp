/*
 * Designs the filter's cascade at each start from the in port's rate and installs it before
 * preparing state; a design that throws either exception leaves an empty cascade list.
 */
#include "engine/filters/DeemphasisFilter.h"

#include <stdexcept>

namespace korvat
{

DeemphasisFilter::DeemphasisFilter(float highPass, float deemphasis)
    : highPassHz(highPass), deemphasisHz(deemphasis)
{
}

void DeemphasisFilter::start(AudioNodeBase* from)
{
    std::vector<std::vector<IirSection>> designed;
    try
    {
        const ZeroPoleGain response = designRationalFilter(highPassHz, 0.0f, 0, false, deemphasisHz,
                                                           static_cast<float>(in.fs));
        designed.push_back(toSections(response));
    }
    catch (const std::invalid_argument&)
    {
        // No rate yet, or frequencies that give no stable design: no cascade.
    }
    catch (const std::domain_error&)
    {
    }
    // Reached on both paths, so a failed design installs an empty list rather than skipping the
    // call.
    setSections(designed);
    prepareState(from);
}

} // namespace korvat
