#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/filters/OverlapAddIn.h"
#include "engine/filters/OverlapAddOut.h"
#include "engine/graph/Graph.h"
#include "engine/parallel/ParPool.h"
#include "support/engine/CapturingSink.h"
#include "support/engine/RandomSignals.h"
#include "support/engine/ReferenceDft.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

// Multiplies every channel's spectrum by the transform of a short impulse response: between the
// two transforms it makes them a convolution by overlap-add.
class SpectralFir : public Filter
{
public:
    SpectralFir(std::vector<double> taps) : taps(std::move(taps)) {}

    void processFrame(Frame frame, unsigned advance, AudioNodeBase* from) override
    {
        if (from != &in)
            return Filter::processFrame(frame, advance, from);
        if (response.size() != static_cast<size_t>(frame.bins))
        {
            const int size = static_cast<int>(2 * (frame.bins - 1));
            std::vector<double> padded(static_cast<size_t>(size), 0.0);
            std::copy(taps.begin(), taps.end(), padded.begin());
            std::vector<double> re, im;
            test::ReferenceDft(size).transform(padded, re, im);
            response.resize(re.size());
            for (size_t k = 0; k < re.size(); ++k)
                response[k] = {re[k], im[k]};
        }
        for (int64_t c = 0; c < frame.nch; ++c)
            for (int64_t k = 0; k < frame.bins; ++k)
            {
                const int64_t at = c * frame.channelStride + k * frame.binStride;
                const std::complex<double> v =
                    std::complex<double>(frame.re[at], frame.im[at]) * response[size_t(k)];
                frame.re[at] = static_cast<float>(v.real());
                frame.im[at] = static_cast<float>(v.imag());
            }
        out.processFrame(frame, advance, this);
    }

    std::vector<double> taps;
    std::vector<std::complex<double>> response;
};

// source -> OverlapAddIn -> (nothing, or a spectral filter) -> OverlapAddOut -> capturing sink.
struct PlainChain
{
    PlainChain(int n, int nch, ParPool* pool, Filter* between = nullptr)
        : transformIn(0.003f, pool), transformOut(pool)
    {
        source.fs = 48000.0;
        source.n = n;
        source.nch = nch;
        if (between != nullptr)
            connectChain({&source, &transformIn, between, &transformOut, &sink});
        else
            connectChain({&source, &transformIn, &transformOut, &sink});
        source.start(nullptr);
    }

    AudioSource source;
    OverlapAddIn transformIn;
    OverlapAddOut transformOut;
    test::CapturingSink sink;
};

// Pushes the signal (frames x nch) in blocks whose lengths cycle through `lengths`.
void pushInBlocks(PlainChain& chain, std::vector<float>& signal, const std::vector<int>& lengths)
{
    const int nch = chain.source.nch;
    const int64_t frames = static_cast<int64_t>(signal.size()) / nch;
    int64_t at = 0;
    for (size_t i = 0; at < frames; ++i)
    {
        const int64_t length = std::min<int64_t>(lengths[i % lengths.size()], frames - at);
        chain.source.process(Block{length, nch, signal.data() + at * nch}, nullptr);
        at += length;
    }
}

TEST(OverlapAddOut, FramesAreNotTapered)
{
    PlainChain chain(192, 2, nullptr);
    ASSERT_EQ(chain.transformOut.taper.view.extents[0], 0);
    std::vector<float> block(192 * 2, 1.0f);
    chain.source.process(Block{192, 2, block.data()}, nullptr);
    // The frame is the block of ones, then zeros: nothing is faded at either end.
    for (int ch = 0; ch < 2; ++ch)
        for (int k = 0; k < 1024; ++k)
            ASSERT_NEAR(chain.transformOut.output.row(ch)[k], k < 192 ? 1.0f : 0.0f, 1e-6f)
                << "channel " << ch << " column " << k;
}

// With nothing between the transforms the output is the input, undelayed, whatever the lengths
// of the blocks (up to n), scaled by the gain from the frame after a change.
TEST(OverlapAddOut, ReconstructsTheInputWithoutDelay)
{
    for (int threads : {1, 3})
    {
        ParPool pool(threads, 0);
        PlainChain chain(192, 3, &pool);
        std::vector<float> signal = test::randomFloats(size_t(4000 * 3), 4);
        pushInBlocks(chain, signal, {192, 100, 192, 7, 150});
        ASSERT_EQ(chain.sink.samples.size(), signal.size());
        for (size_t i = 0; i < signal.size(); ++i)
            ASSERT_NEAR(chain.sink.samples[i], signal[i], 2e-5f) << "sample " << i;

        chain.transformOut.gain.store(0.5f);
        std::vector<float> more = test::randomFloats(size_t(192 * 3), 5);
        chain.source.process(Block{192, 3, more.data()}, nullptr);
        for (size_t i = 0; i < more.size(); ++i)
            ASSERT_NEAR(chain.sink.samples[signal.size() + i], 0.5f * more[i], 2e-5f);
    }
}

// A spectral filter between the transforms gives the linear convolution of the input with its
// impulse response (as long as N - n + 1 samples here), computed directly in double.
TEST(OverlapAddOut, SpectralFilterBetweenGivesTheLinearConvolution)
{
    const int n = 192, nch = 2;
    std::vector<double> taps(1024 - n + 1);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (size_t t = 0; t < taps.size(); ++t)
        taps[t] = uniform(rng) * std::exp(-static_cast<double>(t) / 200.0);
    SpectralFir fir(taps);
    PlainChain chain(n, nch, nullptr, &fir);
    ASSERT_EQ(chain.sink.n, n);
    std::vector<float> signal = test::randomFloats(size_t(3000 * nch), 8);
    pushInBlocks(chain, signal, {192, 64, 192, 192, 31});

    const int64_t frames = static_cast<int64_t>(signal.size()) / nch;
    ASSERT_EQ(static_cast<int64_t>(chain.sink.samples.size()), frames * nch);
    for (int64_t t = 0; t < frames; t += 7)
        for (int ch = 0; ch < nch; ++ch)
        {
            double expected = 0.0;
            double magnitude = 0.0;
            for (int64_t m = 0; m < static_cast<int64_t>(taps.size()) && m <= t; ++m)
            {
                const double term = taps[size_t(m)] * signal[size_t((t - m) * nch + ch)];
                expected += term;
                magnitude += std::fabs(term);
            }
            ASSERT_NEAR(chain.sink.samples[size_t(t * nch + ch)], expected, 1e-5 * magnitude)
                << "frame " << t << " channel " << ch;
        }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
