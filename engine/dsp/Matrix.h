#pragma once

#include <cstdint>
#include <vector>

#include "engine/dsp/ArrayView.h"

namespace korvat {

// Owning dense row-major float matrix (the rank-2 array buffer): rows x cols floats, zero-filled
// at construction. data always points at the first element of storage, or is null when the
// matrix is empty; copies and moves keep it so, and a moved-from matrix is empty (0 x 0, null).
class Matrix
{
public:
    Matrix() = default;
    Matrix(int64_t rows, int64_t cols);

    Matrix(const Matrix& other);
    Matrix(Matrix&& other) noexcept;
    Matrix& operator=(const Matrix& other);
    // Frees this matrix's storage and takes the source's; the source is left empty.
    Matrix& operator=(Matrix&& other) noexcept;

    ArrayView<2> view() const { return {{rows, cols}, data}; }
    float* row(int64_t r) const { return data + r * cols; }

    // Sets every element to 0.0f.
    void clear();

    std::vector<float> storage;
    int64_t rows = 0;
    int64_t cols = 0;
    float* data = nullptr;

private:
    void takeFrom(Matrix& other) noexcept;
};

template <int Rank, typename T>
void ArrayView<Rank, T>::add(const Matrix& other) const
    requires(Rank == 2 && std::is_same_v<T, float>)
{
    addElements(data, other.data, count());
}

} // namespace korvat
