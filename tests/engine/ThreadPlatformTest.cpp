/*
 * Tests the thread platform layer. physicalCoreMasks turns per-processor sibling lists, written
 * into a scratch sysfs-like tree, into one bit mask per core; on the real machine those masks must
 * cover the process affinity without overlapping. Affinity setters pin and restore threads by
 * handle and refuse empty sets. The KORVAT_NO_REALTIME variable gates
 * setCurrentThreadTimeCritical, and startEngineThread runs its body with flush-to-zero and
 * denormals-are-zero while the creator keeps its own mode. Pinning and priority changes to the
 * calling thread are made on a worker thread, so the runner's thread keeps its settings.
 */
#include <pthread.h>
#include <sched.h>

#include <bit>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/platform/ThreadPlatform.h"
#include "support/engine/FloatMode.h"
#include "support/engine/ScratchDirectory.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

// p must lie in 0..63; shifting a 64-bit value by 64 or more is undefined, so only processors a
// mask can name are passed here.
constexpr uint64_t bit(int p)
{
    return uint64_t{1} << p;
}

// A machine described as the kernel does: per processor directory, the list of
// its hardware-thread siblings (nullopt: offline, no topology directory).
struct TopologyCase
{
    const char* name;
    std::vector<std::optional<std::string>> siblings;
    // Name of the file under each processor's topology directory, so both the older and the newer
    // file name are exercised.
    const char* fileName;
    // nullopt when no processor yields a readable sibling list.
    std::optional<std::vector<uint64_t>> expected;
};

// Each core's two hardware threads are p and p + cores. For cores = 2 the lists are "0,2", "1,3",
// "0,2", "1,3", so every core is listed twice, once per sibling.
std::vector<std::optional<std::string>> smtMachine(int cores)
{
    std::vector<std::optional<std::string>> lists;
    for (int p = 0; p < 2 * cores; ++p)
        lists.push_back(std::to_string(p % cores) + "," + std::to_string(p % cores + cores));
    return lists;
}

// One mask per core even though smtMachine lists each core twice, so the expected result has the
// duplicates merged. For cores = 2 this gives {0b0101, 0b1010}.
std::vector<uint64_t> smtMasks(int cores)
{
    std::vector<uint64_t> masks;
    for (int c = 0; c < cores; ++c)
        masks.push_back(bit(c) | bit(c + cores));
    return masks;
}

class PhysicalCores : public ::testing::TestWithParam<TopologyCase>
{
};

TEST_P(PhysicalCores, ReadFromTopologyFiles)
{
    const TopologyCase& machine = GetParam();
    test::ScratchDirectory sys;
    for (size_t p = 0; p < machine.siblings.size(); ++p)
    {
        const std::string dir = "cpu" + std::to_string(p);
        // An offline processor gets only an online file holding 0 and no topology directory.
        if (machine.siblings[p])
            sys.write(dir + "/topology/" + machine.fileName, *machine.siblings[p] + "\n");
        else
            sys.write(dir + "/online", "0\n");
    }
    // Neighbours that are no processors.
    sys.write("cpufreq/policy0/affected_cpus", "0\n");
    sys.write("cpuidle/current_driver", "none\n");
    sys.write("online", "0-3\n");

    EXPECT_EQ(physicalCoreMasks(sys.root.string()), machine.expected);
}

const TopologyCase topologyCases[] = {
    {"EightCoresWithSiblings", smtMachine(8), "thread_siblings_list", smtMasks(8)},
    {"TwoCoresWithSiblings", smtMachine(2), "thread_siblings_list", smtMasks(2)},
    {"OneThreadPerCore",
     {"0", "1", "2", "3"},
     "thread_siblings_list",
     std::vector<uint64_t>{bit(0), bit(1), bit(2), bit(3)}},
    {"AdjacentSiblingsAsRange",
     {"0-1", "0-1", "2-3", "2-3"},
     "thread_siblings_list",
     std::vector<uint64_t>{bit(0) | bit(1), bit(2) | bit(3)}},
    {"NewerFileName",
     {"0,2", "1,3", "0,2", "1,3"},
     "core_cpus_list",
     std::vector<uint64_t>{bit(0) | bit(2), bit(1) | bit(3)}},
    {"OfflineProcessorSkipped",
     {"0", std::nullopt, "2"},
     "thread_siblings_list",
     std::vector<uint64_t>{bit(0), bit(2)}},
    {"ProcessorsFrom64Dropped",
     []
     {
         std::vector<std::optional<std::string>> lists;
         // 66 single-thread processors, but the expected masks stop at 63 because bits 64 and 65
         // do not fit a uint64_t.
         for (int p = 0; p < 66; ++p)
             lists.push_back(std::to_string(p));
         return lists;
     }(),
     "thread_siblings_list",
     []
     {
         std::vector<uint64_t> masks;
         for (int p = 0; p < 64; ++p)
             masks.push_back(bit(p));
         return masks;
     }()},
    {"MalformedListsIgnored",
     {"0", "x", "3-1", "3"},
     "thread_siblings_list",
     std::vector<uint64_t>{bit(0), bit(3)}},
    {"NothingReadable", {std::nullopt, std::nullopt}, "thread_siblings_list", std::nullopt},
    {"NoProcessors", {}, "thread_siblings_list", std::nullopt},
};

// Each instance is named after its case, so a failure names the machine layout.
INSTANTIATE_TEST_SUITE_P(Machines, PhysicalCores, ::testing::ValuesIn(topologyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PhysicalCores, MissingDirectoryGivesNothing)
{
    EXPECT_EQ(physicalCoreMasks("/nonexistent/korvat/cpu"), std::nullopt);
}

TEST(PhysicalCores, ThisMachineCoversTheProcessorsWeMayUse)
{
    const std::optional<std::vector<uint64_t>> cores = physicalCoreMasks();
    const std::optional<uint64_t> process = processAffinityMask();
    ASSERT_TRUE(cores);
    ASSERT_TRUE(process);
    // Four checks follow. No processor is in two cores. Every processor the process may run on is
    // in some core. The total count is at most what the standard library reports. Every core holds
    // at least one processor on average.
    uint64_t all = 0;
    int processors = 0;
    for (uint64_t core : *cores)
    {
        EXPECT_EQ(all & core, 0u) << "cores share no processor";
        all |= core;
        processors += std::popcount(core);
    }
    EXPECT_EQ(*process & ~all, 0u) << "every processor we may use belongs to a core";
    EXPECT_LE(processors, static_cast<int>(std::thread::hardware_concurrency()));
    EXPECT_LE(static_cast<int>(cores->size()), processors);
}

TEST(ThreadAffinity, PinToCurrentProcessorAndRestoreExactly)
{
    std::thread worker(
        []
        {
            const ThreadHandle self = currentThreadHandle();
            const std::optional<ProcessorSet> before = threadAffinity(self);
            ASSERT_TRUE(before);
            const int here = currentProcessor();
            ASSERT_GE(here, 0);
            // bit(here) would shift past the top of the mask for processor 64 or higher.
            ASSERT_LT(here, 64) << "this test needs a processor that a mask can name";
            ASSERT_TRUE(setThreadAffinityMask(self, bit(here)));
            EXPECT_EQ(threadAffinity(self), ProcessorSet(bit(here)));
            EXPECT_EQ(currentProcessor(), here) << "pinned to one processor";
            // Restores the exact set read before pinning, so the comparison below checks a full
            // round trip rather than a widened set.
            ASSERT_TRUE(setThreadAffinity(self, *before));
            EXPECT_EQ(threadAffinity(self), before);
        });
    worker.join();
}

TEST(ThreadAffinity, EmptySetIsRefusedAndChangesNothing)
{
    const ThreadHandle self = currentThreadHandle();
    const std::optional<ProcessorSet> before = threadAffinity(self);
    // Both the set form and the mask form must reject an empty set. The affinity read afterwards
    // must equal the one read first, whether or not that read succeeded.
    EXPECT_FALSE(setThreadAffinity(self, ProcessorSet()));
    EXPECT_FALSE(setThreadAffinityMask(self, 0));
    EXPECT_EQ(threadAffinity(self), before);
}

TEST(ThreadAffinity, SetAnotherThreadsAffinityThroughItsHandle)
{
    const int here = currentProcessor();
    ASSERT_GE(here, 0);
    ASSERT_LT(here, 64);
    // The sleeper spins until its affinity has been set and read back through its handle, so the
    // thread is still running for both calls; it is joined only after release.
    std::atomic<bool> release{false};
    std::thread sleeper(
        [&]
        {
            while (!release.load())
                std::this_thread::yield();
        });
    EXPECT_TRUE(setThreadAffinityMask(sleeper.native_handle(), bit(here)));
    EXPECT_EQ(threadAffinity(sleeper.native_handle()), ProcessorSet(bit(here)));
    release = true;
    sleeper.join();
}

struct SwitchCase
{
    const char* value; // nullptr: unset
    bool allowed;
};

TEST(RealtimeSwitch, EnvironmentValueTable)
{
    // Only an unset, empty or "0" value allows realtime; any other value, such as "1" or "yes",
    // switches it off.
    const SwitchCase cases[] = {
        {nullptr, true}, {"", true}, {"0", true}, {"1", false}, {"yes", false},
    };
    for (const SwitchCase& c : cases)
    {
        test::ScopedEnvironment env("KORVAT_NO_REALTIME", c.value);
        EXPECT_EQ(realtimeAllowed(), c.allowed) << (c.value ? c.value : "(unset)");
    }
}

TEST(RealtimeSwitch, SwitchedOffLeavesThePriorityAlone)
{
    test::ScopedEnvironment env("KORVAT_NO_REALTIME", "1");
    std::thread worker(
        []
        {
            int policyBefore = -1;
            sched_param before{};
            ASSERT_EQ(pthread_getschedparam(pthread_self(), &policyBefore, &before), 0);
            // With realtime switched off the call still reports success, yet the policy and
            // priority must be those read before it.
            EXPECT_TRUE(setCurrentThreadTimeCritical());
            int policy = -1;
            sched_param after{};
            ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &after), 0);
            EXPECT_EQ(policy, policyBefore);
            EXPECT_EQ(after.sched_priority, before.sched_priority);
        });
    worker.join();
}

TEST(RealtimeSwitch, SwitchedOnGivesFifoOrReportsRefusal)
{
    test::ScopedEnvironment env("KORVAT_NO_REALTIME", nullptr);
    std::thread worker(
        []
        {
            // Raising to realtime may be refused, for example without the needed privilege; either
            // outcome is accepted as long as the reported result matches the policy read back.
            const bool raised = setCurrentThreadTimeCritical();
            int policy = -1;
            sched_param after{};
            ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &after), 0);
            if (raised)
            {
                EXPECT_EQ(policy, SCHED_FIFO);
                // The priority must lie strictly above the FIFO minimum, not merely be valid for
                // FIFO.
                EXPECT_GT(after.sched_priority, sched_get_priority_min(SCHED_FIFO));
            }
            else
            {
                EXPECT_NE(policy, SCHED_FIFO) << "a refusal leaves the normal priority";
            }
        });
    worker.join();
}

// What a thread sees of subnormal numbers: a product that falls below the normal range, and a
// subnormal operand (read from memory, so the compiler cannot fold it).
struct SubnormalArithmetic
{
    bool flushes = false;
    // The -1 sentinels show whether measure has run, since every measured result is zero or
    // positive.
    float underflowingProduct = -1.0f;
    float subnormalTimesLarge = -1.0f;

    void measure()
    {
        flushes = test::threadFlushesDenormals();
        // The volatile loads keep the compiler from folding the products at build time, so the
        // thread's float mode decides them at run time.
        volatile float small = 1e-30f;
        volatile float subnormal = 1e-40f;
        // 1e-30 * 1e-10 = 1e-40 lies below the smallest normal float, about 1.18e-38. It stays
        // subnormal and positive unless results are flushed to zero.
        underflowingProduct = small * 1e-10f;
        // 1e-40 * 1e30 = 1e-10 unless the subnormal operand is read as zero.
        subnormalTimesLarge = subnormal * 1e30f;
    }
};

// A thread inherits its creator's float mode; an engine thread sets its own, whatever the
// creator's, and leaves the creator's as it was.
TEST(EngineThreads, RunWithFlushToZeroAndDenormalsAreZero)
{
    // The creator runs without flushing during this test, so both threads start from a mode that
    // keeps subnormals.
    const test::KeepSubnormals creator;
    SubnormalArithmetic inherited, engine;
    std::thread plain([&] { inherited.measure(); });
    plain.join();
    EXPECT_FALSE(inherited.flushes) << "a plain thread keeps its creator's mode";
    EXPECT_GT(inherited.underflowingProduct, 0.0f);
    EXPECT_NEAR(inherited.subnormalTimesLarge, 1e-10f, 1e-12f);

    std::thread started = startEngineThread([&] { engine.measure(); });
    started.join();
    EXPECT_TRUE(engine.flushes);
    EXPECT_EQ(engine.underflowingProduct, 0.0f) << "flush-to-zero";
    EXPECT_EQ(engine.subnormalTimesLarge, 0.0f) << "denormals-are-zero";
    // Checked after started has joined, so the engine thread's mode change did not carry over to
    // the thread that created it.
    EXPECT_FALSE(test::threadFlushesDenormals()) << "the creator's mode is its own";
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
