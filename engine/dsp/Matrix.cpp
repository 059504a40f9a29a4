/*
 * Implements Matrix's copies and moves so that data is always re-derived from the matrix's own
 * storage rather than copied from the source, which would leave it pointing into another object's
 * buffer.
 */
#include "engine/dsp/Matrix.h"

#include <algorithm>

namespace korvat {

namespace {

float* firstElement(std::vector<float>& storage)
{
    // An empty vector's data() need not be null, so the empty case is set to null explicitly to
    // keep the documented rule.
    return storage.empty() ? nullptr : storage.data();
}

} // namespace

Matrix::Matrix(int64_t rowCount, int64_t colCount)
    : storage(static_cast<size_t>(rowCount * colCount), 0.0f), rows(rowCount), cols(colCount),
      data(firstElement(storage))
{
}

Matrix::Matrix(const Matrix& other)
    : storage(other.storage), rows(other.rows), cols(other.cols), data(firstElement(storage))
{
}

Matrix::Matrix(Matrix&& other) noexcept
{
    takeFrom(other);
}

Matrix& Matrix::operator=(const Matrix& other)
{
    if (this != &other)
    {
        storage = other.storage;
        rows = other.rows;
        cols = other.cols;
        data = firstElement(storage);
    }
    return *this;
}

Matrix& Matrix::operator=(Matrix&& other) noexcept
{
    if (this != &other)
    {
        std::vector<float>().swap(storage);
        takeFrom(other);
    }
    return *this;
}

void Matrix::takeFrom(Matrix& other) noexcept
{
    storage = std::move(other.storage);
    // A moved-from vector is only guaranteed valid, not empty, so clear() makes the source's
    // storage match its 0 x 0 shape and null data.
    other.storage.clear();
    rows = other.rows;
    cols = other.cols;
    data = firstElement(storage);
    other.rows = 0;
    other.cols = 0;
    other.data = nullptr;
}

void Matrix::clear()
{
    std::fill(storage.begin(), storage.end(), 0.0f);
}

} // namespace korvat
