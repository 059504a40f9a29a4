#include <bit>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/parallel/CoreMasks.h"
#include "engine/platform/ThreadPlatform.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

constexpr uint64_t bit(int p)
{
    return uint64_t{1} << p;
}

// Physical core c holds processors c and c + cores, as on a machine with two
// hardware threads per core that numbers the second threads after the first.
std::vector<uint64_t> smtMachine(int cores)
{
    std::vector<uint64_t> masks;
    for (int c = 0; c < cores; ++c)
        masks.push_back(bit(c) | bit(c + cores));
    return masks;
}

// Worked examples of the assignment.
struct AssignmentCase
{
    const char* name;
    int cores;
    int nThreads;
    int callerCore;
    bool avoidCore0;
    std::vector<std::vector<int>> workerCores; // worker 1 first
};

class WorkerAssignment : public ::testing::TestWithParam<AssignmentCase>
{
};

TEST_P(WorkerAssignment, WorkedExamples)
{
    const AssignmentCase& example = GetParam();
    const std::vector<uint64_t> machine = smtMachine(example.cores);
    std::vector<uint64_t> masks(static_cast<size_t>(example.nThreads - 1), ~uint64_t{0});
    assignWorkerCores(machine, example.callerCore, example.avoidCore0, masks);
    ASSERT_EQ(masks.size(), example.workerCores.size());
    for (size_t w = 0; w < masks.size(); ++w)
    {
        uint64_t expected = 0;
        for (int c : example.workerCores[w])
            expected |= machine[static_cast<size_t>(c)];
        EXPECT_EQ(masks[w], expected) << "worker " << w + 1;
    }
}

const AssignmentCase assignmentCases[] = {
    // Caller on core 3, core 0 kept free: six cores for seven workers, so worker
    // 4's share (floor(4*6/8) = floor(5*6/8) = 3) is empty.
    {"EightCoresCallerOnCore3", 8, 8, 3, true, {{1}, {2}, {4}, {}, {5}, {6}, {7}}},
    {"EightCoresCallerOnCore0", 8, 8, 0, true, {{1}, {2}, {3}, {4}, {5}, {6}, {7}}},
    {"EightCoresCore0Allowed", 8, 8, 3, false, {{0}, {1}, {2}, {4}, {5}, {6}, {7}}},
    // Fewer threads than cores: shares of several cores, worker 1 taking the
    // caller's share too (cores 1 2 4 | 5 | 6 7).
    {"FourThreadsOnEightCores", 8, 4, 3, true, {{1, 2, 4}, {5}, {6, 7}}},
    {"TwoThreadsOnEightCores", 8, 2, 5, true, {{1, 2, 3, 4, 6, 7}}},
    {"TwoCoresCallerOnCore1", 2, 2, 1, true, {{}}},
    {"TwoCoresCallerOnCore0", 2, 2, 0, true, {{1}}},
    {"OneThreadHasNoWorkers", 4, 1, 2, true, {}},
};

INSTANTIATE_TEST_SUITE_P(Machines, WorkerAssignment, ::testing::ValuesIn(assignmentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Properties over every small machine, thread count and caller position: the
// shares are disjoint, in core order, cover exactly the free cores, never hold
// the caller's core (nor core 0 when it is avoided), and worker i gets
// floor((i + 1) e / n) - floor(i e / n) cores (worker 1 also the caller's share).
TEST(WorkerAssignment, SharesPartitionTheFreeCores)
{
    for (int cores = 1; cores <= 16; ++cores)
    {
        const std::vector<uint64_t> machine = smtMachine(cores);
        for (int nThreads = 1; nThreads <= cores + 2; ++nThreads)
            for (int caller = 0; caller < cores; ++caller)
                for (bool avoid : {false, true})
                {
                    SCOPED_TRACE(::testing::Message()
                                 << cores << " cores, " << nThreads << " threads, caller " << caller
                                 << (avoid ? ", avoid 0" : ""));
                    uint64_t free = 0;
                    for (int c = 0; c < cores; ++c)
                        if (c != caller && !(avoid && caller != 0 && c == 0))
                            free |= machine[static_cast<size_t>(c)];
                    const int e = std::popcount(free) / 2;

                    std::vector<uint64_t> masks(static_cast<size_t>(nThreads - 1), 0);
                    assignWorkerCores(machine, caller, avoid, masks);
                    uint64_t covered = 0;
                    int lastCore = -1;
                    for (int i = 1; i < nThreads; ++i)
                    {
                        const uint64_t mask = masks[static_cast<size_t>(i - 1)];
                        EXPECT_EQ(mask & covered, 0u);
                        EXPECT_EQ(mask & ~free, 0u);
                        covered |= mask;
                        const int lo = i == 1 ? 0 : i * e / nThreads;
                        const int hi = (i + 1) * e / nThreads;
                        EXPECT_EQ(std::popcount(mask), 2 * (hi - lo)) << "worker " << i;
                        if (mask != 0)
                        {
                            const int first = std::countr_zero(mask);
                            EXPECT_GT(first, lastCore) << "shares follow the core order";
                            lastCore = std::bit_width(mask & ((uint64_t{1} << cores) - 1)) - 1;
                        }
                    }
                    if (nThreads > 1)
                    {
                        EXPECT_EQ(covered, free);
                    }
                }
    }
}

struct LookupCase
{
    int processor;
    int core;
    int sibling;
};

TEST(CoreLookup, CoreAndSiblingOfProcessorTable)
{
    const std::vector<uint64_t> machine = smtMachine(4); // {0,4} {1,5} {2,6} {3,7}
    const LookupCase cases[] = {
        {0, 0, 4},  {4, 0, 0}, {2, 2, 6}, {6, 2, 2}, {7, 3, 3}, {8, 0, 0}, // on no core
        {66, 2, 6},                                                        // taken modulo 64
        {-1, 0, 0},                                                        // unknown processor
    };
    for (const LookupCase& c : cases)
    {
        SCOPED_TRACE(c.processor);
        EXPECT_EQ(coreOfProcessor(machine, c.processor), c.core);
        EXPECT_EQ(siblingProcessor(machine, c.processor), c.sibling);
    }
    const std::vector<uint64_t> wide = {bit(0) | bit(1) | bit(2), bit(3)};
    EXPECT_EQ(siblingProcessor(wide, 1), 2) << "the highest other processor of the core";
    EXPECT_EQ(siblingProcessor(wide, 2), 1);
    EXPECT_EQ(siblingProcessor(wide, 3), 0) << "a core of one processor";
    EXPECT_EQ(coreOfProcessor({}, 3), 0);
}

TEST(CoreLookup, UsableCoresKeepWholeMasks)
{
    const std::vector<uint64_t> machine = smtMachine(4);
    EXPECT_EQ(usableCoreMasks(bit(1) | bit(6), machine),
              (std::vector<uint64_t>{machine[1], machine[2]}));
    EXPECT_EQ(usableCoreMasks(0, machine), std::vector<uint64_t>{});
    EXPECT_EQ(usableCoreMasks(~uint64_t{0}, machine), machine);
}

TEST(CoreLookup, ThisMachine)
{
    const std::vector<uint64_t> masks = coreMasks();
    ASSERT_FALSE(masks.empty());
    EXPECT_EQ(physicalCoreCount(), static_cast<int>(masks.size()));
    EXPECT_LE(static_cast<int>(masks.size()),
              static_cast<int>(std::thread::hardware_concurrency()));
    const uint64_t process = processAffinityMask().value_or(0);
    for (uint64_t core : masks)
        EXPECT_NE(core & process, 0u);
    const int here = currentProcessor();
    if (here >= 0 && here < 64)
    {
        EXPECT_NE(masks[static_cast<size_t>(coreOfProcessor(masks, here))] & bit(here), 0u);
    }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
