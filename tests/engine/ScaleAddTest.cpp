/*
 * Tests the scaleAdd and scaleAddIntoBoth kernels, which combine two one-dimensional float views
 * element by element as a * y + b * x. Each parameterised case gives a length and two weights. The
 * test fills y and x from a seeded generator with a few guard floats past the end, runs each
 * kernel at offsets 0 and 1, and compares every element with the same expression evaluated here.
 * Two more tests check that a = 1, b = 0 leaves y bit-identical even when x is huge, and that one
 * view may be passed as both operands.
 */
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/ScaleAdd.h"
#include "support/CaseName.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

// One kernel call: the span length, the weight a applied to y and the weight b applied to x.
struct ScaleAddCase
{
    int64_t length;
    float a;
    float b;
};

class ScaleAddTest : public ::testing::TestWithParam<ScaleAddCase>
{
};

// Every element, whichever part of the kernel handles it, is a * y + b * x rounded as two float
// products and one float sum; the floats after the span stay untouched. scaleAddIntoBoth leaves
// the same results in x as well (and nothing else of x changed).
TEST_P(ScaleAddTest, EveryElementIsTheUnfusedFloatExpression)
{
    for (const bool both : {false, true})
    {
        SCOPED_TRACE(both ? "scaleAddIntoBoth" : "scaleAdd");
        const auto [length, a, b] = GetParam();
        // Seeding from the length makes each case reproducible while giving different lengths
        // different data; length 7, for example, seeds 222.
        std::mt19937 rng(static_cast<unsigned>(length) * 31u + 5u);
        std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
        // Five floats past the span let the comparison below catch any write beyond length, since
        // those floats must come back unchanged.
        const int64_t guard = 5;
        std::vector<float> y(static_cast<size_t>(length + guard));
        std::vector<float> x(static_cast<size_t>(length + guard));
        for (size_t i = 0; i < y.size(); ++i)
        {
            y[i] = dist(rng);
            x[i] = dist(rng);
        }
        // Pristine copies of both inputs: each offset restores y and x from them, and the expected
        // values are computed from them, not from buffers the kernel has already changed.
        const std::vector<float> before = y;
        const std::vector<float> xBefore = x;

        // Misaligned starts as well as the buffer's own alignment.
        for (const int64_t offset : {int64_t{0}, int64_t{1}})
        {
            // With 5 guard floats and offsets of at most 1, this never skips; it only keeps a view
            // inside the vector if the guard or the offsets change.
            if (offset + length > static_cast<int64_t>(y.size()))
                continue;
            y = before;
            x = xBefore;
            const ArrayView<1> ySpan{{length}, y.data() + offset};
            const ArrayView<1> xSpan{{length}, x.data() + offset};
            if (both)
                scaleAddIntoBoth(ySpan, a, xSpan, b);
            else
                scaleAdd(ySpan, a, xSpan, b);
            for (int64_t i = 0; i < static_cast<int64_t>(y.size()); ++i)
            {
                const size_t k = static_cast<size_t>(i);
                if (i >= offset && i < offset + length)
                {
                    // Each product is stored in a float before the sum, so the expected value is
                    // rounded at every step, and EXPECT_EQ then demands the kernel's result match
                    // it exactly.
                    const float scaled = a * before[k];
                    const float added = b * xBefore[k];
                    EXPECT_EQ(y[k], scaled + added) << "element " << i;
                    // Plain scaleAdd must leave x as it was inside the span, while the into-both
                    // variant must hold the same value as y there.
                    EXPECT_EQ(x[k], both ? scaled + added : xBefore[k]) << "x at " << i;
                }
                else
                {
                    EXPECT_EQ(y[k], before[k]) << "outside the span at " << i;
                    EXPECT_EQ(x[k], xBefore[k]) << "x outside the span at " << i;
                }
            }
        }
    }
}

// Lengths 0, 1 and values just below, at and above 4, 8, 16 and 32 cover the empty call, short
// tails and longer runs; caseName builds each test's name from the parameters.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ScaleAddTest,
    ::testing::Values(ScaleAddCase{1, 0.5f, 2.0f}, ScaleAddCase{4, -1.5f, 0.25f},
                      ScaleAddCase{7, 0.999f, 1e-3f}, ScaleAddCase{8, 1.0f, -0.7f},
                      ScaleAddCase{9, 0.3f, 0.3f}, ScaleAddCase{17, 2.0f, -3.0f},
                      ScaleAddCase{36, 0.98347f, 0.01653f}, ScaleAddCase{0, 2.0f, 2.0f}),
    [](const auto& info)
    { return test::caseName("length", info.param.length, "a", info.param.a, "b", info.param.b); });

// Zero times a finite x of up to 1.7e31 is zero, and 1 * y + 0 is y, so y must come back
// bit-identical for every length.
TEST(ScaleAdd, UnitScaleAndZeroWeightLeaveYUnchanged)
{
    for (const int64_t length : {1, 4, 7, 8, 9, 17})
    {
        std::vector<float> y(static_cast<size_t>(length));
        std::vector<float> x(static_cast<size_t>(length));
        for (int64_t i = 0; i < length; ++i)
        {
            y[static_cast<size_t>(i)] = 1.0f / static_cast<float>(i + 3);
            x[static_cast<size_t>(i)] = 1e30f * static_cast<float>(i + 1);
        }
        const std::vector<float> before = y;
        scaleAdd(ArrayView<1>{{length}, y.data()}, 1.0f, ArrayView<1>{{length}, x.data()}, 0.0f);
        EXPECT_EQ(y, before) << "length " << length;
    }
}

// y and x share the same storage here; the expected values come from the saved copy, so a kernel
// that read an element after writing it would fail.
TEST(ScaleAdd, TheSameSpanMayBeBothOperands)
{
    std::vector<float> y{1.0f, -2.0f, 3.0f, 0.5f, 8.0f, -1.0f, 2.5f, 4.0f, 7.0f, -6.0f, 0.125f};
    const std::vector<float> before = y;
    const ArrayView<1> view{{static_cast<int64_t>(y.size())}, y.data()};
    scaleAdd(view, 0.75f, view, 0.5f);
    for (size_t i = 0; i < y.size(); ++i)
        EXPECT_EQ(y[i], 0.75f * before[i] + 0.5f * before[i]);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
