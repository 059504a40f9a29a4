#pragma once

#include <gtest/gtest.h>

#include "engine/platform/OpenBlasLibrary.h"

namespace korvat::test
{

// A fixture for tests that build a chain, which takes OpenBLAS: on a machine without it they are
// skipped as something the machine lacks.
template <typename Base = ::testing::Test> class NeedsOpenBlas : public Base
{
protected:
    void SetUp() override
    {
        if (!openBlas().isLoaded())
            GTEST_SKIP() << "machine: OpenBLAS is needed to build a chain";
    }
};

} // namespace korvat::test
