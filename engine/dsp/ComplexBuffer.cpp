/*
 * Keeps data pointing into storage through every way a ComplexBuffer is made or assigned. Each
 * constructor and assignment ends in repoint, and moves go through takeFrom, which also zeroes the
 * source's count and pointer.
 */
#include "engine/dsp/ComplexBuffer.h"

namespace korvat {

ComplexBuffer::ComplexBuffer(int64_t elementCount)
    : storage(static_cast<size_t>(elementCount)), count(elementCount)
{
    repoint();
}

ComplexBuffer::ComplexBuffer(const ComplexBuffer& other)
    : storage(other.storage), count(other.count)
{
    repoint();
}

ComplexBuffer::ComplexBuffer(ComplexBuffer&& other) noexcept
{
    takeFrom(other);
}

ComplexBuffer& ComplexBuffer::operator=(const ComplexBuffer& other)
{
    if (this != &other)
    {
        storage = other.storage;
        count = other.count;
        repoint();
    }
    return *this;
}

ComplexBuffer& ComplexBuffer::operator=(ComplexBuffer&& other) noexcept
{
    if (this != &other)
    {
        // Swapping with an empty vector frees this buffer's old storage before the other's is
        // taken.
        std::vector<std::complex<float>>().swap(storage);
        takeFrom(other);
    }
    return *this;
}

ComplexBuffer ComplexBuffer::scaled(std::complex<float> factor) const
{
    // The result starts zero-filled with the same count and each product is written into it, so
    // the source is left unchanged.
    ComplexBuffer result(count);
    for (int64_t i = 0; i < count; ++i)
        result.data[i] = data[i] * factor;
    return result;
}

void ComplexBuffer::scale(float factor)
{
    for (int64_t i = 0; i < count; ++i)
        data[i] *= factor;
}

void ComplexBuffer::repoint()
{
    data = storage.empty() ? nullptr : storage.data();
}

void ComplexBuffer::takeFrom(ComplexBuffer& other) noexcept
{
    storage = std::move(other.storage);
    other.storage.clear();
    count = other.count;
    repoint();
    other.count = 0;
    other.data = nullptr;
}

} // namespace korvat
