#pragma once

#include <concepts>
#include <cstdint>
#include <vector>

#include "engine/dsp/SplitView.h"

namespace korvat {

// Owning split-complex array: one storage of 2 * P floats (P = product of the extents), the whole
// real plane followed by the whole imaginary plane, so that a spectrum is one block of memory.
// view has dense strides and always describes storage (after construction, copy, move and
// resize); a moved-from buffer is empty with a null view.
template <int Rank> class SplitBuffer
{
public:
    SplitBuffer() = default;

    // 2 * P zeros.
    template <std::integral... Extents>
    requires(sizeof...(Extents) == Rank) explicit SplitBuffer(Extents... extents)
    {
        resize(extents...);
    }

    SplitBuffer(const SplitBuffer& other) : storage(other.storage) { describe(other.view.extents); }

    SplitBuffer(SplitBuffer&& other) noexcept { takeFrom(other); }

    SplitBuffer& operator=(const SplitBuffer& other)
    {
        if (this != &other)
        {
            storage = other.storage;
            describe(other.view.extents);
        }
        return *this;
    }

    SplitBuffer& operator=(SplitBuffer&& other) noexcept
    {
        if (this != &other)
        {
            std::vector<float>().swap(storage);
            takeFrom(other);
        }
        return *this;
    }

    // Storage resized to 2 * P floats: existing floats keep their positions in storage and added
    // floats are 0. The planes are not re-laid, so after a change of extents the contents mean
    // something only where the caller writes or clears them. Allocates: not for the audio thread.
    template <std::integral... Extents>
    requires(sizeof...(Extents) == Rank) void resize(Extents... extents)
    {
        const std::array<int64_t, Rank> wanted{static_cast<int64_t>(extents)...};
        int64_t product = 1;
        for (int64_t extent : wanted)
            product *= extent;
        storage.resize(static_cast<size_t>(2 * product), 0.0f);
        describe(wanted);
    }

    std::vector<float> storage;
    SplitView<Rank> view;

private:
    void describe(const std::array<int64_t, Rank>& extents)
    {
        view.extents = extents;
        int64_t stride = 1;
        for (int axis = Rank - 1; axis >= 0; --axis)
        {
            view.strides[axis] = stride;
            stride *= extents[axis];
        }
        const int64_t planeSize = stride;
        view.re = storage.empty() ? nullptr : storage.data();
        view.im = storage.empty() ? nullptr : storage.data() + planeSize;
    }

    void takeFrom(SplitBuffer& other) noexcept
    {
        storage = std::move(other.storage);
        other.storage.clear();
        describe(other.view.extents);
        other.view = {};
    }
};

// A dense rank-3 buffer seen as rank 2: its rows (the first extent) by the product of the other
// two extents, e.g. bins x (channels * capsules) for a stack of matrices, one per bin.
inline SplitView<2> flattenedRows(const SplitBuffer<3>& buffer)
{
    const int64_t rows = buffer.view.extents[0];
    const int64_t columns = buffer.view.extents[1] * buffer.view.extents[2];
    return {buffer.view.re, buffer.view.im, {rows, columns}, {columns, 1}};
}

} // namespace korvat
