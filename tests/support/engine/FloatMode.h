#pragma once

#include <xmmintrin.h>

namespace korvat::test
{

// The calling thread's MXCSR, read directly: flush-to-zero (bit 15) and denormals-are-zero
// (bit 6) both set.
inline bool threadFlushesDenormals()
{
    const unsigned csr = _mm_getcsr();
    return (csr & 0x8000u) != 0 && (csr & 0x0040u) != 0;
}

// Clears both bits on the calling thread for the object's lifetime, as on a host's thread that
// keeps subnormal numbers: a thread it creates inherits that mode unless it sets its own.
class KeepSubnormals
{
public:
    KeepSubnormals() : saved(_mm_getcsr()) { _mm_setcsr(saved & ~0x8040u); }
    ~KeepSubnormals() { _mm_setcsr(saved); }
    KeepSubnormals(const KeepSubnormals&) = delete;
    KeepSubnormals& operator=(const KeepSubnormals&) = delete;

private:
    unsigned saved;
};

} // namespace korvat::test
