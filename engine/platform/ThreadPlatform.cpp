// Linux implementation: sched_getaffinity for the process mask, the sysfs
// topology files for hardware-thread siblings, sched_getcpu, the pthread
// affinity calls, SCHED_FIFO for time-critical priority, and the x86-64 MXCSR
// register for the float mode.
#include "engine/platform/ThreadPlatform.h"

#include <pthread.h>
#include <sched.h>
#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace korvat {

namespace {

// MXCSR: flush-to-zero (bit 15) and denormals-are-zero (bit 6).
constexpr unsigned flushToZero = 0x8000;
constexpr unsigned denormalsAreZero = 0x0040;

// The conversions below loop over CPU_SETSIZE, so every processor a cpu_set_t can hold must fit in
// the 1024 bits of ProcessorSet.
static_assert(CPU_SETSIZE <= 1024, "ProcessorSet must hold every processor of a cpu_set_t");

// Every bit in the bitset maps to the same processor number in the cpu_set_t.
cpu_set_t toCpuSet(const ProcessorSet& processors)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t p = 0; p < static_cast<size_t>(CPU_SETSIZE); ++p)
        if (processors.test(p))
            CPU_SET(p, &set);
    return set;
}

ProcessorSet fromCpuSet(const cpu_set_t& set)
{
    ProcessorSet processors;
    for (size_t p = 0; p < static_cast<size_t>(CPU_SETSIZE); ++p)
        if (CPU_ISSET(p, &set))
            processors.set(p);
    return processors;
}

// Parses the kernel's list format ("0-3,8,10-11"). Processors numbered 64 and
// above are dropped. Nothing on a malformed list.
std::optional<uint64_t> parseProcessorList(const std::string& text)
{
    uint64_t mask = 0;
    size_t i = 0;
    // A digit run stops being read once its value passes 1 << 20, so an overlong number cannot
    // overflow long.
    auto readNumber = [&](long& value)
    {
        if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
        value = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        {
            value = value * 10 + (text[i] - '0');
            if (value > 1 << 20)
                return false;
            ++i;
        }
        return true;
    };
    bool any = false;
    // Parsing ends at the first whitespace, such as a trailing newline or space; the text before
    // it must be numbers or ranges separated by commas.
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])))
    {
        long first = 0;
        long last = 0;
        if (!readNumber(first))
            return std::nullopt;
        last = first;
        if (i < text.size() && text[i] == '-')
        {
            ++i;
            if (!readNumber(last) || last < first)
                return std::nullopt;
        }
        // Only bits 0 to 63 are set: "60-70" sets bits 60 to 63, and "64-70" sets nothing but
        // still counts as a valid range.
        for (long p = first; p <= std::min(last, 63L); ++p)
            mask |= uint64_t{1} << p;
        any = true;
        if (i < text.size() && text[i] == ',')
            ++i;
    }
    if (!any)
        return std::nullopt;
    return mask;
}

std::optional<std::string> readFirstLine(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line))
        return std::nullopt;
    return line;
}

// Accepts cpu0 and cpu12; rejects cpufreq, cpuidle and the bare name cpu.
bool isProcessorDirectoryName(const std::string& name)
{
    return name.size() > 3 && name.compare(0, 3, "cpu") == 0 &&
           std::all_of(name.begin() + 3, name.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

} // namespace

bool realtimeAllowed()
{
    const char* value = std::getenv("KORVAT_NO_REALTIME");
    return value == nullptr || value[0] == '\0' || std::strcmp(value, "0") == 0;
}

std::optional<uint64_t> processAffinityMask()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return std::nullopt;
    // Only processors 0 to 63 fit the mask.
    uint64_t mask = 0;
    for (int p = 0; p < 64; ++p)
        if (CPU_ISSET(p, &set))
            mask |= uint64_t{1} << p;
    return mask;
}

std::optional<std::vector<uint64_t>> physicalCoreMasks(const std::string& cpuDirectory)
{
    namespace fs = std::filesystem;
    std::error_code error;
    // The error_code overload reports a directory that cannot be opened as nothing rather than an
    // exception.
    fs::directory_iterator entries(cpuDirectory, error);
    if (error)
        return std::nullopt;

    std::vector<uint64_t> cores;
    for (const fs::directory_entry& entry : entries)
    {
        if (!isProcessorDirectoryName(entry.path().filename().string()))
            continue;
        // Offline processors have no topology; "core_cpus_list" is the newer
        // name of the same list.
        std::optional<std::string> siblings =
            readFirstLine(entry.path() / "topology" / "thread_siblings_list");
        if (!siblings)
            siblings = readFirstLine(entry.path() / "topology" / "core_cpus_list");
        if (!siblings)
            continue;
        // Siblings of one core list the same processors, so each mask is kept once: cpu0 and cpu4
        // both reading "0,4" give a single 0x11. A mask of 0 means every processor of that core is
        // numbered 64 or above.
        const std::optional<uint64_t> mask = parseProcessorList(*siblings);
        if (mask && *mask != 0 && std::find(cores.begin(), cores.end(), *mask) == cores.end())
            cores.push_back(*mask);
    }
    if (cores.empty())
        return std::nullopt;
    // Sorting by the lowest set bit orders the cores by their lowest processor, so 0x11 comes
    // before 0x22.
    std::sort(cores.begin(), cores.end(),
              [](uint64_t a, uint64_t b) { return std::countr_zero(a) < std::countr_zero(b); });
    return cores;
}

int currentProcessor()
{
    // sched_getcpu gives -1 when it fails, which passes straight through.
    return sched_getcpu();
}

ThreadHandle currentThreadHandle()
{
    return pthread_self();
}

std::optional<ProcessorSet> threadAffinity(ThreadHandle thread)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (pthread_getaffinity_np(thread, sizeof set, &set) != 0)
        return std::nullopt;
    return fromCpuSet(set);
}

bool setThreadAffinity(ThreadHandle thread, const ProcessorSet& processors)
{
    // An empty set is refused here without a system call.
    if (processors.none())
        return false;
    const cpu_set_t set = toCpuSet(processors);
    return pthread_setaffinity_np(thread, sizeof set, &set) == 0;
}

bool setThreadAffinityMask(ThreadHandle thread, uint64_t mask)
{
    // The 64-bit mask fills bits 0 to 63 of the bitset; higher processors are left out.
    return setThreadAffinity(thread, ProcessorSet(mask));
}

bool setCurrentThreadTimeCritical()
{
    // While real-time use is switched off, the request counts as met, so callers report no
    // failure.
    if (!realtimeAllowed())
        return true;
    // High, but below the top levels that the kernel's own threads may use.
    sched_param parameters{};
    // With the usual Linux range of 1 to 99 this gives 90; max keeps a narrower range from going
    // below its minimum.
    parameters.sched_priority =
        std::max(sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO) - 9);
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
}

void setCurrentThreadFlushDenormals()
{
    // ORs both bits into the current MXCSR, so the other fields, such as the rounding mode and
    // exception masks, are kept.
    _mm_setcsr(_mm_getcsr() | flushToZero | denormalsAreZero);
}

bool currentThreadFlushesDenormals()
{
    const unsigned csr = _mm_getcsr();
    // Both bits must be set; one alone counts as not flushing.
    return (csr & flushToZero) != 0 && (csr & denormalsAreZero) != 0;
}

} // namespace korvat
