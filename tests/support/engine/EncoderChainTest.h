#pragma once

#include <gtest/gtest.h>

#include "engine/parallel/ParPool.h"
#include "engine/platform/OpenBlasLibrary.h"

namespace korvat::test
{

// Base of the tests of chains that encode: skipped where OpenBLAS cannot be loaded, with a pool
// of two workers for the chain's parallel stages.
class EncoderChainTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!openBlas().isLoaded())
            GTEST_SKIP() << "machine: OpenBLAS is needed for the encoder";
    }

    ParPool pool{2, 0};
};

} // namespace korvat::test
