#pragma once

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstdint>
#include <initializer_list>

#include <benchmark/benchmark.h>

#include "engine/dsp/Blas.h"
#include "engine/graph/Graph.h"
#include "engine/platform/OpenBlasLibrary.h"
#include "engine/platform/ThreadPlatform.h"

namespace korvat::bench
{

// The benchmarks that reach BLAS run it on one thread, as the chains do (the pool supplies the
// parallelism). Without the library the benchmark is marked skipped and false comes back.
inline bool singleThreadBlas(benchmark::State& state)
{
    if (!openBlas().isLoaded())
    {
        state.SkipWithError("OpenBLAS is not loaded");
        return false;
    }
    openblas_set_num_threads(1);
    return true;
}

// The calling thread as a host's audio thread for the lifetime of this object: raised to the
// time-critical priority of the pool's workers (when real-time use is allowed and the system
// lets it), and woken at the start of every block's period in real time, so that a run sees the
// scheduling a host gives its callbacks rather than callbacks back to back. The thread's
// scheduling is restored at the end.
class HostAudioThread
{
public:
    explicit HostAudioThread(double blockSeconds)
        : periodNanoseconds(static_cast<int64_t>(blockSeconds * 1e9))
    {
        pthread_getschedparam(pthread_self(), &savedPolicy, &savedParameters);
        raised = realtimeAllowed() && setCurrentThreadTimeCritical();
        clock_gettime(CLOCK_MONOTONIC, &next);
    }

    ~HostAudioThread() { pthread_setschedparam(pthread_self(), savedPolicy, &savedParameters); }

    HostAudioThread(const HostAudioThread&) = delete;
    HostAudioThread& operator=(const HostAudioThread&) = delete;

    // Sleeps until the next block is due.
    void waitForNextBlock()
    {
        next.tv_nsec += periodNanoseconds;
        while (next.tv_nsec >= 1000000000)
        {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }

    // Whether the thread runs at the raised priority.
    bool realTime() const { return raised; }

private:
    int64_t periodNanoseconds;
    int savedPolicy = SCHED_OTHER;
    sched_param savedParameters{};
    bool raised = false;
    timespec next{};
};

// Links source -> stages -> sink, gives the source a time-domain format (rate, block length,
// channels; the format spreads along the chain) and starts it.
inline void startBlockChain(AudioSource& source, std::initializer_list<AudioNodeBase*> stages,
                            AudioSink& sink, double fs, int frames, int channels)
{
    AudioNodeBase* previous = &source;
    for (AudioNodeBase* stage : stages)
    {
        connect(previous, stage);
        previous = stage;
    }
    connect(previous, &sink);
    source.setFs(fs, nullptr);
    source.setN(frames, nullptr);
    source.setNch(channels, nullptr);
    source.start(nullptr);
}

// The same for a source of spectral frames in the format of `format` (rate, hop, channels and
// transform size), whose buffer the caller fills and emits.
inline void startFrameChain(AudioSource& source, std::initializer_list<AudioNodeBase*> stages,
                            AudioSink& sink, const AudioNode& format)
{
    source.fs = format.fs;
    source.n = format.n;
    source.nch = format.nch;
    source.fftSize = format.fftSize;
    AudioNodeBase* previous = &source;
    for (AudioNodeBase* stage : stages)
    {
        connect(previous, stage);
        previous = stage;
    }
    connect(previous, &sink);
    source.start(nullptr);
}

} // namespace korvat::bench
