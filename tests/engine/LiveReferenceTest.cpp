#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/parallel/LiveReference.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

struct Payload
{
    explicit Payload(int v) : values(64, v) {}
    std::vector<int> values;
};

TEST(LiveReference, HoldsWhatItPointsAtUntilPointedElsewhere)
{
    Payload a(1);
    Payload b(2);
    auto reference = LiveReference<Payload>::make();
    EXPECT_FALSE(reference->hold());
    reference->set(&a);
    {
        const auto held = reference->hold();
        ASSERT_TRUE(held);
        EXPECT_EQ(held->values[0], 1);
        // Readers do not wait for each other.
        std::thread other([&] { EXPECT_EQ(reference->hold().get(), &a); });
        other.join();
    }
    reference->set(&b);
    EXPECT_EQ(reference->hold().get(), &b);
    reference->set(nullptr);
    EXPECT_FALSE(reference->hold());
    EXPECT_FALSE(LiveReference<Payload>::Hold());
}

TEST(LiveReference, AReaderKeepsTheReferenceNotTheObject)
{
    std::shared_ptr<LiveReference<Payload>> copy;
    {
        struct Owner
        {
            Owner() { reference->set(&payload); }
            ~Owner() { reference->set(nullptr); }
            Payload payload{3};
            std::shared_ptr<LiveReference<Payload>> reference = LiveReference<Payload>::make();
        };
        Owner owner;
        copy = owner.reference;
        EXPECT_EQ(copy->hold()->values[5], 3);
    }
    EXPECT_FALSE(copy->hold());
}

TEST(LiveReference, PointingElsewhereWaitsForTheHoldsInProgress)
{
    Payload a(1);
    auto reference = LiveReference<Payload>::make(&a);
    std::atomic<bool> setting{false};
    std::atomic<bool> done{false};
    std::thread owner;
    {
        const auto held = reference->hold();
        owner = std::thread(
            [&]
            {
                setting = true;
                reference->set(nullptr);
                done = true;
            });
        while (!setting)
            std::this_thread::yield();
        // However long the owner has been trying, it has not got past the hold.
        for (int i = 0; i < 1000; ++i)
            std::this_thread::yield();
        EXPECT_FALSE(done.load());
        EXPECT_EQ(held->values[63], 1);
    }
    owner.join();
    EXPECT_TRUE(done.load());
    EXPECT_FALSE(reference->hold());
}

// An owner that replaces and deletes its object over and over while readers read it whole: under
// the sanitizers no read may touch a freed object or race with the deletion.
TEST(LiveReference, ReadersNeverSeeAFreedObject)
{
    auto reference = LiveReference<Payload>::make();
    std::atomic<bool> stop{false};
    std::atomic<int64_t> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back(
            [&]
            {
                const auto readWhole = [&]
                {
                    const auto held = reference->hold();
                    if (!held)
                        return;
                    const int first = held->values.front();
                    const int sum = std::accumulate(held->values.begin(), held->values.end(), 0);
                    ASSERT_EQ(sum, 64 * first);
                    ++reads;
                };
                while (!stop)
                {
                    readWhole();
                    // A reader lets go before it reads again, as the plots' timers do. Readers
                    // that took the lock back at once, more of them than processors, would keep
                    // the owner's set waiting for minutes (the lock prefers readers).
                    std::this_thread::yield();
                }
            });
    auto current = std::make_unique<Payload>(0);
    for (int i = 1; i <= 2000 || reads < 100; ++i)
    {
        auto next = std::make_unique<Payload>(i);
        reference->set(next.get());
        current = std::move(next); // frees the previous one, which no reader holds any more
        if (i % 3 == 0)
        {
            reference->set(nullptr);
            current.reset();
            current = std::make_unique<Payload>(-i);
            reference->set(current.get());
        }
    }
    reference->set(nullptr);
    current.reset();
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_GE(reads.load(), 100);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
