#include <cfenv>
#include <cmath>
#include <complex>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/encoder/Wavenumbers.h"
#include "engine/filters/LFcutoff.h"
#include "engine/filters/OverlapAddInHann.h"
#include "engine/graph/Graph.h"
#include "support/engine/CapturingSink.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using Complex = std::complex<double>;

// source (spectral frames) -> LFcutoff -> capturing sink.
struct CutoffChain
{
    CutoffChain(float cutoffHz, bool invert, int nch, double fs, int fftSize)
        : cutoff(cutoffHz, invert)
    {
        source.fs = fs;
        source.n = fftSize / 4;
        source.fftSize = fftSize;
        source.nch = nch;
        connectChain({&source, &cutoff, &sink});
        source.start(nullptr);
    }

    int bins() const { return source.fftSize / 2 + 1; }

    // Random spectra in the source's buffer, sent with advance 7.
    void sendNoise(unsigned seed)
    {
        std::mt19937 rng(seed);
        std::normal_distribution<float> gauss;
        for (float& v : source.buffer)
            v = gauss(rng);
        source.emitFrame(7);
    }

    Complex in(int c, int k) const
    {
        const size_t plane = static_cast<size_t>(source.nch * bins());
        const size_t at = static_cast<size_t>(c * bins() + k);
        return {source.buffer[at], source.buffer[plane + at]};
    }

    Complex out(int c, int k) const
    {
        const Frame& f = sink.lastFrame;
        const int64_t at = c * f.channelStride + k * f.binStride;
        return {f.re[at], f.im[at]};
    }

    AudioSource source;
    LFcutoff cutoff;
    test::CapturingSink sink;
};

int orderOf(int acn)
{
    return static_cast<int>(std::sqrt(static_cast<double>(acn)));
}

// (1 - i n fc / f)^n or its reciprocal, in double.
Complex closedForm(int n, double fc, double f, bool invert)
{
    const Complex g = std::pow(Complex(1.0, -n * fc / f), n);
    return invert ? 1.0 / g : g;
}

double db(Complex g)
{
    return 20.0 * std::log10(std::abs(g));
}

// fc of the first-generation chains: the speed of sound at 25 degrees over the array's radius,
// times 0.125 (about 692 Hz).
const float chainCutoff = speedOfSound(25.0f) / 0.0625f * 0.125f;

struct PointCase
{
    std::string name;
    bool invert;
    int order;
    double fs;
    int fftSize;
    float cutoffHz;
    int bin;
    double expectedDb;
    double toleranceDb;

    friend void PrintTo(const PointCase& c, std::ostream* os) { *os << c.name; }
};

class LFcutoffPoints : public testing::TestWithParam<PointCase>
{
};

// Textbook points of the response: magnitudes in dB at the named frequencies, and every bin of
// every channel of the order against the closed form in magnitude and phase.
TEST_P(LFcutoffPoints, MatchesTheClosedForm)
{
    const PointCase& c = GetParam();
    const int nch = (c.order + 1) * (c.order + 1);
    CutoffChain chain(c.cutoffHz, c.invert, nch, c.fs, c.fftSize);
    chain.sendNoise(3);
    ASSERT_EQ(chain.sink.advances.back(), 7u);
    const int acn = c.order * c.order + c.order; // degree 0
    const Complex g = chain.out(acn, c.bin) / chain.in(acn, c.bin);
    EXPECT_NEAR(db(g), c.expectedDb, c.toleranceDb) << c.bin * c.fs / c.fftSize << " Hz";

    const double binHz = c.fs / c.fftSize;
    for (int ch = 0; ch < nch; ++ch)
    {
        const int n = orderOf(ch);
        for (int k = 0; k < chain.bins(); ++k)
        {
            const Complex response = chain.out(ch, k) / chain.in(ch, k);
            if (n < 2)
            {
                // Orders 0 and 1 pass unchanged, bin 0 included.
                ASSERT_EQ(chain.out(ch, k), chain.in(ch, k)) << "channel " << ch << " bin " << k;
                continue;
            }
            if (k == 0)
            {
                ASSERT_EQ(chain.out(ch, 0), Complex(0.0)) << "channel " << ch;
                continue;
            }
            const double x = n * static_cast<double>(c.cutoffHz) / (k * binHz);
            const double magnitude = std::pow(1.0 + x * x, (c.invert ? -0.5 : 0.5) * n);
            const double phase = (c.invert ? 1.0 : -1.0) * n * std::atan(x);
            ASSERT_NEAR(std::abs(response), magnitude, 2e-5 * magnitude)
                << "channel " << ch << " bin " << k;
            ASSERT_NEAR(std::abs(std::arg(response / std::polar(1.0, phase))), 0.0, 2e-5)
                << "channel " << ch << " bin " << k;
        }
    }
}

// Not inverted, order n at n fc: 2^(n/2), +3.01 n dB; inverted, the reciprocal.
// 48 kHz over 1024 points: 46.875 Hz per bin; fc = 10 bins puts n fc on bins 20, 30, 40, 50.
// 48 kHz over 96 points: 500 Hz per bin (1 kHz at bin 2, 10 kHz at bin 20).
INSTANTIATE_TEST_SUITE_P(
    Points, LFcutoffPoints,
    testing::Values(PointCase{"InvertedOrder2AtTwiceFc", true, 2, 48000.0, 1024, 468.75f, 20,
                              -20.0 * std::log10(2.0), 1e-4},
                    PointCase{"InvertedOrder5AtFiveFc", true, 5, 48000.0, 1024, 468.75f, 50,
                              -20.0 * std::log10(std::pow(2.0, 2.5)), 1e-4},
                    PointCase{"InvertedOrder3At1kHzChainCutoff", true, 3, 48000.0, 96, chainCutoff,
                              2, -21.8, 0.05},
                    PointCase{"InvertedOrder2At10kHzChainCutoff", true, 2, 48000.0, 96, chainCutoff,
                              20, -0.16, 0.01},
                    PointCase{"Order2AtTwiceFc", false, 2, 48000.0, 1024, 468.75f, 20,
                              20.0 * std::log10(2.0), 1e-4},
                    PointCase{"Order3AtThreeFc", false, 3, 48000.0, 1024, 468.75f, 30,
                              30.0 * std::log10(2.0), 1e-4},
                    PointCase{"Order4AtFourFc", false, 4, 48000.0, 1024, 468.75f, 40,
                              40.0 * std::log10(2.0), 1e-4},
                    PointCase{"Order5AtFiveFc", false, 5, 48000.0, 1024, 468.75f, 50,
                              50.0 * std::log10(2.0), 1e-4}),
    [](const testing::TestParamInfo<PointCase>& info) { return info.param.name; });

// The response is designed without dividing by bin 0's frequency of 0 (a host that traps
// floating-point exceptions would stop there).
TEST(LFcutoff, DesignNeverDividesByZero)
{
    std::feclearexcept(FE_ALL_EXCEPT);
    for (bool invert : {false, true})
    {
        CutoffChain chain(chainCutoff, invert, 36, 48000.0, 1024);
        EXPECT_FALSE(std::fetestexcept(FE_DIVBYZERO | FE_INVALID)) << invert;
    }
}

TEST(LFcutoff, FirstOrderStreamsPassUnchanged)
{
    for (bool invert : {false, true})
    {
        CutoffChain chain(chainCutoff, invert, 4, 48000.0, 512);
        chain.sendNoise(5);
        for (int ch = 0; ch < 4; ++ch)
            for (int k = 0; k < chain.bins(); ++k)
                ASSERT_EQ(chain.out(ch, k), chain.in(ch, k));
    }
}

// A frame laid out with its own strides (channels further apart than their bins) is read through
// them and comes out in the out port's layout: the channel stride is not a bin count.
TEST(LFcutoff, ReadsFramesThroughTheirStrides)
{
    const int nch = 9, fftSize = 256, bins = fftSize / 2 + 1, stride = bins + 40;
    CutoffChain chain(chainCutoff, true, nch, 48000.0, fftSize);
    std::vector<float> re(static_cast<size_t>(nch * stride)), im(re.size());
    std::mt19937 rng(9);
    std::normal_distribution<float> gauss;
    for (size_t i = 0; i < re.size(); ++i)
    {
        re[i] = gauss(rng);
        im[i] = gauss(rng);
    }
    chain.source.processFrame(Frame{re.data(), im.data(), nch, bins, stride, 1}, 64, nullptr);
    ASSERT_EQ(chain.sink.advances.size(), 1u);
    EXPECT_EQ(chain.sink.lastFrame.channelStride, bins);
    for (int ch = 0; ch < nch; ++ch)
        for (int k = 1; k < bins; ++k)
        {
            const Complex x(re[size_t(ch * stride + k)], im[size_t(ch * stride + k)]);
            const Complex expected = orderOf(ch) < 2 ? x
                                                     : x * closedForm(orderOf(ch), chainCutoff,
                                                                      k * 48000.0 / fftSize, true);
            ASSERT_NEAR(std::abs(chain.out(ch, k) - expected), 0.0, 2e-5 * (std::abs(x) + 1e-3))
                << "channel " << ch << " bin " << k;
        }
}

// Started before its formats have settled (a source without a block length gives the transform
// no size), the stage has no bins to design and writes none; a frame then passes nothing. Once the
// block length arrives, the next start designs the response for the new size.
TEST(LFcutoff, StartsBeforeTheTransformHasASize)
{
    AudioSource source;
    source.fs = 48000.0;
    source.nch = 36;
    OverlapAddInHann transformIn(0.003f, nullptr);
    LFcutoff cutoff(chainCutoff, true);
    test::CapturingSink sink;
    connectChain({&source, &transformIn, &cutoff, &sink});
    sink.start(nullptr);
    ASSERT_EQ(cutoff.out.fftSize, 0);
    EXPECT_EQ(cutoff.orderResponse.view.extents[1], 0);
    std::vector<float> planes(2 * 36 * 8, 1.0f);
    cutoff.processFrame(Frame{planes.data(), planes.data() + 36 * 8, 36, 8, 8, 1}, 4, &cutoff.in);
    EXPECT_TRUE(sink.advances.empty());
    sink.stop(nullptr);

    source.setN(192, nullptr);
    sink.start(nullptr);
    ASSERT_EQ(cutoff.out.fftSize, 1024);
    ASSERT_EQ(cutoff.orderResponse.view.extents[1], 513);
    // Order 2 at bin 20 (937.5 Hz) against the closed form.
    const SplitView<1> order2 = cutoff.orderResponse.view.row(4);
    const Complex g(order2.re[20], order2.im[20]);
    const Complex expected = closedForm(2, chainCutoff, 20 * 48000.0 / 1024, true);
    EXPECT_NEAR(std::abs(g - expected), 0.0, 1e-5 * std::abs(expected));
    sink.stop(nullptr);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
