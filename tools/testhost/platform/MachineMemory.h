#pragma once

#include <cstdint>

namespace korvat
{

// The memory this process may hold, in bytes: the least of the machine's physical memory, the
// process's address space and data limits (ulimit -v, -d) and the memory limit of its control
// group (a container's), where these are set. What a run that needs more would get is swapping
// or a failed allocation after its work has begun.
uint64_t usableMemoryBytes();

} // namespace korvat
