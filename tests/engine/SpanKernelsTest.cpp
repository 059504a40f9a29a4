/*
 * Checks the element-wise float kernels (multiply, multiply-add, multiply-subtract and split-plane
 * complex multiply) in both their dispatched and portable forms against a double-precision
 * reference. The parameter sets combine each kernel set with each way the output can overlap an
 * input: a span of its own, in place over a real operand, or any mix of input planes for the
 * complex product. Each case runs every length in the table, and expectNear sets the tolerance
 * from the exact value and the size of the products.
 */
#include <cmath>
#include <ostream>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/SpanKernels.h"
#include "support/CaseName.h"
#include "support/engine/RandomSignals.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

// Both the run-time choice and the portable fallback are checked, so the fallback stays right on
// machines that have AVX2.
struct Kernels
{
    const char* name;
    void (*multiply)(const ArrayView<1>&, const ArrayView<1>&, const ArrayView<1>&);
    void (*multiplyAdd)(const ArrayView<1>&, const ArrayView<1>&, const ArrayView<1>&,
                        const ArrayView<1>&);
    void (*multiplySubtract)(const ArrayView<1>&, const ArrayView<1>&, const ArrayView<1>&,
                             const ArrayView<1>&);
    void (*complexMultiply)(const SplitView<1>&, const SplitView<1>&, const SplitView<1>&);
};

// Each parameterised suite is instantiated over both entries, so every case runs once per kernel
// set.
const Kernels kernelSets[] = {
    {"dispatched", multiply, multiplyAdd, multiplySubtract, complexMultiply},
    {"portable", portable::multiply, portable::multiplyAdd, portable::multiplySubtract,
     portable::complexMultiply},
};

void PrintTo(const Kernels& kernels, std::ostream* os)
{
    *os << kernels.name;
}

// Lengths that hit the 16-wide, 4-wide and single-element paths and their joins.
const int64_t lengths[] = {0, 1, 3, 4, 5, 8, 15, 16, 17, 20, 31, 33, 100};

std::vector<float> randomFloats(size_t count, unsigned seed)
{
    return test::randomFloats(count, seed, 2.0f);
}

// One float rounding of an exact value, plus the rounding of an unfused product.
void expectNear(float actual, double exact, double productMagnitude, const char* what, int64_t i)
{
    // 1.2e-7 is just above float epsilon, so each term allows about one rounding step. For
    // example, an exact 3 from a product of magnitude 2 may be off by up to 6e-7.
    const double tolerance = 1.2e-7 * (std::fabs(exact) + productMagnitude);
    EXPECT_NEAR(actual, exact, tolerance) << what << " at " << i;
}

// Wraps only the first n elements, leaving the vector's tail outside the view as a guard.
ArrayView<1> span(std::vector<float>& v, int64_t n)
{
    return {{n}, v.data()};
}

// Which operand the output is: none (its own span) or one of the inputs, element-wise in place.
enum class OutputIs
{
    Own,
    A,
    B,
    C
};

const char* outputName(OutputIs output)
{
    const char* names[] = {"own", "a", "b", "c"};
    // Indexed by the enum's value, so this table must keep the order Own, A, B, C.
    return names[static_cast<int>(output)];
}

class RealKernels : public testing::TestWithParam<std::tuple<Kernels, OutputIs>>
{
};

TEST_P(RealKernels, MatchDoublePrecisionForEveryLengthAndAliasing)
{
    const auto& [kernels, outputIs] = GetParam();
    enum Op
    {
        Multiply,
        MultiplyAdd,
        MultiplySubtract
    };
    for (Op op : {Multiply, MultiplyAdd, MultiplySubtract})
    {
        // Multiply has no c operand, so an output aliasing c does not apply to it.
        if (op == Multiply && outputIs == OutputIs::C)
            continue;
        for (int64_t n : lengths)
        {
            SCOPED_TRACE(testing::Message() << kernels.name << " op " << op << " n " << n);
            // Operands hold a few more elements than n: the kernels must not touch them.
            const size_t size = static_cast<size_t>(n) + 3;
            // Different seeds keep the operands distinct. The own output starts at 42 so that a
            // kernel writing past n would show up in the guard.
            std::vector<float> a = randomFloats(size, 1), b = randomFloats(size, 2),
                               c = randomFloats(size, 3), own(size, 42.0f);
            // Copies taken before the call, because an in-place output overwrites the very operand
            // it aliases.
            const std::vector<float> a0 = a, b0 = b, c0 = c;
            std::vector<float>& out = outputIs == OutputIs::A   ? a
                                      : outputIs == OutputIs::B ? b
                                      : outputIs == OutputIs::C ? c
                                                                : own;
            // The three elements past n, recorded before the call and compared after it.
            const std::vector<float> guard(out.begin() + n, out.end());
            switch (op)
            {
            case Multiply:
                kernels.multiply(span(a, n), span(b, n), span(out, n));
                break;
            case MultiplyAdd:
                kernels.multiplyAdd(span(a, n), span(b, n), span(c, n), span(out, n));
                break;
            case MultiplySubtract:
                kernels.multiplySubtract(span(a, n), span(b, n), span(c, n), span(out, n));
                break;
            }
            for (int64_t i = 0; i < n; ++i)
            {
                // The reference is built from the copies, since a, b or c may already hold
                // results.
                const double product = static_cast<double>(a0[i]) * b0[i];
                const double exact = op == Multiply      ? product
                                     : op == MultiplyAdd ? product + c0[i]
                                                         : product - c0[i];
                // The product's magnitude is passed as well, because an unfused product is rounded
                // once before c is added or subtracted.
                expectNear(out[i], exact, std::fabs(product), "out", i);
            }
            EXPECT_EQ(std::vector<float>(out.begin() + n, out.end()), guard)
                << "elements past n are untouched";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, RealKernels,
                         testing::Combine(testing::ValuesIn(kernelSets),
                                          testing::Values(OutputIs::Own, OutputIs::A, OutputIs::B,
                                                          OutputIs::C)),
                         [](const auto& info)
                         {
                             // The test name joins the kernel set's name with the operand the
                             // output aliases.
                             return test::caseName(std::get<0>(info.param).name, "outputIs",
                                                   outputName(std::get<1>(info.param)));
                         });

// Four planes of inputs: a.re, a.im, b.re, b.im, and two own output planes.
struct ComplexLayout
{
    const char* name;
    int outRe; // index of the plane the output's real part goes to (0-3 inputs, 4 own)
    int outIm;
};

void PrintTo(const ComplexLayout& layout, std::ostream* os)
{
    *os << layout.name;
}

const ComplexLayout complexLayouts[] = {
    {"own planes", 4, 5},
    {"in place over a", 0, 1},
    {"in place over b", 2, 3},
    {"over a, swapped", 1, 0},
    {"re over b.im, im over a.re", 3, 0},
};

class ComplexKernel : public testing::TestWithParam<std::tuple<Kernels, ComplexLayout>>
{
};

TEST_P(ComplexKernel, MatchesDoublePrecisionWhateverPlaneTheOutputShares)
{
    const auto& [kernels, layout] = GetParam();
    for (int64_t n : lengths)
    {
        SCOPED_TRACE(testing::Message() << kernels.name << " " << layout.name << " n " << n);
        std::vector<std::vector<float>> planes;
        // Planes 0 to 3 are the inputs and planes 4 and 5 the own outputs. Each plane gets its own
        // seed, from 10 to 15.
        for (unsigned p = 0; p < 6; ++p)
            planes.push_back(randomFloats(static_cast<size_t>(n), 10 + p));
        const auto original = planes;
        const SplitView<1> a{planes[0].data(), planes[1].data(), {n}, {1}};
        const SplitView<1> b{planes[2].data(), planes[3].data(), {n}, {1}};
        // The layout may point the output at input planes, even crossed. The case "over a,
        // swapped" passes only if each element's inputs are read before either output plane is
        // written.
        const SplitView<1> out{planes[layout.outRe].data(), planes[layout.outIm].data(), {n}, {1}};
        kernels.complexMultiply(a, b, out);
        for (int64_t i = 0; i < n; ++i)
        {
            const double ar = original[0][i], ai = original[1][i];
            const double br = original[2][i], bi = original[3][i];
            // The sum of the four partial products' magnitudes bounds the rounding of both the
            // real and the imaginary part.
            const double magnitude =
                std::fabs(ar * br) + std::fabs(ai * bi) + std::fabs(ar * bi) + std::fabs(ai * br);
            expectNear(out.re[i], ar * br - ai * bi, magnitude, "re", i);
            expectNear(out.im[i], ar * bi + ai * br, magnitude, "im", i);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllPaths, ComplexKernel,
    testing::Combine(testing::ValuesIn(kernelSets), testing::ValuesIn(complexLayouts)),
    [](const auto& info)
    { return test::caseName(std::get<0>(info.param).name, std::get<1>(info.param).name); });

TEST(ComplexMultiply, TextbookProductAndSquareInPlace)
{
    for (const Kernels& kernels : kernelSets)
    {
        // (1 + 2i)(3 + 4i) = 3 + 10i + 8i^2 = -5 + 10i. Small integers are exact in float, so
        // equality is checked rather than nearness.
        float are[] = {1.0f}, aim[] = {2.0f}, bre[] = {3.0f}, bim[] = {4.0f}, ore[1], oim[1];
        kernels.complexMultiply({are, aim, {1}, {1}}, {bre, bim, {1}, {1}}, {ore, oim, {1}, {1}});
        EXPECT_EQ(ore[0], -5.0f) << kernels.name;
        EXPECT_EQ(oim[0], 10.0f) << kernels.name;
        // (1 + 2i)^2 = -3 + 4i with a, b and out all the same span.
        const SplitView<1> z{are, aim, {1}, {1}};
        kernels.complexMultiply(z, z, z);
        EXPECT_EQ(are[0], -3.0f) << kernels.name;
        EXPECT_EQ(aim[0], 4.0f) << kernels.name;
    }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
