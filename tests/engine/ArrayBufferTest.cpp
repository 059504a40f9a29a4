/*
 * Checks that an ArrayBuffer keeps its owned float vector and its view of that vector in step. The
 * tests cover row-major layout, zero fill, copying from an outside view, add, scale and clear,
 * resizing, and copy and move. After building or reshaping a buffer, the tests call
 * expectDescribesOwnStorage to confirm the view still covers exactly the vector the buffer owns.
 */
#include <utility>

#include <gtest/gtest.h>

#include "engine/dsp/ArrayBuffer.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

// This is the invariant the other tests lean on. The view's element count equals the vector's
// length, and its data pointer is the vector's buffer, or null when the vector is empty, as after
// a move or with a zero extent.
template <int Rank> void expectDescribesOwnStorage(const ArrayBuffer<Rank>& b)
{
    ASSERT_EQ(b.storage.size(), static_cast<size_t>(b.view.count()));
    EXPECT_EQ(b.view.data, b.storage.empty() ? nullptr : b.storage.data());
}

TEST(ArrayBuffer, ElementsAreRowMajorOverAllRanks)
{
    // Walking the indices in nested order must visit storage in sequence.
    ArrayBuffer<3> three(2, 3, 4);
    // The extent of 1 checks that a singleton dimension leaves the order intact. Index (i, 0, k,
    // l) must land at i*6 + k*2 + l.
    ArrayBuffer<4> four(int64_t{2}, 1, 3, 2);
    expectDescribesOwnStorage(three);
    expectDescribesOwnStorage(four);
    float next = 0.0f;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 4; ++k)
                three.view(i, j, k) = next++;
    for (size_t k = 0; k < three.storage.size(); ++k)
        EXPECT_EQ(three.storage[k], static_cast<float>(k));
    next = 0.0f;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 1; ++j)
            for (int k = 0; k < 3; ++k)
                for (int l = 0; l < 2; ++l)
                    four.view(i, j, k, l) = next++;
    for (size_t k = 0; k < four.storage.size(); ++k)
        EXPECT_EQ(four.storage[k], static_cast<float>(k));
}

// Zero extents in any position must give a count of 0, an empty vector and therefore a null view
// pointer.
TEST(ArrayBuffer, ZeroFilledForAnyExtents)
{
    const struct
    {
        int64_t e0, e1, e2;
    } cases[] = {{0, 0, 0}, {0, 3, 4}, {1, 1, 1}, {3, 0, 2}, {5, 4, 3}};
    for (const auto& c : cases)
    {
        ArrayBuffer<3> b(c.e0, c.e1, c.e2);
        expectDescribesOwnStorage(b);
        EXPECT_EQ(b.view.count(), c.e0 * c.e1 * c.e2);
        for (float v : b.storage)
            EXPECT_EQ(v, 0.0f);
        // Clear runs on every case, including the empty ones, where it has no elements to touch.
        b.clear();
    }
}

TEST(ArrayBuffer, CopyFromViewIsIndependent)
{
    float source[2 * 2 * 3] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The buffer takes its own copy of the 12 values, so the later write to source[0] must not
    // show through the view.
    ArrayBuffer<3> b(ArrayView<3>{{2, 2, 3}, source});
    expectDescribesOwnStorage(b);
    EXPECT_EQ(b.view.extents, (std::array<int64_t, 3>{2, 2, 3}));
    source[0] = -1.0f;
    EXPECT_EQ(b.view(0, 0, 0), 1.0f);
    EXPECT_EQ(b.view(1, 1, 2), 12.0f);
}

TEST(ArrayBuffer, AddScaleAndClear)
{
    ArrayBuffer<3> a(2, 2, 2);
    ArrayBuffer<3> b(2, 2, 2);
    for (int k = 0; k < 8; ++k)
    {
        a.storage[k] = static_cast<float>(k);
        b.storage[k] = 0.5f;
    }
    // For element 3, (3 + 0.5) * 2 = 7. The checks below also show that neither add nor a's clear
    // touches b.
    a.add(b);
    a.view.scale(2.0f);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(a.storage[k], 2.0f * (static_cast<float>(k) + 0.5f));
    a.clear();
    for (float v : a.storage)
        EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(b.storage[7], 0.5f);
}

TEST(ArrayBuffer, ResizeKeepsPositionsAndZeroesTheRest)
{
    ArrayBuffer<1> window(4);
    for (int k = 0; k < 4; ++k)
        window.view(k) = static_cast<float>(k + 1);
    // Growing from 4 to 6 keeps each element at its index and zero-fills indices 4 and 5.
    // Shrinking to 2 then keeps the first two.
    window.resize(6);
    expectDescribesOwnStorage(window);
    EXPECT_EQ(window.view.extents[0], 6);
    const float expected[] = {1, 2, 3, 4, 0, 0};
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(window.view(k), expected[k]);
    window.resize(2);
    expectDescribesOwnStorage(window);
    EXPECT_EQ(window.view(1), 2.0f);
}

TEST(ArrayBuffer, CopiesAndMovesKeepTheViewOnTheirOwnStorage)
{
    ArrayBuffer<3> original(1, 2, 3);
    original.view(0, 1, 2) = 9.0f;

    ArrayBuffer<3> copy(original);
    expectDescribesOwnStorage(copy);
    EXPECT_NE(copy.view.data, original.view.data);
    EXPECT_EQ(copy.view(0, 1, 2), 9.0f);

    // The pointer is saved to show that the move hands over the same heap block rather than
    // copying it, and leaves the source empty with a null view.
    const float* block = original.view.data;
    ArrayBuffer<3> moved(std::move(original));
    expectDescribesOwnStorage(moved);
    EXPECT_EQ(moved.view.data, block);
    EXPECT_EQ(original.view.data, nullptr);
    EXPECT_EQ(original.view.count(), 0);
    expectDescribesOwnStorage(original);

    ArrayBuffer<3> assigned(4, 4, 4);
    assigned = std::move(moved);
    expectDescribesOwnStorage(assigned);
    EXPECT_EQ(assigned.view.data, block);
    EXPECT_EQ(moved.view.data, nullptr);

    // Copy assignment must give assigned storage of its own, distinct from copy's.
    assigned = copy;
    expectDescribesOwnStorage(assigned);
    EXPECT_NE(assigned.view.data, copy.view.data);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
