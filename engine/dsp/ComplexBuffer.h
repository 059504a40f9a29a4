#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace korvat {

// Owning rank-1 array of complex floats (real and imaginary parts interleaved), zero-filled at
// construction. data always points at the first element of storage (null when empty); a
// moved-from buffer is empty.
class ComplexBuffer
{
public:
    ComplexBuffer() = default;
    explicit ComplexBuffer(int64_t count);

    ComplexBuffer(const ComplexBuffer& other);
    ComplexBuffer(ComplexBuffer&& other) noexcept;
    ComplexBuffer& operator=(const ComplexBuffer& other);
    ComplexBuffer& operator=(ComplexBuffer&& other) noexcept;

    // A new buffer holding every element times factor.
    ComplexBuffer scaled(std::complex<float> factor) const;

    // Multiplies every element in place.
    void scale(float factor);

    std::vector<std::complex<float>> storage;
    int64_t count = 0;
    std::complex<float>* data = nullptr;

private:
    void repoint();
    void takeFrom(ComplexBuffer& other) noexcept;
};

} // namespace korvat
