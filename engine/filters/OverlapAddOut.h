#pragma once

#include "engine/filters/OverlapAddOutTukey.h"

namespace korvat
{

// Short-time transform out without a taper: each frame is transformed back, scaled by gain / N
// and overlap-added, and the frame's advance worth of samples goes out as one block; the
// partner of OverlapAddIn, whose frames hold their block unweighted from column 0 on. With
// nothing between the two the output is the input times gain, undelayed.
//
// Threading: as OverlapAddOutTukey.
class OverlapAddOut : public OverlapAddOutTukey
{
public:
    // pool null: the per-channel inverse transforms run on the calling thread.
    explicit OverlapAddOut(ParPool* pool);

    void start(AudioNodeBase* from) override;
};

} // namespace korvat
