#pragma once

#include "engine/filters/Gain.h"
#include "plugin/inputs/PluginProc.h"

namespace korvat {

// The host input at order -1: the capsule signals pass unchanged apart from the
// output gain. Inner chain: in -> Gain -> out. Runs on the host's audio thread.
class PluginRawInputRaw : public PluginProc
{
public:
    PluginRawInputRaw();

    // The change is ramped across the next block.
    void setGain(float target) override { gain.setGain(target); }
    float getGain() override { return gain.getGain(); }

private:
    Gain gain;
};

} // namespace korvat
