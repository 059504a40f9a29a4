#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/parallel/ParPool.h"
#include "engine/platform/OpenBlasLibrary.h"
#include "plugin/inputs/PluginRawInputQuor2.h"
#include "support/CaseName.h"
#include "support/engine/HostChainRig.h"

// The test binary's global allocation functions: plain malloc and free, plus a count of the
// allocations made while a test has armed it. Unarmed they only forward, so every other test of
// the binary sees the usual behaviour.
namespace
{

std::atomic<bool> countingArmed{false};
std::atomic<long> allocationsWhileArmed{0};

} // namespace

#if defined(__clang__) && defined(__SANITIZE_THREAD__)
// Clang links ThreadSanitizer's runtime into the binary whole, with its own global allocation
// functions, which replacements here would clash with: the runtime's allocation hook counts
// instead (it sees every allocation, whichever function made it).
#include <sanitizer/allocator_interface.h>

namespace
{

void countAllocation(const volatile void*, std::size_t)
{
    if (countingArmed.load(std::memory_order_relaxed))
        allocationsWhileArmed.fetch_add(1, std::memory_order_relaxed);
}

[[maybe_unused]] const int allocationHookInstalled =
    __sanitizer_install_malloc_and_free_hooks(countAllocation, nullptr);

} // namespace
#else
namespace
{

void* allocate(std::size_t size)
{
    if (countingArmed.load(std::memory_order_relaxed))
        allocationsWhileArmed.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}

void* allocateAligned(std::size_t size, std::align_val_t alignment)
{
    if (countingArmed.load(std::memory_order_relaxed))
        allocationsWhileArmed.fetch_add(1, std::memory_order_relaxed);
    const std::size_t a = static_cast<std::size_t>(alignment);
    const std::size_t rounded = (size + a - 1) / a * a;
    return std::aligned_alloc(a, rounded == 0 ? a : rounded);
}

// Out of line, so that the compiler does not pair a free it can see with the operator new that
// allocated through malloc and warn about a mismatch that is none.
[[gnu::noinline]] void release(void* p) noexcept
{
    std::free(p);
}

} // namespace

void* operator new(std::size_t size)
{
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}

void* operator new(std::size_t size, std::align_val_t alignment)
{
    if (void* p = allocateAligned(size, alignment))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size, std::align_val_t alignment)
{
    if (void* p = allocateAligned(size, alignment))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    release(p);
}

void operator delete[](void* p) noexcept
{
    release(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    release(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    release(p);
}

void operator delete(void* p, std::align_val_t) noexcept
{
    release(p);
}

void operator delete[](void* p, std::align_val_t) noexcept
{
    release(p);
}

void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    release(p);
}

void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    release(p);
}
#endif

namespace korvat
{
namespace
{

// Counts, on every thread, the allocations made between construction and count().
class AllocationCounter
{
public:
    AllocationCounter()
    {
        allocationsWhileArmed.store(0);
        countingArmed.store(true);
    }
    ~AllocationCounter() { countingArmed.store(false); }

    long count()
    {
        countingArmed.store(false);
        return allocationsWhileArmed.load();
    }
};

struct AllocationCase
{
    int order;
    int hostFrames; // 256: the chain runs on the audio thread; 128: on its own thread
};

class HostChainSteadyState : public ::testing::TestWithParam<AllocationCase>
{
protected:
    void SetUp() override
    {
        if (!openBlas().isLoaded())
            GTEST_SKIP() << "OpenBLAS is needed for the encoder";
    }
};

TEST(AllocationCounting, CountsOnlyWhileArmed)
{
    std::vector<int>* before = new std::vector<int>(3);
    delete before;
    AllocationCounter counter;
    std::vector<int>* during = new std::vector<int>(3);
    delete during;
    EXPECT_EQ(counter.count(), 2) << "the object and its storage";
    std::vector<int>* after = new std::vector<int>(3);
    delete after;
    EXPECT_EQ(allocationsWhileArmed.load(), 2);
}

// After warm-up, a long run of host callbacks (with the pool's workers, the chain's own thread
// when host blocks are short, and the sink's ticks) allocates nothing on any thread. The
// metadata thread, which re-samples the encoder on its own schedule and may allocate there, is
// given a period far longer than the run; its first wake-up comes with the second block and
// ends during the warm-up.
TEST_P(HostChainSteadyState, LongRunAllocatesNothing)
{
    const auto [order, hostFrames] = GetParam();
    ParPool pool(2, 0);
    test::HostChainRig rig(order, hostFrames, &pool, 3600.0f);
    std::vector<std::vector<float>> blocks = test::capsuleNoiseBlocks(16, hostFrames, 21);
    int delivered = 0;
    auto callback = [&](int i)
    { delivered += rig.push(blocks[size_t(i) % blocks.size()].data()).frames > 0 ? 1 : 0; };

    const int warmUp = 24000 / hostFrames; // half a second
    for (int i = 0; i < warmUp; ++i)
        callback(i);
    // Let the metadata thread finish its first pass and the chain's thread catch up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    long allocations = 0;
    {
        AllocationCounter counter;
        for (int i = 0; i < 2 * warmUp; ++i)
        {
            callback(warmUp + i);
            // Pace the callbacks a little when the chain has its own thread, so that it keeps
            // up instead of skipping the blocks it missed.
            if (hostFrames < 129)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(delivered, 3 * warmUp) << "the sink received a block for every callback";
}

INSTANTIATE_TEST_SUITE_P(
    OrdersAndThreads, HostChainSteadyState,
    ::testing::Values(AllocationCase{1, 256}, AllocationCase{3, 256}, AllocationCase{5, 128}),
    [](const auto& info)
    { return test::caseName("order", info.param.order, "block", info.param.hostFrames); });

} // namespace
} // namespace korvat
