#include <vector>

#include <benchmark/benchmark.h>

#include "engine/parallel/EventLog.h"
#include "engine/parallel/ParPool.h"
#include "engine/tracking/BufferTracker.h"

namespace korvat
{
namespace
{

// What the diagnostic plots read from a running chain besides the array core's matrices (those
// are QuorCopyMatrices and QuorCopyWeightedBand): the worker pool's event log (the CPU plot, 30
// times a second) and a buffer tracker's histories (the buffer plots, 60 times a second), each
// copied whole into storage kept from the previous copy, as the plots do. Both are read without a
// lock, so the audio side never waits for them; these rows are the reading thread's cost.
// counters: readsPerSecond, the plot's refresh rate.
void BM_PlotReadPoolEvents(benchmark::State& state)
{
    EventLog log(5000);
    for (int64_t k = 0; k < 7000; ++k)
        log.write({k, int32_t(k % 8), int32_t(k % 4), EventLog::kindMark});
    std::vector<PoolEvent> snapshot;
    log.copyTo(snapshot);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(log.copyTo(snapshot));
        benchmark::DoNotOptimize(snapshot.data());
    }
    state.counters["readsPerSecond"] = 30.0;
}

void BM_PlotReadTrackerHistory(benchmark::State& state)
{
    BufferTracker tracker(0.1f);
    TrackerHistory history;
    tracker.copyHistory(history);
    for (auto _ : state)
    {
        tracker.copyHistory(history);
        benchmark::DoNotOptimize(history.delays.data());
    }
    state.counters["readsPerSecond"] = 60.0;
}

BENCHMARK(BM_PlotReadPoolEvents)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlotReadTrackerHistory)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace korvat
