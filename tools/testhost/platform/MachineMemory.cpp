/*
 * Estimates the memory this process may use as the smallest of physical RAM, the address-space and
 * data rlimits, and the cgroup v2 memory.max. Any source that fails or is unlimited counts as the
 * uint64 maximum, so it never lowers the result.
 */
#include "tools/testhost/platform/MachineMemory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <string>

namespace korvat
{

namespace
{

uint64_t limitOf(int resource)
{
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(limit.rlim_cur);
}

// cgroup v2 as a container sees it: "max" when unlimited.
uint64_t controlGroupLimit()
{
    std::ifstream file("/sys/fs/cgroup/memory.max");
    std::string text;
    uint64_t bytes = 0;
    // A missing file, as without cgroup v2, means no limit.
    if (!(file >> text))
        return std::numeric_limits<uint64_t>::max();
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    // "max" and any trailing text fail the parse; "536870912" gives 512 MiB.
    if (error != std::errc() || end != text.data() + text.size())
        return std::numeric_limits<uint64_t>::max();
    return bytes;
}

} // namespace

uint64_t usableMemoryBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageBytes = sysconf(_SC_PAGESIZE);
    // For example, 4,000,000 pages of 4096 bytes give 16,384,000,000 bytes.
    uint64_t usable = pages > 0 && pageBytes > 0
                          ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageBytes)
                          : std::numeric_limits<uint64_t>::max();
    usable = std::min(usable, limitOf(RLIMIT_AS));
    usable = std::min(usable, limitOf(RLIMIT_DATA));
    return std::min(usable, controlGroupLimit());
}

} // namespace korvat
