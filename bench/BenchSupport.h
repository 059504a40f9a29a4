#pragma once

#include <initializer_list>

#include <benchmark/benchmark.h>

#include "engine/dsp/Blas.h"
#include "engine/graph/Graph.h"
#include "engine/platform/OpenBlasLibrary.h"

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
