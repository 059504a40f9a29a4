#pragma once

#include <complex>
#include <cstdint>
#include <initializer_list>
#include <numbers>
#include <vector>

#include "engine/encoder/Direction.h"
#include "engine/encoder/QuorFilter.h"
#include "engine/encoder/RawAmbixFilter.h"
#include "engine/encoder/Wavenumbers.h"
#include "engine/graph/Graph.h"
#include "engine/model/VelkaronArray.h"

namespace korvat::test
{

// source -> stages -> sink for spectral frames: the source gets the format (rate, transform size,
// a hop of a quarter of it, channels), the chain is linked and started.
inline void startSpectralChain(AudioSource& source, std::initializer_list<AudioNodeBase*> stages,
                               AudioSink& sink, double fs, int fftSize, int channels)
{
    source.fs = fs;
    source.n = fftSize / 4;
    source.nch = channels;
    source.fftSize = fftSize;
    AudioNodeBase* from = &source;
    for (AudioNodeBase* stage : stages)
    {
        connect(from, stage);
        from = stage;
    }
    connect(from, &sink);
    source.start(nullptr);
}

// source (84 capsule spectra) -> RawAmbixFilter -> QuorFilter (or nothing) -> sink, started, with
// the encoder's bin ranges set (and the core's noise model, when the core is linked) as a
// first-generation node's start sets them. The QuorFilter is the encoder's band source either
// way; unlinked, it is never started and has no core.
struct AmbixChain
{
    AmbixChain(int order, double fs, int fftSize, bool withCore, ParPool* pool = nullptr)
        : core(order, 0.05f, 0.1f, 1000.0f, pool), encoder(order, &core, 2, pool)
    {
        if (withCore)
            startSpectralChain(source, {&encoder, &core}, sink, fs, fftSize, 84);
        else
            startSpectralChain(source, {&encoder}, sink, fs, fftSize, 84);
        encoder.updateBandRanges();
    }

    int bins() const { return source.fftSize / 2 + 1; }

    std::complex<double> encoderAt(int c, int q, int j) const
    {
        const SplitView<3>& e = encoder.encoder.view;
        const int64_t at = (int64_t{c} * 84 + q) * bins() + j;
        return {e.re[at], e.im[at]};
    }

    // The encoder's channel c at bin j applied to capsule values, in double.
    std::complex<double> encode(int c, int j,
                                const std::vector<std::complex<double>>& capsules) const
    {
        std::complex<double> sum = 0.0;
        for (int q = 0; q < 84; ++q)
            sum += encoderAt(c, q, j) * capsules[size_t(q)];
        return sum;
    }

    AudioSource source;
    QuorFilter core;
    RawAmbixFilter encoder;
    AudioSink sink;
};

// The array model's capsule pressures for a unit plane wave from d at bin j of an fftSize-point
// transform at fs, with the speed of sound at `celsius`.
inline std::vector<std::complex<double>> capsulePressures(const Direction& d, int j, double fs,
                                                          int fftSize, float celsius)
{
    std::vector<std::complex<double>> p(84);
    const double k = 2.0 * std::numbers::pi * j * fs / fftSize / speedOfSound(celsius);
    velkaronArray().planeWaveResponse(k, toUnitVector(d), p);
    return p;
}

} // namespace korvat::test
