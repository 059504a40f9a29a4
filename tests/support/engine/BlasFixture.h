#pragma once

#include <gtest/gtest.h>

#include "engine/dsp/Blas.h"
#include "engine/platform/OpenBlasLibrary.h"

namespace korvat::test
{

// For the tests of stages that call BLAS: the library must be loaded, and runs on one thread as
// in the chains (the pool supplies the parallelism).
class BlasTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(openBlas().isLoaded()) << "OpenBLAS is needed";
        openblas_set_num_threads(1);
    }
};

} // namespace korvat::test
