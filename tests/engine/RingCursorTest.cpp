#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "engine/parallel/RingCursor.h"
#include "support/CaseName.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

struct SpanCase
{
    int64_t size, pos, count;
    int64_t firstIndex, firstLength, secondLength; // second span always starts at the ring start
};

class RingCursorSpans : public ::testing::TestWithParam<SpanCase>
{
};

TEST_P(RingCursorSpans, PiecesAtTheWrap)
{
    const SpanCase c = GetParam();
    std::vector<float> storage(static_cast<size_t>(c.size));
    RingCursor<float> cursor(storage.data(), c.size, c.pos);
    const RingSpans<float> spans = cursor.spans(c.count);
    EXPECT_EQ(spans.first.length, c.firstLength);
    EXPECT_EQ(spans.second.length, c.secondLength);
    if (c.firstLength > 0)
    {
        EXPECT_EQ(spans.first.data, storage.data() + c.firstIndex);
    }
    if (c.secondLength > 0)
    {
        EXPECT_EQ(spans.second.data, storage.data());
    }
    EXPECT_EQ(cursor.position(), c.pos) << "spans never move the cursor";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RingCursorSpans,
    ::testing::Values(SpanCase{10, 9, 3, 9, 1, 2},   // one before the end
                      SpanCase{10, 9, 0, 0, 0, 0},   // nothing asked
                      SpanCase{10, 0, 10, 0, 10, 0}, // the whole ring in one piece
                      SpanCase{10, 23, 7, 3, 7, 0},  // running position past two wraps
                      SpanCase{10, 25, 10, 5, 5, 5}, // whole ring from the middle
                      SpanCase{10, 4, 15, 4, 6, 4},  // more than the ring: cut to it
                      SpanCase{10, -1, 3, 9, 1, 2},  // below 0: floor modulo
                      SpanCase{10, -20, 4, 0, 4, 0}, SpanCase{10, 3, -2, 0, 0, 0},
                      SpanCase{0, 5, 3, 0, 0, 0}),
    [](const auto& info)
    {
        return test::caseName("size", info.param.size, "pos", info.param.pos, "count",
                              info.param.count);
    }); // no storage

// Every stream position maps to the same element as a brute-force walk does.
TEST(RingCursor, IndexAgreesWithStepping)
{
    std::vector<int32_t> storage(7);
    RingCursor<int32_t> cursor(storage.data(), 7);
    for (int64_t p = -30; p <= 30; ++p)
    {
        int64_t stepped = 0; // walk from 0 to p one element at a time
        for (int64_t q = 0; q != p; q += p > 0 ? 1 : -1)
            stepped = p > 0 ? (stepped + 1) % 7 : (stepped + 6) % 7;
        EXPECT_EQ(cursor.indexOf(p), stepped) << p;
    }
}

// Copying through the spans and reading back in stream order round-trips.
TEST(RingCursor, WriteAndReadThroughTheSpans)
{
    std::vector<float> storage(13);
    RingCursor<float> writer(storage.data(), 13);
    RingCursor<float> reader(storage.data(), 13);
    float next = 1.0f, expect = 1.0f;
    for (int64_t count : {5, 8, 3, 10, 13, 1, 12})
    {
        RingSpans<float> w = writer.spans(count);
        for (auto* span : {&w.first, &w.second})
            for (int64_t i = 0; i < span->length; ++i)
                span->data[i] = next++;
        writer.advance(count);
        RingSpans<float> r = reader.spans(writer.position() - reader.position());
        for (auto* span : {&r.first, &r.second})
            for (int64_t i = 0; i < span->length; ++i)
                ASSERT_EQ(span->data[i], expect++);
        reader.advance(r.first.length + r.second.length);
    }
    EXPECT_EQ(reader.position(), writer.position());
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
