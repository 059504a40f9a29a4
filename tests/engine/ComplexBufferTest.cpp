/*
 * Checks ComplexBuffer's contract: construction zero-fills and points data at its own storage
 * (null when empty), scaled returns a new buffer multiplied by a complex factor while scale works
 * in place, a move hands over the block and leaves the source with null data and zero count, and a
 * copy gets a block of its own.
 */
#include <complex>
#include <utility>

#include <gtest/gtest.h>

#include "engine/dsp/ComplexBuffer.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

TEST(ComplexBuffer, ZeroFilledAndPointingAtItsStorage)
{
    for (int64_t count : {0, 1, 97})
    {
        ComplexBuffer b(count);
        EXPECT_EQ(b.count, count);
        ASSERT_EQ(b.storage.size(), static_cast<size_t>(count));
        // An empty buffer reports a null data pointer, not whatever storage.data() gives for a
        // zero-size vector.
        EXPECT_EQ(b.data, count == 0 ? nullptr : b.storage.data());
        for (auto v : b.storage)
            EXPECT_EQ(v, std::complex<float>(0.0f, 0.0f));
    }
}

TEST(ComplexBuffer, ScaledMultipliesInComplexArithmetic)
{
    ComplexBuffer b(3);
    b.data[0] = {1.0f, 2.0f};
    b.data[1] = {-3.0f, 0.5f};
    b.data[2] = {0.0f, -4.0f};
    // Multiplying by i turns (x, y) into (-y, x); by 2 - i into (2x + y, 2y - x).
    const struct
    {
        std::complex<float> factor;
        std::complex<float> (*expected)(std::complex<float>);
    } cases[] = {
        {{0.0f, 1.0f},
         [](std::complex<float> z) { return std::complex<float>(-z.imag(), z.real()); }},
        {{2.0f, -1.0f},
         [](std::complex<float> z)
         { return std::complex<float>(2 * z.real() + z.imag(), 2 * z.imag() - z.real()); }},
    };
    for (const auto& c : cases)
    {
        const ComplexBuffer result = b.scaled(c.factor);
        ASSERT_EQ(result.count, 3);
        // The scaled result owns a separate block, so writing to it cannot change the source.
        EXPECT_NE(result.data, b.data);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(result.data[k], c.expected(b.data[k])) << k;
    }
    EXPECT_EQ(b.data[0], std::complex<float>(1.0f, 2.0f)) << "scaled leaves the source alone";

    // Scaling in place by a real -2: (-3, 0.5) becomes (6, -1) and (0, -4) becomes (0, 8).
    b.scale(-2.0f);
    EXPECT_EQ(b.data[1], std::complex<float>(6.0f, -1.0f));
    EXPECT_EQ(b.data[2], std::complex<float>(0.0f, 8.0f));
}

TEST(ComplexBuffer, MovedFromBufferIsEmpty)
{
    ComplexBuffer source(4);
    const auto* block = source.data;
    ComplexBuffer target(std::move(source));
    EXPECT_EQ(target.data, block);
    EXPECT_EQ(target.count, 4);
    EXPECT_EQ(source.data, nullptr);
    EXPECT_EQ(source.count, 0);

    // A copy must point into its own storage; pointing at the source's block would tie the two
    // buffers' lifetimes together.
    ComplexBuffer copy(target);
    EXPECT_NE(copy.data, target.data);
    EXPECT_EQ(copy.data, copy.storage.data());
    // Move assignment takes over the block pointer itself, as the move constructor does.
    copy = std::move(target);
    EXPECT_EQ(copy.data, block);
    EXPECT_EQ(target.data, nullptr);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
