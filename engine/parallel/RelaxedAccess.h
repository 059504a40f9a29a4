#pragma once

#include <atomic>

namespace korvat
{

// Relaxed atomic access to plain fields of a ring's entries. A producer stores an entry's fields
// this way and a reader on another thread loads them this way, so the two never race even when a
// lagging reader meets the producer in the same slot: the reader then gets a mix of old and new
// values, which it recognises afterwards from the ring's write count (a sequence-lock check) and
// throws away. On x86-64 both compile to plain moves.

template <typename T> void storeRelaxed(T& field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

template <typename T> T loadRelaxed(const T& field)
{
    // atomic_ref needs a non-const object; the load does not modify it.
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

} // namespace korvat
