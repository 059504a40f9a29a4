#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvat {

// Physical cores as processor masks (bit p = logical processor p), and the
// assignment of the pool's workers to them.

// The mask of every physical core that shares at least one processor with the
// process's affinity, in the machine's core order. Each mask is whole: it keeps
// processors outside the process's affinity. Empty, after writing "Error getting
// process affinity mask" or "Error getting processor info" to the standard
// error stream, when the system cannot tell.
std::vector<uint64_t> coreMasks();

// The pure part of coreMasks: those of cores that share a processor with
// processMask, in their order.
std::vector<uint64_t> usableCoreMasks(uint64_t processMask, std::span<const uint64_t> cores);

int physicalCoreCount();

// Index of the first mask that holds processor (taken modulo 64); 0 when none
// does, or when processor is negative (unknown).
int coreOfProcessor(std::span<const uint64_t> masks, int processor);

// The highest other processor of the first core that holds processor (modulo
// 64); 0 when that core has no other processor or no core holds it.
int siblingProcessor(std::span<const uint64_t> masks, int processor);

// Spreads the pool's workers over the cores that the calling thread leaves
// free. The caller keeps core callerCore; with avoidCore0 and a caller away from
// core 0, core 0 stays free as well. The e remaining cores, numbered 0 ... e - 1
// in mask order, are cut into nThreads shares at floor(i * e / nThreads), with
// nThreads = workerMasks.size() + 1: worker i (stored at workerMasks[i - 1])
// gets share i, and worker 1 also share 0, which belongs to the caller. A worker
// whose share holds no core gets mask 0.
//
// Allocates nothing: the pool calls it on the audio thread for every pass.
void assignWorkerCores(std::span<const uint64_t> coreMasks, int callerCore, bool avoidCore0,
                       std::span<uint64_t> workerMasks);

} // namespace korvat
