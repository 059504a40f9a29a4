#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engine/filters/OverlapAddIn.h"
#include "engine/graph/Graph.h"
#include "support/engine/CapturingSink.h"
#include "support/engine/RandomSignals.h"
#include "support/engine/ReferenceDft.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

// source -> OverlapAddIn (0.003 s padding) -> capturing sink.
struct PlainInChain
{
    PlainInChain(double fs, int n, int nch) : transform(0.003f, nullptr)
    {
        source.fs = fs;
        source.n = n;
        source.nch = nch;
        connectChain({&source, &transform, &sink});
        source.start(nullptr);
    }

    void push(std::vector<float>& samples, int frames)
    {
        source.process(Block{frames, source.nch, samples.data()}, nullptr);
    }

    AudioSource source;
    OverlapAddIn transform;
    test::CapturingSink sink;
};

// The last emitted spectrum of every channel against the DFT of the block alone, zero-padded to
// N: the samples sit unweighted at the start of the frame.
void expectBlockSpectrum(const PlainInChain& chain, const std::vector<float>& block, int frames)
{
    const int fftSize = chain.sink.fftSize;
    const int bins = fftSize / 2 + 1;
    const int nch = chain.source.nch;
    const std::vector<float>& planes = chain.sink.spectra.back();
    test::ReferenceDft dft(fftSize);
    std::vector<double> re, im;
    for (int ch = 0; ch < nch; ++ch)
    {
        std::vector<double> frame(static_cast<size_t>(fftSize), 0.0);
        double magnitude = 0.0;
        for (int i = 0; i < frames; ++i)
        {
            frame[static_cast<size_t>(i)] = block[static_cast<size_t>(i * nch + ch)];
            magnitude += std::fabs(frame[static_cast<size_t>(i)]);
        }
        dft.transform(frame, re, im);
        for (int k = 0; k < bins; ++k)
        {
            ASSERT_NEAR(planes[static_cast<size_t>(ch * bins + k)], re[static_cast<size_t>(k)],
                        2e-6 * magnitude)
                << "channel " << ch << " bin " << k;
            ASSERT_NEAR(planes[static_cast<size_t>((nch + ch) * bins + k)],
                        im[static_cast<size_t>(k)], 2e-6 * magnitude)
                << "channel " << ch << " bin " << k;
        }
    }
}

TEST(OverlapAddIn, SizeRuleOfTheHannTransformWithoutItsDelay)
{
    struct Case
    {
        double fs;
        int n;
        int fftSize;
    };
    for (const Case c : {Case{48000.0, 192, 1024}, Case{44100.0, 128, 512}})
    {
        PlainInChain chain(c.fs, c.n, 2);
        EXPECT_EQ(chain.sink.fftSize, c.fftSize) << c.fs;
        EXPECT_EQ(chain.sink.n, c.n);
        const Latency latency = chain.transform.latency();
        EXPECT_TRUE(latency.valid);
        EXPECT_EQ(latency.seconds, 0.0);
    }
    OverlapAddIn unformatted(0.003f, nullptr);
    EXPECT_FALSE(unformatted.latency().valid);
}

// Every frame holds its own block alone, from column 0 on, and goes out with the block's length
// as its advance, the first frame after a start included. A shorter block leaves nothing of the
// longer one before it; an empty block or one longer than n gives advance 0 and changes nothing.
TEST(OverlapAddIn, EachFrameIsItsOwnBlockUnweighted)
{
    const int n = 192, nch = 3;
    PlainInChain chain(48000.0, n, nch);
    std::vector<float> first = test::randomFloats(size_t(n * nch), 1);
    chain.push(first, n);
    ASSERT_EQ(chain.sink.advances.size(), 1u);
    EXPECT_EQ(chain.sink.advances[0], static_cast<unsigned>(n));
    expectBlockSpectrum(chain, first, n);

    std::vector<float> shorter = test::randomFloats(size_t(n * nch), 2);
    chain.push(shorter, 100);
    EXPECT_EQ(chain.sink.advances.back(), 100u);
    expectBlockSpectrum(chain, shorter, 100);
    for (int ch = 0; ch < nch; ++ch)
        for (int k = 0; k < chain.sink.fftSize; ++k)
            ASSERT_EQ(chain.transform.frame.row(ch)[k],
                      k < 100 ? shorter[static_cast<size_t>(k * nch + ch)] : 0.0f);

    const std::vector<float> frameBefore(chain.transform.frame.data,
                                         chain.transform.frame.data + nch * chain.sink.fftSize);
    std::vector<float> longer = test::randomFloats(size_t((n + 1) * nch), 3);
    for (int frames : {0, n + 1})
    {
        chain.push(longer, frames);
        EXPECT_EQ(chain.sink.advances.back(), 0u) << frames;
        EXPECT_TRUE(std::equal(frameBefore.begin(), frameBefore.end(), chain.transform.frame.data))
            << frames;
    }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
