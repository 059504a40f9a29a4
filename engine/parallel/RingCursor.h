#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace korvat
{

// One contiguous piece of a ring: length elements from data on.
template <typename Element> struct RingSpan
{
    Element* data = nullptr;
    int64_t length = 0;
};

// The places of a run of ring elements: first, then (after the wrap) second.
template <typename Element> struct RingSpans
{
    RingSpan<Element> first;
    RingSpan<Element> second;
};

// A view of a ring of elements with a running position. A ring is a storage
// vector with a writer cursor and a reader cursor over it; stream element p
// lives at index p mod size (floor modulo, so a position below 0 still lands
// inside the ring). Positions count elements since the last reset and never
// wrap; the fill level is writer.pos - reader.pos.
//
// Threading: each cursor's pos is advanced by one thread only (the writer's by
// the producer, the reader's by the consumer) and read by the other; release on
// store and acquire on load order the element copies with the positions. data
// and size change only while neither side runs (at start).
template <typename Element> class RingCursor
{
public:
    RingCursor() = default;
    RingCursor(Element* storage, int64_t elements, int64_t position = 0)
        : data(storage), size(elements), pos(position)
    {
    }

    // New storage; the position is kept.
    void attach(Element* storage, int64_t elements)
    {
        data = storage;
        size = elements;
    }

    // Index of stream element p in the storage.
    int64_t indexOf(int64_t p) const
    {
        const int64_t i = p % size;
        return i < 0 ? i + size : i;
    }

    // The places of count elements from pos on. The cursor does not move; the
    // caller advances pos after copying. A count above size is cut to size and a
    // count of 0 or less (or an empty ring) gives two empty spans.
    RingSpans<Element> spans(int64_t count) const
    {
        return spansAt(pos.load(std::memory_order_acquire), count);
    }

    // As spans, from any stream position p.
    RingSpans<Element> spansAt(int64_t p, int64_t count) const
    {
        RingSpans<Element> result;
        count = std::min(count, size);
        if (count <= 0)
            return result;
        const int64_t i = indexOf(p);
        const int64_t toEnd = size - i;
        if (count <= toEnd)
        {
            result.first = {data + i, count};
        }
        else
        {
            result.first = {data + i, toEnd};
            result.second = {data, count - toEnd};
        }
        return result;
    }

    int64_t position() const { return pos.load(std::memory_order_acquire); }
    void advance(int64_t count)
    {
        pos.store(pos.load(std::memory_order_relaxed) + count, std::memory_order_release);
    }
    void moveTo(int64_t p) { pos.store(p, std::memory_order_release); }

    Element* data = nullptr;
    int64_t size = 0;
    std::atomic<int64_t> pos{0};
};

} // namespace korvat
