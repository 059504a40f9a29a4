#pragma once

#include <cstddef>
#include <new>

namespace korvat {

// Standard allocator whose blocks start on an Alignment-byte boundary (pffft's SIMD code needs 16,
// AVX loads prefer 32).
template <typename T, std::size_t Alignment = 32> struct AlignedAllocator
{
    using value_type = T;

    template <typename U> struct rebind
    {
        using other = AlignedAllocator<U, Alignment>;
    };

    AlignedAllocator() = default;
    template <typename U> AlignedAllocator(const AlignedAllocator<U, Alignment>&) {}

    T* allocate(std::size_t count)
    {
        return static_cast<T*>(::operator new (count * sizeof(T), std::align_val_t{Alignment}));
    }

    void deallocate(T* block, std::size_t)
    {
        ::operator delete (block, std::align_val_t{Alignment});
    }

    template <typename U> bool operator==(const AlignedAllocator<U, Alignment>&) const
    {
        return true;
    }
};

} // namespace korvat
