#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <vector>

#include "engine/dsp/ArrayView.h"

namespace korvat {

// Owning dense row-major float array of rank 1, 3 or 4 (rank 2 is Matrix). view always describes
// storage: after construction, copy, move and resize. A moved-from buffer is empty with all
// extents 0 and a null view.
template <int Rank> class ArrayBuffer
{
    static_assert(Rank != 2, "the rank-2 buffer is Matrix");

public:
    ArrayBuffer() = default;

    // Zero-filled storage of the product of the extents.
    template <std::integral... Extents>
    requires(sizeof...(Extents) == Rank) explicit ArrayBuffer(Extents... extents)
    {
        resize(extents...);
    }

    // Copies the extents and the elements of source.
    explicit ArrayBuffer(const ArrayView<Rank>& source)
        : storage(source.data, source.data + source.count())
    {
        view.extents = source.extents;
        view.data = firstElement();
    }

    ArrayBuffer(const ArrayBuffer& other) : storage(other.storage)
    {
        view.extents = other.view.extents;
        view.data = firstElement();
    }

    ArrayBuffer(ArrayBuffer&& other) noexcept { takeFrom(other); }

    ArrayBuffer& operator=(const ArrayBuffer& other)
    {
        if (this != &other)
        {
            storage = other.storage;
            view.extents = other.view.extents;
            view.data = firstElement();
        }
        return *this;
    }

    ArrayBuffer& operator=(ArrayBuffer&& other) noexcept
    {
        if (this != &other)
        {
            std::vector<float>().swap(storage);
            takeFrom(other);
        }
        return *this;
    }

    // Storage resized to the product of the new extents; elements keep their positions in
    // storage and added elements are 0. Allocates: not for the audio thread.
    template <std::integral... Extents>
    requires(sizeof...(Extents) == Rank) void resize(Extents... extents)
    {
        view.extents = {static_cast<int64_t>(extents)...};
        storage.resize(static_cast<size_t>(view.count()), 0.0f);
        view.data = firstElement();
    }

    // Sets every element to 0.0f.
    void clear() { std::fill(storage.begin(), storage.end(), 0.0f); }

    // Element-wise sum into this buffer; other has the same extents.
    void add(const ArrayBuffer& other) { addElements(view.data, other.view.data, view.count()); }

    std::vector<float> storage;
    ArrayView<Rank> view;

private:
    float* firstElement() { return storage.empty() ? nullptr : storage.data(); }

    void takeFrom(ArrayBuffer& other) noexcept
    {
        storage = std::move(other.storage);
        other.storage.clear();
        view.extents = other.view.extents;
        view.data = firstElement();
        other.view = {};
    }
};

} // namespace korvat
