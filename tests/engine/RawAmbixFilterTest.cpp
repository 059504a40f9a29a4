#include <algorithm>
#include <cfenv>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/encoder/QuorFilter.h"
#include "engine/encoder/RawAmbixFilter.h"
#include "engine/encoder/Wavenumbers.h"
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

using RawAmbixFilterTest = test::SingleThreadBlasTest;

struct RateCase
{
    double fs;
    int fftSize;
    float celsius;
};

// The plain encoding of the array model's plane wave in the omni and first order, from the
// first bin on: the table of the first order is read between its rows 0 and 1 from the real
// part of row 1 (what (-i k) times the table approaches at k = 0), so the bins below the table's
// first row are encoded as well as those above it (a row 0 of zeros would halve them, and turn
// the first bin round).
TEST_F(RawAmbixFilterTest, EncodesThePlaneWaveDownToTheFirstBin)
{
    const RateCase cases[] = {{48000.0, 1024, 25.0f}, {44100.0, 512, 0.0f}, {48000.0, 2048, 35.0f}};
    std::mt19937 rng(12);
    for (const RateCase& rc : cases)
    {
        test::AmbixChain chain(3, rc.fs, rc.fftSize, false);
        chain.encoder.setTemperature(rc.celsius);
        const double dk = chain.encoder.wavenumberStep();
        for (int j = 1; j * dk / tableWavenumberStep < 4.0; ++j)
            for (int i = 0; i < 5; ++i)
            {
                const Direction d = test::randomDirection(rng);
                const std::vector<Complex> p =
                    test::capsulePressures(d, j, rc.fs, rc.fftSize, rc.celsius);
                double error = 0.0;
                for (int c = 0; c < 4; ++c)
                    error += std::norm(chain.encode(c, j, p) - test::referenceSn3d(d, c));
                // Against the order's unit power (the harmonics of one order in SN3D).
                ASSERT_LT(10.0 * std::log10(error / 2.0), -50.0)
                    << "bin " << j << " at " << rc.fs << " Hz, " << rc.fftSize << " points";
            }
    }
}

// Bin 0 is 0 in every channel, and sampling never divides by its wavenumber of 0 (a host that
// traps floating-point exceptions would stop there).
TEST_F(RawAmbixFilterTest, BinZeroIsZeroWithoutADivisionByZero)
{
    test::AmbixChain chain(5, 48000.0, 1024, false);
    std::feclearexcept(FE_ALL_EXCEPT);
    chain.encoder.setTemperature(18.0);
    EXPECT_FALSE(std::fetestexcept(FE_DIVBYZERO | FE_INVALID));
    for (int c = 0; c < 36; ++c)
        for (int q = 0; q < 84; ++q)
            ASSERT_EQ(chain.encoderAt(c, q, 0), Complex(0.0)) << "channel " << c;
    const std::vector<float>& e = chain.encoder.encoder.storage;
    EXPECT_TRUE(std::all_of(e.begin(), e.end(), [](float v) { return std::isfinite(v); }));
}

// Every channel is its encoder applied to the capsule spectra inside its bin range and 0 outside
// (bin 0 included), on the pool as inline; the frame goes on with its advance.
TEST_F(RawAmbixFilterTest, EncodesEachChannelInsideItsRange)
{
    for (bool withPool : {false, true})
    {
        ParPool pool(3, 0);
        test::AmbixChain chain(4, 48000.0, 1024, false, withPool ? &pool : nullptr);
        std::mt19937 rng(4);
        std::normal_distribution<float> gauss;
        for (float& v : chain.source.buffer)
            v = gauss(rng);
        chain.source.emitFrame(256);
        ASSERT_EQ(chain.sink.lastAdvance, 256u);
        const Frame& out = chain.sink.lastFrame;
        ASSERT_EQ(out.nch, 25);
        const int bins = chain.bins();
        for (int c = 0; c < 25; ++c)
        {
            const BandRange range = chain.encoder.bandRanges[size_t(c)];
            for (int j = 0; j < bins; ++j)
            {
                std::vector<Complex> x(84);
                for (int q = 0; q < 84; ++q)
                    x[size_t(q)] = {chain.source.buffer[size_t(q * bins + j)],
                                    chain.source.buffer[size_t((84 + q) * bins + j)]};
                const Complex expected =
                    j >= range.first && j < range.last ? chain.encode(c, j, x) : Complex(0.0);
                const Complex got(out.re[c * out.channelStride + j],
                                  out.im[c * out.channelStride + j]);
                ASSERT_NEAR(std::abs(got - expected), 0.0, 1e-4 * (1.0 + std::abs(expected)))
                    << "channel " << c << " bin " << j;
            }
        }
    }
}

// The ranges follow the usable orders of the core's bands (at 48 kHz over 1024 points the fifth
// order is usable from bin 40), and are the same when there is no core to ask.
TEST_F(RawAmbixFilterTest, RangesComeFromTheBandOrdersWithOrWithoutACore)
{
    test::AmbixChain withCore(5, 48000.0, 1024, true);
    const Quor& core = *withCore.core.core;
    for (int c = 0; c < 36; ++c)
    {
        const int n = static_cast<int>(std::sqrt(double(c)));
        int first = -1;
        int last = 0;
        for (int j = 0; j < withCore.bins(); ++j)
            if (core.bandOrder[size_t(core.band[size_t(j)])] >= n)
            {
                first = first < 0 ? j : first;
                last = j + 1;
            }
        EXPECT_EQ(withCore.encoder.bandRanges[size_t(c)].first, std::max(first, 0)) << c;
        EXPECT_EQ(withCore.encoder.bandRanges[size_t(c)].last, last) << c;
    }
    EXPECT_EQ(withCore.encoder.bandRanges[25].first, 40);
    EXPECT_EQ(withCore.encoder.bandRanges[35].first, 40);

    test::AmbixChain withoutCore(5, 48000.0, 1024, false);
    EXPECT_EQ(withoutCore.core.core, nullptr);
    RawAmbixFilter noSource(5, nullptr, 2, nullptr);
    AudioSource source;
    AudioSink sink;
    test::startSpectralChain(source, {&noSource}, sink, 48000.0, 1024, 84);
    noSource.updateBandRanges();
    for (int c = 0; c < 36; ++c)
    {
        EXPECT_EQ(withoutCore.encoder.bandRanges[size_t(c)].first,
                  withCore.encoder.bandRanges[size_t(c)].first);
        EXPECT_EQ(withoutCore.encoder.bandRanges[size_t(c)].last,
                  withCore.encoder.bandRanges[size_t(c)].last);
        EXPECT_EQ(noSource.bandRanges[size_t(c)].first,
                  withCore.encoder.bandRanges[size_t(c)].first);
        EXPECT_EQ(noSource.bandRanges[size_t(c)].last, withCore.encoder.bandRanges[size_t(c)].last);
    }
}

// A temperature before the first start is kept for it; an unchanged one keeps the encoder, an
// unusable one is ignored, a changed one moves the bins' wavenumbers.
TEST_F(RawAmbixFilterTest, Temperatures)
{
    QuorFilter core(2, 0.05f, 0.1f, 1000.0f, nullptr);
    RawAmbixFilter encoder(2, &core, 2, nullptr);
    encoder.setTemperature(30.0);
    encoder.updateBandRanges();
    EXPECT_TRUE(encoder.bandRanges.empty());
    AudioSource source;
    AudioSink sink;
    test::startSpectralChain(source, {&encoder}, sink, 44100.0, 512, 84);
    const auto stepAt = [](float celsius)
    { return 2.0 * pi * 44100.0 / (static_cast<double>(speedOfSound(celsius)) * 512.0); };
    EXPECT_DOUBLE_EQ(encoder.wavenumberStep(), stepAt(30.0f));

    const float* buffer = encoder.encoder.view.re;
    encoder.setTemperature(30.0);
    EXPECT_EQ(encoder.encoder.view.re, buffer);
    const std::vector<float> before = encoder.encoder.storage;
    encoder.setTemperature(std::nan(""));
    encoder.setTemperature(-300.0);
    EXPECT_EQ(encoder.encoder.storage, before);
    encoder.setTemperature(0.0);
    EXPECT_NE(encoder.encoder.storage, before);
    EXPECT_DOUBLE_EQ(encoder.wavenumberStep(), stepAt(0.0f));
}

TEST_F(RawAmbixFilterTest, RefusesOrdersAndModelsItDoesNotKnow)
{
    EXPECT_THROW(RawAmbixFilter(0, nullptr, 2, nullptr), std::invalid_argument);
    EXPECT_THROW(RawAmbixFilter(6, nullptr, 2, nullptr), std::invalid_argument);
    EXPECT_THROW(RawAmbixFilter(3, nullptr, 99, nullptr), std::invalid_argument);
    RawAmbixFilter encoder(3, nullptr, 2, nullptr);
    EXPECT_EQ(encoder.in.nch, 84);
    EXPECT_EQ(encoder.out.nch, 16);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
