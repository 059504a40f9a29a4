#pragma once

#include <atomic>
#include <barrier>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/parallel/EventLog.h"
#include "engine/platform/WakeSignal.h"

namespace korvat {

// Work that the pool runs on every one of its threads at once. The task divides
// the work itself, typically through an atomic counter of work items that each
// thread advances until none is left; a thread that finds nothing left returns.
// run must be safe on several threads at once and may run more than once on one
// thread within a pass.
class ParTask
{
public:
    virtual void run() = 0;
    virtual ~ParTask() = default;
};

// Threads that run a task: requested when 1 <= requested < cores, else one per
// physical core (-1 asks for that). Never fewer than one, so a request of 0 or
// below -1, or a machine whose cores cannot be read, still gives a working pool.
int poolThreadCount(int requested, int cores);

// A fixed set of worker threads that run a ParTask together with the calling
// thread. Created once and shared by every chain; the workers sleep on a
// semaphore between tasks.
//
// On machines with more logical processors than physical cores the pool pins
// the caller to its own core and each worker to a share of the other cores
// (core 0 left free) for the length of a pass, then gives the caller back its
// own affinity exactly. Workers run at time-critical priority. Both stay off
// while realtimeAllowed() is false.
//
// Threading: run is called by one thread at a time (the host's audio thread or
// a thread-boundary thread); it allocates nothing and takes no lock. The
// constructor, destructor, startWorkers, stopWorkers and setMode run on a
// control thread while no pass is running. logBegin, logEnd and logMark may be
// called from any thread; events is read by the CPU plot while they do.
class ParPool
{
public:
    // requested: the setting "nthreads" or -1 (see poolThreadCount). mode is only
    // stored. Starts the workers before returning.
    ParPool(int requested, int mode);
    ~ParPool();
    ParPool(const ParPool&) = delete;
    ParPool& operator=(const ParPool&) = delete;

    // Runs task on the calling thread and on every worker; returns when all have
    // finished. With fewer than two threads the task runs inline, with no
    // events logged and no affinity touched. Each of the nThreads - 1 permits
    // leads to one task run, so a fast worker may run the task twice in a pass
    // and a slow one not at all.
    void run(ParTask& task);

    void startWorkers();
    // Wakes every worker to end and joins them. Never call during run.
    void stopWorkers();
    // Restarts the workers when mode differs from the stored one.
    void setMode(int newMode);

    // Append a busy-begin, busy-end or mark event for the calling thread.
    void logBegin();
    void logEnd();
    void logMark();

    int threadCount() const { return nThreads; }
    int getMode() const { return mode; }
    bool pinsToCores() const { return pinToCores; }
    bool avoidsCore0() const { return avoidCore0; }

    // 0 on the thread that starts the workers and on every thread that never
    // sets it (the host's audio thread, a thread-boundary thread); i on worker i.
    // A device thread sets it to threadCount() so the CPU plot gives it a row.
    static thread_local int threadIndex;

    // Written by every pool thread, read by the CPU plot.
    EventLog events{5000};

private:
    void workerLoop();
    void log(int32_t kind);

    bool pinToCores = false;
    bool avoidCore0 = false;
    int mode = 0;
    std::vector<uint64_t> coreMasks;
    int nThreads = 1;
    std::atomic<bool> stopping{false};
    std::vector<std::thread> workers;
    // Published before the permits are released; read by a worker after it has
    // acquired one, so the semaphore orders the two.
    std::atomic<ParTask*> task{nullptr};
    // One permit per worker per pass (and per worker at stop). Several workers wait on it at
    // once: libstdc++ 12's std::counting_semaphore can then leave one asleep with a permit free.
    WakeSignal permits;
    // nThreads participants: the caller arrives and waits, each worker arrives
    // without waiting once at start-up and once after every task run.
    std::barrier<> barrier;
    // The mask each worker gets in the current pass; sized at construction so a
    // pass allocates nothing.
    std::vector<uint64_t> workerMasks;
};

} // namespace korvat
