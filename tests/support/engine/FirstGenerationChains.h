#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "engine/encoder/Wavenumbers.h"
#include "engine/model/VelkaronArray.h"
#include "support/engine/HostChainRig.h"

namespace korvat::test
{

// The plug-in's values for a first-generation node of the given order and kind; makeNode() or
// makeNode(clock) for the rigs.
template <typename Node> struct FirstGenerationArguments
{
    int order;
    bool useCore;
    ParPool* pool;
    float blockPeriod = 0.004f;
    float metadataPeriod = 1.0f;

    Node operator()() const
    {
        return Node(order, useCore, pool, blockPeriod, 0.003f, 0.05f, 0.1f, 1000.0f, 2,
                    metadataPeriod, 8388608.0f, true);
    }
    template <typename Clock> Node operator()(Clock& clock) const
    {
        return Node(order, useCore, pool, blockPeriod, 0.003f, 0.05f, 0.1f, 1000.0f, 2,
                    metadataPeriod, 8388608.0f, true, clock);
    }
};

// What the first-generation chains give away against the bounds of expectHarmonicsOfPlaneWave:
// without the live chains' de-emphasis every frame loses its bin 0 in full (the live encoder's
// table, divided by the de-emphasis term, has almost nothing there), which costs the omni a
// little around 100 Hz, and the core weighs the bins of a band alike (the live one sees them
// through the de-emphasis term), which costs the highest order a little near 1 kHz.
constexpr double firstGenerationSlackDb = 2.0;

// A host rig whose callbacks gather everything the host received.
template <typename Node> struct RecordingHostRig : HostRig<Node>
{
    using HostRig<Node>::HostRig;

    // Pushes `signal` (frames x the source's channels) callback by callback; what the sink
    // received is appended to output.
    void run(const std::vector<float>& signal)
    {
        const int64_t channels = this->source.nch;
        const int64_t block = int64_t{this->frames} * channels;
        std::vector<float> buffer(static_cast<size_t>(block));
        for (int64_t at = 0; at + block <= static_cast<int64_t>(signal.size()); at += block)
        {
            std::copy(signal.begin() + at, signal.begin() + at + block, buffer.begin());
            const Block b = this->push(buffer.data());
            output.insert(output.end(), b.data, b.data + b.frames * b.nch);
            outputChannels = b.nch > 0 ? b.nch : outputChannels;
            ++callbacks;
            if (b.frames != this->frames)
                ++shortCallbacks;
        }
    }

    std::vector<float> output;
    int64_t outputChannels = 0;
    int64_t callbacks = 0;
    int64_t shortCallbacks = 0;
};

// The delay (in samples, 0 ... maxLag) at which channel 0 of an interleaved output lines up best
// with a source signal, over `length` source samples from sourceFirst on: the peak of their
// cross-correlation. Channel 0 of an encoding is the pressure at the array's centre, the source
// itself seen through the chain.
inline int64_t omniDelay(const std::vector<float>& output, int64_t channels,
                         const std::vector<float>& source, int64_t sourceFirst, int64_t length,
                         int64_t maxLag)
{
    int64_t best = 0;
    double bestValue = -HUGE_VAL;
    for (int64_t lag = 0; lag <= maxLag; ++lag)
    {
        if ((sourceFirst + lag + length) * channels > static_cast<int64_t>(output.size()))
            break;
        double sum = 0.0;
        for (int64_t t = 0; t < length; ++t)
            sum += double(output[size_t((sourceFirst + lag + t) * channels)]) *
                   source[size_t(sourceFirst + t)];
        if (sum > bestValue)
        {
            bestValue = sum;
            best = lag;
        }
    }
    return best;
}

// The first-generation chains' low-frequency limit of order n at f Hz, in double: the reciprocal
// of (1 - i n fc / f)^n with fc = speedOfSound(25) / radius x 0.125 (orders 0 and 1: 1).
inline std::complex<double> lowFrequencyLimit(int n, double f)
{
    if (n < 2)
        return 1.0;
    const double fc = speedOfSound(25.0f) / 0.0625f * 0.125f;
    return 1.0 / std::pow(std::complex<double>(1.0, -n * fc / f), n);
}

} // namespace korvat::test
