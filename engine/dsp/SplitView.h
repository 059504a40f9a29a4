#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "engine/graph/AudioNode.h"

namespace korvat {

// Non-owning view of a split-complex array: the real and imaginary parts live in two separate
// planes with the same layout. Element (r, c) of rank 2 is re[r * strides[0] + c * strides[1]]
// and the same offset in im. A rank-2 view (channels x bins) has exactly the layout of a Frame.
// The last stride is 1 for every view the engine makes; the span kernels assume dense planes.
template <int Rank> struct SplitView
{
    static_assert(Rank >= 1 && Rank <= 3, "ranks 1 to 3 are supported");

    float* re = nullptr;
    float* im = nullptr;
    std::array<int64_t, Rank> extents{};
    std::array<int64_t, Rank> strides{};

    // Sets extents[0] * strides[0] floats of each plane to 0.0f.
    void clear() const requires(Rank == 2)
    {
        std::fill(re, re + extents[0] * strides[0], 0.0f);
        std::fill(im, im + extents[0] * strides[0], 0.0f);
    }

    // Row i as a dense rank-1 view.
    SplitView<1> row(int64_t i) const requires(Rank == 2)
    {
        return {re + i * strides[0], im + i * strides[0], {extents[1]}, {1}};
    }

    // Slice i as a rank-2 view; assumes the slice itself is dense.
    SplitView<2> slice(int64_t i) const requires(Rank == 3)
    {
        return {
            re + i * strides[0], im + i * strides[0], {extents[1], extents[2]}, {extents[2], 1}};
    }

    // Rows first .. end of v as a rank-2 view with v's row stride (the columns dense): the part
    // of a bin-major spectrum above a given bin.
    static SplitView<2> rowsFrom(const SplitView<2>& v, int64_t first) requires(Rank == 2)
    {
        return {v.re + first * v.strides[0],
                v.im + first * v.strides[0],
                {v.extents[0] - first, v.extents[1]},
                {v.strides[0], 1}};
    }
};

// The channels x bins view of a spectral frame.
inline SplitView<2> splitViewOf(const Frame& frame)
{
    return {frame.re, frame.im, {frame.nch, frame.bins}, {frame.channelStride, frame.binStride}};
}

} // namespace korvat
