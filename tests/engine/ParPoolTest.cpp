#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/parallel/CoreMasks.h"
#include "engine/parallel/ParPool.h"
#include "engine/platform/ThreadPlatform.h"
#include "support/BuildKind.h"
#include "support/CaseName.h"
#include "support/engine/DeadlockWatchdog.h"
#include "support/engine/FloatMode.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

struct ThreadCountCase
{
    int requested;
    int cores;
    int expected;
};

TEST(PoolThreadCount, RequestAgainstPhysicalCores)
{
    const ThreadCountCase cases[] = {
        {-1, 8, 8},
        {4, 8, 4},
        {8, 8, 8},
        {12, 8, 8},
        {1, 8, 1},
        {7, 8, 7},
        {-1, 2, 2},
        {2, 2, 2},
        {1, 2, 1},
        // Outside the pool's limits: never fewer than one thread.
        {0, 8, 1},
        {-2, 8, 1},
        {-1000, 8, 1},
        {-1, 0, 1},
        {4, 0, 1},
    };
    for (const ThreadCountCase& c : cases)
        EXPECT_EQ(poolThreadCount(c.requested, c.cores), c.expected)
            << "requested " << c.requested << " on " << c.cores << " cores";
}

// Work items 0 ... items - 1, each taken once from a shared counter. Every run
// records which pool thread ran it, and every item leaves a value that depends
// on the pass, which the calling thread checks after the pass.
class ItemTask : public ParTask
{
public:
    explicit ItemTask(int items)
        : hits(static_cast<size_t>(items)), results(static_cast<size_t>(items))
    {
    }

    void prepare(int newPass)
    {
        pass = newPass;
        next.store(0, std::memory_order_relaxed);
        runs.store(0, std::memory_order_relaxed);
        for (std::atomic<int>& h : hits)
            h.store(0, std::memory_order_relaxed);
    }

    void run() override
    {
        runs.fetch_add(1, std::memory_order_relaxed);
        const int index = ParPool::threadIndex;
        if (index < 0 || index >= maxThreads)
        {
            badIndex.store(true);
            return;
        }
        // Each pool thread keeps one index for its whole life.
        std::thread::id expected{};
        if (!threadOfIndex[index].compare_exchange_strong(expected, std::this_thread::get_id()) &&
            expected != std::this_thread::get_id())
            indexMismatch.store(true);
        indicesSeen.fetch_or(1u << index);

        const int items = static_cast<int>(results.size());
        for (int i; (i = next.fetch_add(1, std::memory_order_relaxed)) < items;)
        {
            hits[static_cast<size_t>(i)].fetch_add(1, std::memory_order_relaxed);
            results[static_cast<size_t>(i)] = value(pass, i); // plain store: the pool orders it
        }
    }

    static int64_t value(int pass, int item) { return int64_t{pass} * 1000003 + item * item; }

    static constexpr int maxThreads = 32;
    int pass = 0;
    std::atomic<int> next{0};
    std::atomic<int> runs{0};
    std::vector<std::atomic<int>> hits;
    std::vector<int64_t> results;
    std::atomic<unsigned> indicesSeen{0};
    std::atomic<std::thread::id> threadOfIndex[maxThreads];
    std::atomic<bool> badIndex{false};
    std::atomic<bool> indexMismatch{false};
};

class PoolPasses : public ::testing::TestWithParam<int>
{
};

// Every work item is done exactly once per pass and the calling thread sees
// every result after run returns, over many passes.
TEST_P(PoolPasses, EveryItemOnceAndEveryResultVisible)
{
    const int requested = GetParam();
    ParPool pool(requested, 0);
    const int n = pool.threadCount();
    EXPECT_EQ(n, poolThreadCount(requested, physicalCoreCount()));
    ASSERT_LE(n, ItemTask::maxThreads);

    constexpr int passes = 300;
    ItemTask task(37);
    for (int pass = 0; pass < passes; ++pass)
    {
        task.prepare(pass);
        pool.run(task);
        // A pass is the caller's run plus one run per permit.
        ASSERT_EQ(task.runs.load(), n) << "pass " << pass;
        for (size_t i = 0; i < task.results.size(); ++i)
        {
            ASSERT_EQ(task.hits[i].load(), 1) << "item " << i << ", pass " << pass;
            ASSERT_EQ(task.results[i], ItemTask::value(pass, static_cast<int>(i)));
        }
    }
    EXPECT_FALSE(task.badIndex.load());
    EXPECT_FALSE(task.indexMismatch.load());
    EXPECT_EQ(task.threadOfIndex[0].load(), std::this_thread::get_id())
        << "the caller runs the task as thread 0";
    EXPECT_EQ(task.indicesSeen.load() & ~((1u << n) - 1), 0u) << "indices stay below nThreads";

    // Inline passes log nothing; otherwise each pass logs the caller's end and
    // begin around its wait and each worker run's begin and end.
    const int64_t expectedEvents = n < 2 ? 0 : int64_t{2} * n * passes;
    EXPECT_EQ(pool.events.count(), expectedEvents);
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, PoolPasses, ::testing::Values(1, 2, 8, -1),
                         [](const auto& info) { return test::caseName("threads", info.param); });

TEST(ParPool, OneThreadRunsInlineOnTheCaller)
{
    ParPool pool(1, 0);
    EXPECT_EQ(pool.threadCount(), 1);
    ItemTask task(5);
    task.prepare(0);
    pool.run(task);
    EXPECT_EQ(task.runs.load(), 1);
    EXPECT_EQ(task.threadOfIndex[0].load(), std::this_thread::get_id());
    EXPECT_EQ(pool.events.count(), 0);
}

// Per thread the busy events alternate: a worker opens with a begin, the
// caller (thread 0) with the end that pauses its busy period while it waits.
TEST(ParPool, EventsPairUpPerThread)
{
    ParPool pool(-1, 0);
    const int n = pool.threadCount();
    if (n < 2)
        GTEST_SKIP() << "machine: one processor, on which the pool runs every task inline";
    ItemTask task(64);
    for (int pass = 0; pass < 50; ++pass)
    {
        task.prepare(pass);
        pool.run(task);
    }
    std::vector<PoolEvent> entries;
    const int64_t count = pool.events.copyTo(entries);
    ASSERT_EQ(count, int64_t{2} * n * 50);
    ASSERT_LE(count, pool.events.capacity());

    std::map<int, std::vector<PoolEvent>> byThread;
    for (int64_t k = 0; k < count; ++k)
        byThread[entries[static_cast<size_t>(k)].thread].push_back(entries[static_cast<size_t>(k)]);
    ASSERT_EQ(byThread[0].size(), 100u);
    for (const auto& [thread, events] : byThread)
    {
        ASSERT_GE(thread, 0);
        ASSERT_LT(thread, n);
        ASSERT_EQ(events.size() % 2, 0u) << "thread " << thread;
        const int32_t first = thread == 0 ? EventLog::kindBusyEnd : EventLog::kindBusyBegin;
        const int32_t second = thread == 0 ? EventLog::kindBusyBegin : EventLog::kindBusyEnd;
        for (size_t e = 0; e < events.size(); ++e)
        {
            EXPECT_EQ(events[e].kind, e % 2 == 0 ? first : second) << "thread " << thread;
            if (e > 0)
            {
                EXPECT_GE(events[e].time, events[e - 1].time);
            }
            EXPECT_GE(events[e].processor, 0);
            EXPECT_LT(events[e].processor, static_cast<int>(std::thread::hardware_concurrency()));
        }
    }
}

// Marks from inside a task land in the log from every thread that runs it.
TEST(ParPool, MarksFromTaskThreads)
{
    struct MarkingTask : ParTask
    {
        explicit MarkingTask(ParPool& p) : pool(p) {}
        void run() override
        {
            for (int i; (i = next.fetch_add(1)) < 40;)
                pool.logMark();
        }
        ParPool& pool;
        std::atomic<int> next{0};
    };
    ParPool pool(-1, 0);
    MarkingTask task(pool);
    pool.run(task);
    const int64_t busy = pool.threadCount() < 2 ? 0 : 2 * pool.threadCount();
    std::vector<PoolEvent> entries;
    EXPECT_EQ(pool.events.copyTo(entries), 40 + busy);
    int marks = 0;
    for (const PoolEvent& e : entries)
        marks += e.kind == EventLog::kindMark;
    EXPECT_EQ(marks, 40);
}

TEST(ParPool, CallerAffinityIsTheSameAfterAPass)
{
    ParPool pool(-1, 0);
    const std::optional<ProcessorSet> before = threadAffinity(currentThreadHandle());
    ItemTask task(16);
    task.prepare(0);
    pool.run(task);
    EXPECT_EQ(threadAffinity(currentThreadHandle()), before);
}

TEST(ParPool, NoPinningWhileRealtimeIsSwitchedOff)
{
    if (realtimeAllowed())
        GTEST_SKIP() << "KORVAT_NO_REALTIME is not set";
    ParPool pool(-1, 0);
    EXPECT_FALSE(pool.pinsToCores());
    EXPECT_FALSE(pool.avoidsCore0());
}

// Stopping, restarting, changing the mode and destroying never hang, and the
// pool works after each of them.
TEST(ParPool, StopRestartSetModeAndDestroy)
{
    ItemTask task(23);
    auto passWorks = [&](ParPool& pool, int pass)
    {
        task.prepare(pass);
        pool.run(task);
        EXPECT_EQ(task.runs.load(), pool.threadCount());
        for (size_t i = 0; i < task.results.size(); ++i)
            EXPECT_EQ(task.results[i], ItemTask::value(pass, static_cast<int>(i)));
    };

    for (int round = 0; round < 10; ++round)
    {
        ParPool idle(-1, 0); // destroyed without ever running a task
    }

    ParPool pool(-1, 0);
    passWorks(pool, 1);
    pool.setMode(0);
    EXPECT_EQ(pool.getMode(), 0);
    passWorks(pool, 2);
    pool.setMode(5);
    EXPECT_EQ(pool.getMode(), 5);
    passWorks(pool, 3);
    pool.stopWorkers();
    pool.stopWorkers(); // nothing left to stop
    pool.startWorkers();
    passWorks(pool, 4);
    for (int mode = 0; mode < 5; ++mode)
    {
        pool.setMode(mode);
        passWorks(pool, 10 + mode);
    }
}

// However the workers' waits interleave, each permit wakes a worker: every pass runs the task
// once per permit and every stop ends every worker. Many short pools with passes that leave almost
// no work (a lost wake-up left a worker asleep with its stop permit free, once in a few thousand
// pools).
TEST(ParPool, EveryPermitWakesAWorker)
{
    // Under the sanitizers every thread start is costly; fewer rounds still check the pool's
    // start and stop for races and memory errors (the optimised tree runs them all). Each round
    // has the watchdog's whole limit, however busy the machine is.
    constexpr int rounds = test::sanitizedBuild ? 200 : 1000;
    test::DeadlockWatchdog watchdog("ParPool passes and stops");
    ItemTask task(1);
    for (int round = 0; round < rounds; ++round)
    {
        watchdog.step();
        ParPool pool(-1, 0);
        for (int pass = 0; pass < 3; ++pass)
        {
            task.prepare(pass);
            pool.run(task);
            ASSERT_EQ(task.runs.load(), pool.threadCount()) << "round " << round;
        }
    }
}

// Every worker runs its tasks with flush-to-zero and denormals-are-zero, though the thread that
// made the pool keeps subnormals, also after the workers are started anew by a change of mode.
TEST(ParPool, WorkersFlushDenormals)
{
    struct FloatModeTask : ParTask
    {
        explicit FloatModeTask(int workerCount) : workers(workerCount) {}
        void run() override
        {
            const int index = ParPool::threadIndex;
            if (index <= 0 || index >= 32)
                return;
            seen.fetch_or(1u << index);
            if (!test::threadFlushesDenormals())
                keepingSubnormals.fetch_or(1u << index);
            // Each worker waits here until all have a permit of the pass, so that none takes
            // two and every one runs (the bound only guards against a hang).
            arrived.fetch_add(1);
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (arrived.load() < workers && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::yield();
        }
        const int workers;
        std::atomic<int> arrived{0};
        std::atomic<unsigned> seen{0};
        std::atomic<unsigned> keepingSubnormals{0};
    };
    const test::KeepSubnormals creator;
    ParPool pool(-1, 0);
    if (pool.threadCount() < 2)
        GTEST_SKIP() << "machine: one processor, on which the pool runs every task inline";
    ASSERT_LE(pool.threadCount(), 32);
    const unsigned workers = ((1u << pool.threadCount()) - 1) & ~1u;
    for (const int mode : {0, 1})
    {
        pool.setMode(mode);
        FloatModeTask task(pool.threadCount() - 1);
        pool.run(task);
        EXPECT_EQ(task.seen.load(), workers) << "mode " << mode;
        EXPECT_EQ(task.keepingSubnormals.load(), 0u) << "mode " << mode;
    }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
