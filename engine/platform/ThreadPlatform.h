#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvat {

// The operating-system side of the worker pool and of the thread boundary:
// processor topology, the current processor, thread affinity, real-time
// priority, and the start of every thread the engine creates. Everything above this header speaks
// in processor masks, where bit p stands for logical processor p; masks are 64 bits wide, so
// processors numbered 64 and above are not represented in them.
//
// Threading: every function may be called from any thread. The affinity and
// priority calls are system calls without allocation, so the audio thread may
// use them; the topology readers allocate and belong to set-up code.

// Every logical processor the system can name (up to 1024), so that a thread's
// affinity can be saved and restored exactly, even beyond the 64-bit masks.
using ProcessorSet = std::bitset<1024>;

using ThreadHandle = std::thread::native_handle_type;

// False when the environment variable KORVAT_NO_REALTIME is set to anything but
// "" or "0". Tests and CI set it so that a hung test cannot starve the machine:
// the pool then neither pins threads to cores nor raises their priority.
bool realtimeAllowed();

// Processors this process may run on (the low 64 of them), or nothing when the
// system refuses to tell.
std::optional<uint64_t> processAffinityMask();

// The logical processors of every physical core of the machine (those sharing
// one core are its hardware-thread siblings), ordered by the lowest processor of
// each core. Read from the kernel's topology files under cpuDirectory; nothing
// when none can be read. A core whose processors are all numbered 64 or above is
// left out.
std::optional<std::vector<uint64_t>>
physicalCoreMasks(const std::string& cpuDirectory = "/sys/devices/system/cpu");

// Number of the logical processor the calling thread runs on right now; -1 when
// the system cannot tell.
int currentProcessor();

ThreadHandle currentThreadHandle();

std::optional<ProcessorSet> threadAffinity(ThreadHandle thread);

// False, and the thread's affinity unchanged, when the system refuses (an empty
// set always is refused).
bool setThreadAffinity(ThreadHandle thread, const ProcessorSet& processors);
bool setThreadAffinityMask(ThreadHandle thread, uint64_t mask);

// Raises the calling thread to the time-critical real-time priority shared by
// the pool's workers and the thread-boundary threads (first-in-first-out
// scheduling at a high fixed priority). Returns false when the system refuses;
// the thread then goes on at its normal priority. Does nothing and returns true
// while real-time use is switched off (realtimeAllowed).
bool setCurrentThreadTimeCritical();

// Sets flush-to-zero and denormals-are-zero for the calling thread's vector and
// scalar float arithmetic (SSE and AVX; the MXCSR register): results below the
// normal range become 0 and such operands read as 0, so recursive filters that
// decay into silence do not fall into the slow subnormal range (or a subnormal
// limit cycle that never reaches 0).
void setCurrentThreadFlushDenormals();

// Whether flush-to-zero and denormals-are-zero are both set on the calling thread.
bool currentThreadFlushesDenormals();

// Starts a thread that runs body with flush-to-zero and denormals-are-zero set.
// A new thread inherits its creator's floating-point mode, whatever that thread
// chose (a host's threads usually keep subnormals), so every thread the engine
// creates (pool workers, thread boundaries, metadata threads, simulated devices)
// starts here. Throws std::system_error when the thread cannot be created.
template <typename Body> std::thread startEngineThread(Body body)
{
    return std::thread(
        [body = std::move(body)]() mutable
        {
            setCurrentThreadFlushDenormals();
            body();
        });
}

} // namespace korvat
