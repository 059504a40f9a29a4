#pragma once

#include <array>

#include "engine/graph/Filter.h"
#include "engine/metadata/MetadataExtract.h"

namespace korvat {

// Writes the array's status words back into the least significant bits of a
// resampled signal, so that a recording of the raw signals still carries them:
// every sample moves to the nearest point of the grid 2/s (halfway points move
// up) and takes its channel's metadata bit; channels from 80 on get bit 0.
// Runs on the thread that drives its chain.
class MetadataInject : public Filter
{
public:
    explicit MetadataInject(Metadata* source) : source(source) {}

    void process(Block block, AudioNodeBase* from) override;

    Metadata* source;
    std::array<int, metadataChannels> bits{};
};

} // namespace korvat
