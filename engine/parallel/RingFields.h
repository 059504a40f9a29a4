#pragma once

#include <atomic>

namespace korvat
{

// Access to the plain fields of a ring's entries that a reader on another thread follows while
// the producer goes on writing (a sequence lock without locks): the producer stores every field
// with release order, a reader loads every field with acquire order and then loads the ring's
// write count again. A reader that has loaded any value of a newer entry in the same slot then
// sees the write count that the producer had reached before it began that entry, which tells it
// that its copy may be torn; otherwise its copy is whole. Neither side races with the other even
// when they meet in one slot. On x86-64 both are plain moves, as relaxed accesses would be.

template <typename T> void storeRingField(T& field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

template <typename T> T loadRingField(const T& field)
{
    // atomic_ref needs a non-const object; the load does not modify it.
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}

} // namespace korvat
