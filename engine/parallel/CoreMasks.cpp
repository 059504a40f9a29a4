/*
 * Finds the physical cores the process may use and spreads pool workers over them. coreMasks
 * combines the platform's affinity mask with its per-core masks, and reports an error and returns
 * empty when either is unavailable. The remaining functions are pure computations over mask spans.
 * assignWorkerCores writes only into the caller's span.
 */
#include "engine/parallel/CoreMasks.h"

#include <cstdio>
#include <optional>

#include "engine/platform/ThreadPlatform.h"

namespace korvat {

std::vector<uint64_t> coreMasks()
{
    const std::optional<uint64_t> processMask = processAffinityMask();
    if (!processMask)
    {
        std::fputs("Error getting process affinity mask\n", stderr);
        return {};
    }
    const std::optional<std::vector<uint64_t>> cores = physicalCoreMasks();
    if (!cores)
    {
        std::fputs("Error getting processor info\n", stderr);
        return {};
    }
    return usableCoreMasks(*processMask, *cores);
}

std::vector<uint64_t> usableCoreMasks(uint64_t processMask, std::span<const uint64_t> cores)
{
    std::vector<uint64_t> usable;
    for (uint64_t core : cores)
        if ((core & processMask) != 0)
            usable.push_back(core);
    return usable;
}

int physicalCoreCount()
{
    return static_cast<int>(coreMasks().size());
}

int coreOfProcessor(std::span<const uint64_t> masks, int processor)
{
    if (processor < 0)
        return 0;
    // Processor 70 maps to bit 6, as does processor 6.
    const uint64_t bit = uint64_t{1} << (processor % 64);
    for (size_t c = 0; c < masks.size(); ++c)
        if ((masks[c] & bit) != 0)
            return static_cast<int>(c);
    return 0;
}

int siblingProcessor(std::span<const uint64_t> masks, int processor)
{
    if (processor < 0)
        return 0;
    const int own = processor % 64;
    for (uint64_t mask : masks)
    {
        if ((mask & (uint64_t{1} << own)) == 0)
            continue;
        // Scanning from bit 63 downwards returns the highest other processor of the core.
        for (int p = 63; p >= 0; --p)
            if (p != own && (mask & (uint64_t{1} << p)) != 0)
                return p;
        return 0;
    }
    return 0;
}

void assignWorkerCores(std::span<const uint64_t> coreMasks, int callerCore, bool avoidCore0,
                       std::span<uint64_t> workerMasks)
{
    const int64_t m = static_cast<int64_t>(coreMasks.size());
    // With the caller on core 0, core 0 is already excluded, so avoidCore0 adds nothing.
    const bool skipCore0 = avoidCore0 && callerCore != 0;
    auto excluded = [&](int64_t core) { return core == callerCore || (skipCore0 && core == 0); };
    int64_t e = 0;
    for (int64_t core = 0; core < m; ++core)
        if (!excluded(core))
            ++e;

    const int64_t nThreads = static_cast<int64_t>(workerMasks.size()) + 1;
    // Walks the free cores once, in order, handing each worker its share.
    int64_t core = 0;
    int64_t number = 0;
    for (int64_t i = 1; i < nThreads; ++i)
    {
        // Cumulative end of worker i's share: e = 6, nThreads = 4 gives ends 3, 4, 6, so worker 1
        // gets three cores (shares 0 and 1), worker 2 one, worker 3 two.
        const int64_t hi = (i + 1) * e / nThreads;
        uint64_t mask = 0;
        // number counts free cores handed out so far; core also steps past excluded ones, so each
        // free core goes to one worker.
        for (; number < hi; ++core)
        {
            if (excluded(core))
                continue;
            mask |= coreMasks[static_cast<size_t>(core)];
            ++number;
        }
        workerMasks[static_cast<size_t>(i - 1)] = mask;
    }
}

} // namespace korvat
