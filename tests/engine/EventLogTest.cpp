#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/parallel/EventLog.h"
#include "support/CaseName.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

// Event number k as written by the tests: every field derived from k, so any
// entry tells which event it holds and whether its fields belong together.
PoolEvent numbered(int64_t k)
{
    return {k + 1, static_cast<int32_t>(k % 977), static_cast<int32_t>(k % 13),
            static_cast<int32_t>(1 + k % 3)};
}

bool sameEvent(const PoolEvent& a, const PoolEvent& b)
{
    return a.time == b.time && a.processor == b.processor && a.thread == b.thread &&
           a.kind == b.kind;
}

TEST(EventLog, StartsEmptyAndZeroed)
{
    EventLog log(5000);
    std::vector<PoolEvent> entries;
    EXPECT_EQ(log.copyTo(entries), 0);
    EXPECT_EQ(log.capacity(), 5000);
    ASSERT_EQ(entries.size(), 5000u);
    for (const PoolEvent& e : entries)
        EXPECT_TRUE(sameEvent(e, PoolEvent{}));
}

// After `written` events, entry j holds the newest event k < written with
// k mod capacity = j, or nothing when there is none.
struct WrapCase
{
    int capacity;
    int64_t written;
};

class EventLogWrap : public ::testing::TestWithParam<WrapCase>
{
};

TEST_P(EventLogWrap, EntryHoldsNewestEventOfItsResidue)
{
    const WrapCase c = GetParam();
    EventLog log(c.capacity);
    for (int64_t k = 0; k < c.written; ++k)
        log.write(numbered(k));
    std::vector<PoolEvent> entries;
    EXPECT_EQ(log.copyTo(entries), c.written);
    ASSERT_EQ(entries.size(), static_cast<size_t>(c.capacity));
    for (int64_t j = 0; j < c.capacity; ++j)
    {
        int64_t newest = -1;
        for (int64_t k = j; k < c.written; k += c.capacity)
            newest = k;
        const PoolEvent expected = newest < 0 ? PoolEvent{} : numbered(newest);
        EXPECT_TRUE(sameEvent(entries[static_cast<size_t>(j)], expected)) << "entry " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, EventLogWrap,
                         ::testing::Values(WrapCase{5000, 1}, WrapCase{5000, 4999},
                                           WrapCase{5000, 5000}, WrapCase{5000, 5001},
                                           WrapCase{5000, 12345}, WrapCase{7, 6}, WrapCase{7, 50},
                                           WrapCase{1, 3}),
                         [](const auto& info) {
                             return test::caseName("capacity", info.param.capacity, "written",
                                                   info.param.written);
                         });

TEST(EventLog, The5001stEventOverwritesTheFirst)
{
    EventLog log(5000);
    for (int64_t k = 0; k < 5001; ++k)
        log.write(numbered(k));
    std::vector<PoolEvent> entries;
    log.copyTo(entries);
    EXPECT_TRUE(sameEvent(entries[0], numbered(5000)));
    EXPECT_TRUE(sameEvent(entries[1], numbered(1)));
}

// Writers on several threads while a reader copies: the count ends exact, no
// copy ever shows an entry whose fields come from two events, and the final
// copy holds only events that were written.
TEST(EventLog, ConcurrentWritersNeverShowATornEntry)
{
    constexpr int writers = 4;
    constexpr int64_t perWriter = 20000;
    EventLog log(64); // small, so the writers lap the reader often
    std::atomic<int> running{writers};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back(
            [&, w]
            {
                for (int64_t n = 0; n < perWriter; ++n)
                    log.write(numbered(w * perWriter + n));
                running.fetch_sub(1);
            });

    std::vector<PoolEvent> entries;
    int copies = 0;
    int64_t torn = 0;
    auto check = [&]
    {
        for (const PoolEvent& e : entries)
            if (e.kind != 0 && !sameEvent(e, numbered(e.time - 1)))
                ++torn;
    };
    while (running.load() > 0 || copies == 0)
    {
        log.copyTo(entries);
        check();
        ++copies;
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(log.copyTo(entries), writers * perWriter);
    check();
    EXPECT_EQ(torn, 0);
    for (const PoolEvent& e : entries)
        EXPECT_NE(e.kind, 0) << "once the writers are done every entry is whole";
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
