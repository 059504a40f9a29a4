#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

namespace korvat {

class Matrix;

// Non-owning view of a dense row-major array, extents outermost first. There are no strides:
// element (i, j) of rank 2 is data[i * cols + j] and (i, j, k) of rank 3 is
// data[(i * extents[1] + j) * extents[2] + k]. A rank-2 float view has exactly the layout of a
// Block (rows are frames, columns are interleaved channels). The calibration tables use the same
// record with complex<float> elements.
//
// A view is valid only while the storage it points into is neither freed nor resized. Views into
// one storage may be used from several threads at once when the threads touch disjoint elements.
template <int Rank, typename T = float> struct ArrayView
{
    static_assert(Rank >= 1 && Rank <= 4, "ranks 1 to 4 are supported");

    std::array<int64_t, Rank> extents{};
    T* data = nullptr;

    // Number of elements: the product of the extents.
    int64_t count() const
    {
        int64_t product = 1;
        for (int64_t extent : extents)
            product *= extent;
        return product;
    }

    int64_t rows() const requires(Rank == 2) { return extents[0]; }

    int64_t cols() const requires(Rank == 2) { return extents[1]; }

    T& operator()(int64_t i) const requires(Rank == 1) { return data[i]; }

    T& operator()(int64_t i, int64_t j) const requires(Rank == 2)
    {
        return data[i * extents[1] + j];
    }

    T& operator()(int64_t i, int64_t j, int64_t k) const requires(Rank == 3)
    {
        return data[(i * extents[1] + j) * extents[2] + k];
    }

    T& operator()(int64_t i, int64_t j, int64_t k, int64_t l) const requires(Rank == 4)
    {
        return data[((i * extents[1] + j) * extents[2] + k) * extents[3] + l];
    }

    // Multiplies every element in place.
    void scale(float factor) const requires(std::is_same_v<T, float>);

    // this[k] += other.data[k] for k < rows * cols of this view; other must hold at least as many
    // elements. Defined in Matrix.h.
    void add(const Matrix& other) const requires(Rank == 2 && std::is_same_v<T, float>);
};

// Multiplies count floats in place by factor.
void scaleElements(float* data, int64_t count, float factor);

// to[k] += from[k] for k < count.
void addElements(float* to, const float* from, int64_t count);

template <int Rank, typename T>
void ArrayView<Rank, T>::scale(float factor) const requires(std::is_same_v<T, float>)
{
    scaleElements(data, count(), factor);
}

} // namespace korvat
