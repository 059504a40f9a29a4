#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/encoder/QuorFilter.h"
#include "engine/encoder/RawQuorFilter.h"
#include "engine/graph/Graph.h"
#include "engine/parallel/ParPool.h"
#include "support/engine/AmbisonicPlaneWave.h"
#include "support/engine/FirstGenerationEncoder.h"
#include "support/engine/PlaneWaveEncoding.h"
#include "support/engine/SingleThreadBlas.h"
#include "support/engine/Sn3dClosedForms.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using Complex = std::complex<double>;
constexpr double pi = std::numbers::pi;

using QuorFilterTest = test::SingleThreadBlasTest;

Complex at(const Frame& f, int c, int j)
{
    const int64_t i = c * f.channelStride + j * f.binStride;
    return {f.re[i], f.im[i]};
}

// Without a noise model every band has no usable channel: channels 0 to 3 pass bit for bit and
// the others are 0, over every bin. The core covers all bins of the frame.
TEST_F(QuorFilterTest, WithoutANoiseModelOnlyTheFirstOrderPasses)
{
    ParPool pool(3, 0);
    QuorFilter filter(3, 0.05f, 0.1f, 1000.0f, &pool);
    EXPECT_EQ(filter.in.nch, 16);
    EXPECT_EQ(filter.out.nch, 16);
    AudioSource source;
    AudioSink sink;
    test::startSpectralChain(source, {&filter}, sink, 48000.0, 1024, 16);
    ASSERT_NE(filter.core, nullptr);
    EXPECT_EQ(filter.core->bandStart.back(), 513);

    std::mt19937 rng(1);
    std::normal_distribution<float> gauss;
    for (float& v : source.buffer)
        v = gauss(rng);
    source.emitFrame(256);
    ASSERT_EQ(sink.lastAdvance, 256u);
    for (int c = 0; c < 16; ++c)
        for (int j = 0; j < 513; ++j)
        {
            const Complex in(source.buffer[size_t(c * 513 + j)],
                             source.buffer[size_t((16 + c) * 513 + j)]);
            ASSERT_EQ(at(sink.lastFrame, c, j), c < 4 ? in : Complex(0.0))
                << "channel " << c << " bin " << j;
        }
}

// An attached ring receives the waves of every frame.
TEST_F(QuorFilterTest, CaptureRingReceivesEveryFrame)
{
    test::AmbixChain chain(2, 48000.0, 512, true);
    auto ring = std::make_shared<QuorFilter::Ring>(4, CaptureEntry(257));
    chain.core.attachCapture(ring);
    const Direction d = test::directionOf(40.0, 10.0);
    for (int j = 0; j < 257; ++j)
    {
        const std::vector<Complex> p = test::capsulePressures(d, j, 48000.0, 512, 25.0f);
        for (int q = 0; q < 84; ++q)
        {
            chain.source.buffer[size_t(q * 257 + j)] = static_cast<float>(p[size_t(q)].real());
            chain.source.buffer[size_t((84 + q) * 257 + j)] =
                static_cast<float>(p[size_t(q)].imag());
        }
    }
    for (int f = 0; f < 3; ++f)
        chain.source.emitFrame(128);
    EXPECT_EQ(ring->written.load(), 3);
    const CaptureEntry& entry = ring->data[2];
    // A bin of the plane wave well inside the array's band holds one wave from d.
    const int j = 40;
    ASSERT_GE(entry.counts[size_t(j)], 1);
    const Direction found{entry.directions.view(j, 0, 0), entry.directions.view(j, 0, 1),
                          entry.directions.view(j, 0, 2)};
    EXPECT_LT(test::angleBetween(found, d), 2.0 * pi / 180.0);
    chain.core.attachCapture(nullptr);
    chain.source.emitFrame(128);
    EXPECT_EQ(ring->written.load(), 3);
}

// The first-generation pair (RawAmbixFilter, then QuorFilter over every bin) against the live
// encoder (RawQuorFilter) on the same plane wave of the array model, frame after frame, at 48 kHz
// over 1024 points, order 5. The live encoder divides its table by the chain's de-emphasis term,
// which its chain puts back after the inverse transform; its output is multiplied by that term
// here. The two compute the same in the live core's range (bins below 20 kHz, bands 0 to 39,
// whose usable orders agree band for band): the outputs agree there within -33 dB of the
// harmonics' power from 1.4 kHz up and within -20 dB below, except at the lowest bins, where the
// first generation's table rule at row 0 keeps the first order within -50 dB of the ideal. Above 20
// kHz the live encoder's output is its plain encoding, faded where the table's error exceeds -4 dB,
// and the first generation's is the core's: they part by more than -20 dB in the orders above the
// first.
TEST_F(QuorFilterTest, FirstGenerationPairAgainstTheLiveEncoder)
{
    const double fs = 48000.0;
    const int fftSize = 1024;
    const int order = 5;
    const int channels = 36;
    const int bins = fftSize / 2 + 1;
    test::AmbixChain firstGeneration(order, fs, fftSize, true);
    RawQuorFilter live(order, 2, 20000.0f, 0.05f, 0.1f, 1000.0f, nullptr, nullptr);
    AudioSource liveSource;
    AudioSink liveSink;
    test::startSpectralChain(liveSource, {&live}, liveSink, fs, fftSize, 84);

    const Quor& core = *firstGeneration.core.core;
    const Quor& liveCore = *live.core;
    ASSERT_EQ(live.coreBins(), 426);
    ASSERT_EQ(liveCore.bandCount, 41);
    EXPECT_EQ(core.bandCount, 42);
    for (int b = 0; b < 40; ++b)
    {
        EXPECT_EQ(core.bandStart[size_t(b)], liveCore.bandStart[size_t(b)]) << "band " << b;
        EXPECT_EQ(core.bandOrder[size_t(b)], liveCore.bandOrder[size_t(b)]) << "band " << b;
    }

    // The term the live table was divided by, at a bin's position among the table's rows.
    const double tableRate = 346.129 * 2.0 * 97.0 * 3.66721 / (2.0 * pi);
    const double a = std::exp(-2.0 * pi * 1000.0 / tableRate);
    const double dk = firstGeneration.encoder.wavenumberStep();
    auto deemphasisTerm = [&](int j)
    {
        const Complex z = std::polar(1.0, pi * (j * dk / tableWavenumberStep) / 97.0);
        return 2.0 / (1.0 + a) * (z - a) / (z - 1.0);
    };

    const Direction d = test::directionOf(200.0, 35.0);
    std::vector<std::vector<Complex>> pressure(size_t{bins});
    for (int j = 0; j < bins; ++j)
        pressure[size_t(j)] = test::capsulePressures(d, j, fs, fftSize, 25.0f);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> phase(0.0, 2.0 * pi);
    std::vector<Complex> s(size_t{bins});
    for (int f = 0; f < 12; ++f)
    {
        for (Complex& v : s)
            v = std::polar(1.0, phase(rng));
        for (int q = 0; q < 84; ++q)
            for (int j = 0; j < bins; ++j)
            {
                const Complex v = pressure[size_t(j)][size_t(q)] * s[size_t(j)];
                for (AudioSource* source : {&firstGeneration.source, &liveSource})
                {
                    source->buffer[size_t(q * bins + j)] = static_cast<float>(v.real());
                    source->buffer[size_t((84 + q) * bins + j)] = static_cast<float>(v.imag());
                }
            }
        firstGeneration.source.emitFrame(256);
        liveSource.emitFrame(256);
    }

    // Per order: the difference of the two outputs, and the first generation's error, as powers
    // relative to the order's harmonics (unit power in SN3D).
    std::vector<double> aboveCoreDifference(size_t{order} + 1, 0.0);
    for (int j = 1; j < bins; ++j)
    {
        std::vector<double> difference(size_t{order} + 1, 0.0);
        std::vector<double> error(size_t{order} + 1, 0.0);
        const Complex term = deemphasisTerm(j);
        for (int c = 0; c < channels; ++c)
        {
            const size_t n = static_cast<size_t>(std::sqrt(double(c)));
            const Complex ours = at(firstGeneration.sink.lastFrame, c, j);
            const Complex theirs = at(liveSink.lastFrame, c, j) * term;
            difference[n] += std::norm(ours - theirs);
            error[n] += std::norm(ours - test::referenceSn3d(d, c) * s[size_t(j)]);
            if (j >= 426)
                aboveCoreDifference[n] += std::norm(ours - theirs) / (bins - 426);
        }
        if (j * dk / tableWavenumberStep < 3.0)
        {
            EXPECT_LT(10.0 * std::log10(error[0]), -50.0) << "bin " << j;
            EXPECT_LT(10.0 * std::log10(error[1] / 3.0), -50.0) << "bin " << j;
        }
        else if (j < liveCore.bandStart[40])
        {
            // Below 1.4 kHz the bands' usable orders are at their limit, and the small difference
            // of the two noise models (the live one is taken from the de-emphasised table and
            // weighted by the chain's de-emphasis filter) moves the core's fit by more.
            const double limit = j * fs / fftSize < 1400.0 ? -20.0 : -33.0;
            for (int n = 0; n <= order; ++n)
                EXPECT_LT(10.0 * std::log10(difference[size_t(n)] + 1e-30), limit)
                    << "order " << n << " bin " << j;
        }
    }
    for (int n = 2; n <= order; ++n)
        EXPECT_GT(10.0 * std::log10(aboveCoreDifference[size_t(n)]), -20.0) << "order " << n;
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
