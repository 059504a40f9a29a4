/*
 * Keeps nThreads - 1 worker threads asleep on a shared permit signal and runs one ParTask on all
 * of them plus the calling thread. run publishes the task, optionally pins the caller and the
 * workers to cores, hands out one permit per worker, runs the task itself and then waits on the
 * barrier until every worker has arrived after its run. The workers and the caller log busy
 * periods to events, stamped with the steady clock and their threadIndex.
 */
#include "engine/parallel/ParPool.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "engine/parallel/CoreMasks.h"
#include "engine/platform/ThreadPlatform.h"

namespace korvat {

thread_local int ParPool::threadIndex = 0;

int poolThreadCount(int requested, int cores)
{
    // For example, requested 4 on 8 cores gives 4, while -1 or 12 on 8 cores gives 8.
    const int count = (requested < cores && requested != -1) ? requested : cores;
    // With no readable cores (0) the count is still 1.
    return count < 1 ? 1 : count;
}

ParPool::ParPool(int requested, int initialMode)
    : mode(initialMode), coreMasks(korvat::coreMasks()),
      nThreads(poolThreadCount(requested, static_cast<int>(coreMasks.size()))), barrier(nThreads),
      workerMasks(static_cast<size_t>(nThreads - 1), 0)
{
    // Pin only where logical processors outnumber physical cores: there two pool
    // threads on one core would share its execution units.
    const int cores = static_cast<int>(coreMasks.size());
    const int logical = static_cast<int>(std::thread::hardware_concurrency());
    // Both flags depend on this one test, so a pool either does both or neither.
    pinToCores = avoidCore0 = cores > 0 && cores < logical && realtimeAllowed();
    startWorkers();
}

ParPool::~ParPool()
{
    stopWorkers();
}

void ParPool::startWorkers()
{
    threadIndex = 0;
    workers.reserve(static_cast<size_t>(nThreads - 1));
    for (int i = 1; i < nThreads; ++i)
    {
        workers.push_back(startEngineThread(
            [this, i]
            {
                threadIndex = i;
                workerLoop();
            }));
    }
    // Returns only after every worker has set its priority and arrived once, so a first run finds
    // all of them already in their loop.
    barrier.arrive_and_wait();
}

void ParPool::stopWorkers()
{
    stopping.store(true, std::memory_order_release);
    if (!workers.empty())
        permits.give(static_cast<int>(workers.size()));
    for (std::thread& worker : workers)
        worker.join();
    workers.clear();
    // Cleared after the joins, so workers started again later do not exit at once.
    stopping.store(false, std::memory_order_release);
}

void ParPool::setMode(int newMode)
{
    if (newMode == mode)
        return;
    stopWorkers();
    mode = newMode;
    startWorkers();
}

void ParPool::workerLoop()
{
    if (!setCurrentThreadTimeCritical())
        std::fputs("Parallel: Error setting thread priority\n", stderr);
    (void)barrier.arrive();
    for (;;)
    {
        permits.wait();
        if (stopping.load(std::memory_order_acquire))
            return;
        // A null task still leads to the arrival below, so the barrier's count stays in step.
        if (ParTask* current = task.load(std::memory_order_acquire))
        {
            logBegin();
            current->run();
            logEnd();
        }
        (void)barrier.arrive();
    }
}

void ParPool::run(ParTask& work)
{
    if (nThreads < 2)
    {
        work.run();
        return;
    }
    // Stored before the permits are given, so a worker that takes one sees this task.
    task.store(&work, std::memory_order_release);

    std::optional<ProcessorSet> previous;
    if (pinToCores)
    {
        const ThreadHandle self = currentThreadHandle();
        const int callerCore = coreOfProcessor(coreMasks, currentProcessor());
        previous = threadAffinity(self);
        if (!previous || !setThreadAffinityMask(self, coreMasks[static_cast<size_t>(callerCore)]))
        {
            // Without a saved affinity the restore after the pass is skipped.
            previous.reset();
            std::fputs("work::SetThreadGroupAffinity 0 failed\n", stderr);
        }
        assignWorkerCores(coreMasks, callerCore, avoidCore0, workerMasks);
        for (size_t w = 0; w < workers.size(); ++w)
        {
            // A worker without a share of cores keeps the affinity it has.
            if (workerMasks[w] != 0 &&
                !setThreadAffinityMask(workers[w].native_handle(), workerMasks[w]))
                std::fputs("work::SetThreadGroupAffinity i failed\n", stderr);
        }
    }

    permits.give(nThreads - 1);
    work.run();

    // The caller's busy period, opened by whoever called, pauses while it waits.
    logEnd();
    barrier.arrive_and_wait();
    logBegin();

    // previous holds a value only when both the read and the pin succeeded.
    if (previous && !setThreadAffinity(currentThreadHandle(), *previous))
        std::fputs("work::SetThreadGroupAffinity restore failed\n", stderr);
    task.store(nullptr, std::memory_order_relaxed);
}

void ParPool::logBegin()
{
    log(EventLog::kindBusyBegin);
}

void ParPool::logEnd()
{
    log(EventLog::kindBusyEnd);
}

void ParPool::logMark()
{
    log(EventLog::kindMark);
}

void ParPool::log(int32_t kind)
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const int64_t time = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    // Each event carries the time in nanoseconds, the current processor, the thread's row and the
    // kind.
    events.write({time, currentProcessor(), threadIndex, kind});
}

} // namespace korvat
