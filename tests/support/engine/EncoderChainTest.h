#pragma once

#include <gtest/gtest.h>

#include "engine/parallel/ParPool.h"
#include "support/engine/NeedsOpenBlas.h"

namespace korvat::test
{

// Base of the tests of chains that encode: skipped where OpenBLAS cannot be loaded, with a pool
// of two workers for the chain's parallel stages.
class EncoderChainTest : public NeedsOpenBlas<>
{
protected:
    ParPool pool{2, 0};
};

} // namespace korvat::test
