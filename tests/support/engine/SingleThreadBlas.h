#pragma once

#include <gtest/gtest.h>

#include "engine/dsp/Blas.h"
#include "engine/platform/OpenBlasLibrary.h"

namespace korvat::test
{

// Tests of code that calls BLAS: OpenBLAS must be loaded (from the machine's settings) and runs on
// one thread, as the engine runs it.
class SingleThreadBlasTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(openBlas().isLoaded()) << "OpenBLAS is needed here";
        openblas_set_num_threads(1);
    }
};

} // namespace korvat::test
