/*
 * Checks that SplitBuffer keeps one float vector holding the whole real plane followed by the
 * whole imaginary plane, with a SplitView whose strides are row-major over its own extents. Slices
 * and rows taken from that view address the same floats as direct indexing into storage, and clear
 * touches only what the view's extents cover. Resizing keeps the leading floats in storage order
 * and zero-fills the rest, and copies and moves leave each buffer's view pointing into its own
 * storage. The last test reads an out port's emitted spectral frame through splitViewOf.
 */
#include <utility>

#include <gtest/gtest.h>

#include "engine/dsp/SplitBuffer.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

// Builds the expected strides from the last axis outward, so extents (3, 4) must give strides (4,
// 1), a 12-float plane and 24 floats of storage.
template <int Rank> void expectDenseOverOwnStorage(const SplitBuffer<Rank>& b)
{
    int64_t planeSize = 1;
    for (int axis = Rank - 1; axis >= 0; --axis)
    {
        EXPECT_EQ(b.view.strides[axis], planeSize) << "axis " << axis;
        planeSize *= b.view.extents[axis];
    }
    ASSERT_EQ(b.storage.size(), static_cast<size_t>(2 * planeSize));
    // An empty plane has no element address to compare, as after resize(0, 2, 2) below.
    if (planeSize == 0)
        return;
    EXPECT_EQ(b.view.re, b.storage.data());
    EXPECT_EQ(b.view.im, b.storage.data() + planeSize);
}

TEST(SplitBuffer, PlanesFollowEachOtherInOneStorage)
{
    SplitBuffer<1> one(5);
    SplitBuffer<2> two(3, 4);
    SplitBuffer<3> three(int64_t{2}, 3, 4);
    expectDenseOverOwnStorage(one);
    expectDenseOverOwnStorage(two);
    expectDenseOverOwnStorage(three);
    // A new buffer starts zero-filled in both planes.
    for (float v : three.storage)
        EXPECT_EQ(v, 0.0f);
}

TEST(SplitBuffer, RowsAndSlicesAddressTheRightElements)
{
    SplitBuffer<3> b(2, 3, 4);
    // Fill element (i, j, k) with i*100 + j*10 + k (real) and its negative (imaginary).
    for (int i = 0; i < 2; ++i)
    {
        const SplitView<2> slice = b.view.slice(i);
        EXPECT_EQ(slice.extents, (std::array<int64_t, 2>{3, 4}));
        EXPECT_EQ(slice.strides, (std::array<int64_t, 2>{4, 1}));
        for (int j = 0; j < 3; ++j)
        {
            const SplitView<1> row = slice.row(j);
            EXPECT_EQ(row.extents[0], 4);
            EXPECT_EQ(row.strides[0], 1);
            for (int k = 0; k < 4; ++k)
            {
                row.re[k] = static_cast<float>(i * 100 + j * 10 + k);
                row.im[k] = -row.re[k];
            }
        }
    }
    const int64_t plane = 2 * 3 * 4;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 4; ++k)
            {
                // Row-major flat index: element (1, 2, 3) is (3 + 2) * 4 + 3 = 23, the last real
                // float, and 23 + 24 = 47 is its imaginary partner.
                const size_t at = static_cast<size_t>((i * 3 + j) * 4 + k);
                EXPECT_EQ(b.storage[at], static_cast<float>(i * 100 + j * 10 + k));
                EXPECT_EQ(b.storage[at + plane], -static_cast<float>(i * 100 + j * 10 + k));
            }
}

TEST(SplitBuffer, ClearCoversOnlyTheViewsRows)
{
    SplitBuffer<2> b(3, 2);
    for (float& v : b.storage)
        v = 1.0f;
    // The copied view shares the buffer's pointers and strides; shrinking extents[0] from 3 to 2
    // limits clear to floats 0-3 of the 6-float real plane and 6-9 in the imaginary plane.
    SplitView<2> firstTwoRows = b.view;
    firstTwoRows.extents[0] = 2;
    firstTwoRows.clear();
    // Real plane: rows 0-1 cleared, row 2 kept; imaginary plane likewise.
    const float expected[] = {0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1};
    for (size_t k = 0; k < b.storage.size(); ++k)
        EXPECT_EQ(b.storage[k], expected[k]) << k;
}

TEST(SplitBuffer, ResizeRecomputesPlanesAndZeroesAddedFloats)
{
    SplitBuffer<2> b(2, 3);
    for (size_t k = 0; k < b.storage.size(); ++k)
        b.storage[k] = static_cast<float>(k + 1);
    const std::vector<float> before = b.storage;

    b.resize(2, 3);
    expectDenseOverOwnStorage(b);
    EXPECT_EQ(b.storage, before) << "same extents keep the contents";

    // Growing 2x3 to 3x4 takes storage from 12 to 24 floats; the old floats stay at their storage
    // offsets rather than moving with their elements, so old imaginary floats 6-11 now sit inside
    // the new real plane.
    b.resize(3, 4);
    expectDenseOverOwnStorage(b);
    for (size_t k = 0; k < b.storage.size(); ++k)
        EXPECT_EQ(b.storage[k], k < before.size() ? before[k] : 0.0f) << k;

    SplitBuffer<3> c(1, 1, 2);
    c.resize(int64_t{2}, 2, 2);
    expectDenseOverOwnStorage(c);
    c.resize(0, 2, 2);
    expectDenseOverOwnStorage(c);
}

TEST(SplitBuffer, CopiesAndMovesKeepTheViewOnTheirOwnStorage)
{
    SplitBuffer<2> original(2, 2);
    original.view.im[3] = 5.0f;
    // The copy owns a separate block, yet its view must point into it and carry the same values.
    SplitBuffer<2> copy(original);
    expectDenseOverOwnStorage(copy);
    EXPECT_NE(copy.view.re, original.view.re);
    EXPECT_EQ(copy.view.im[3], 5.0f);

    const float* block = original.view.re;
    // A move hands over the same block and leaves the source's view pointers null.
    SplitBuffer<2> moved(std::move(original));
    expectDenseOverOwnStorage(moved);
    EXPECT_EQ(moved.view.re, block);
    EXPECT_EQ(original.view.re, nullptr);
    EXPECT_EQ(original.view.im, nullptr);

    copy = std::move(moved);
    expectDenseOverOwnStorage(copy);
    EXPECT_EQ(copy.view.re, block);
    EXPECT_EQ(moved.view.re, nullptr);
}

TEST(SplitView, DescribesAnEmittedFrame)
{
    // An out port's spectral buffer: 3 channels of 1024/2 + 1 bins, real plane then imaginary.
    AudioSource port;
    port.nch = 3;
    port.fftSize = 1024;
    port.n = 192;
    port.start(nullptr);
    AudioSink sink;
    port.links.push_back(&sink);
    sink.links.push_back(&port);
    port.emitFrame(192);
    // 1024 / 2 + 1 = 513 bins per channel, so the imaginary plane begins 3 * 513 = 1539 floats
    // into the port's buffer.
    const SplitView<2> view = splitViewOf(sink.lastFrame);
    EXPECT_EQ(view.re, port.buffer.data());
    EXPECT_EQ(view.im, port.buffer.data() + 3 * 513);
    EXPECT_EQ(view.extents, (std::array<int64_t, 2>{3, 513}));
    EXPECT_EQ(view.row(2).re, port.buffer.data() + 2 * 513);
    port.disconnectAll();
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
