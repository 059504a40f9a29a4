#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/PlaneWaveUpmixer.h"
#include "engine/dsp/SplitBuffer.h"
#include "support/engine/AmbisonicPlaneWave.h"
#include "support/engine/FirstOrderGroups.h"
#include "support/engine/PlaneWaveEncoding.h"
#include "support/engine/PlaneWaveProcessCensus.h"
#include "support/engine/SingleThreadBlas.h"
#include "support/engine/Sn3dClosedForms.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using test::ComplexFrame;
using test::complexGaussian;
using test::directionOf;
using test::FirstOrderWave;
using test::writeGroup;
using Complex = std::complex<double>;

constexpr double pi = std::numbers::pi;

// A 48 kHz upmixer in 1024-point frames (hop 256, padding 144) with the smoothing of a real
// analysis: 50 ms over time, 0.1 across bins, the lifter up to 2500 Hz.
std::unique_ptr<PlaneWaveUpmixer> makeUpmixer(int order, int groups, int shEntries)
{
    return std::make_unique<PlaneWaveUpmixer>(256, 144, 4 * groups, groups, order, 48000.0f, 0.05f,
                                              0.1f, static_cast<float>(5.0 * pi / 180.0), shEntries,
                                              2500.0f, 0.05f);
}

const SplitView<3> noEncoder{};

using PlaneWaveUpmixerTest = test::SingleThreadBlasTest;

TEST_F(PlaneWaveUpmixerTest, FirstOrderChannelsAreTheSumOfTheGroups)
{
    std::mt19937 rng(1);
    for (const int groups : {1, 2, 3})
    {
        const auto u = makeUpmixer(3, groups, 15);
        ComplexFrame in(u->bins(), 4 * groups), out(u->bins(), 16);
        for (auto& v : in.values)
            v = std::complex<float>(complexGaussian(rng, 1.0));
        const ComplexFrame original = in;
        u->process(in.view(), out.view(), noEncoder);
        for (int j = 0; j < u->bins(); ++j)
            for (int c = 0; c < 4; ++c)
            {
                std::complex<float> sum = 0.0f;
                for (int k = 0; k < groups; ++k)
                    sum += original.values[static_cast<size_t>(j * 4 * groups + 4 * k + c)];
                ASSERT_EQ(out.at(j, c), sum) << groups << " groups, bin " << j;
            }
    }
}

// Orders 2 to 5 of the upmix of a single plane wave from a fixed direction, with a different
// complex amplitude in every bin and frame, against the wave's own harmonics in closed form: the
// error power of each order below -40 dB of the wave's (an order's SN3D harmonics have a summed
// square of 1). Four frames, so the smoothing over time has history to blend with.
TEST_F(PlaneWaveUpmixerTest, SingleWaveBecomesItsHigherOrderHarmonics)
{
    for (const Direction d : {directionOf(30.0, 15.0), directionOf(-120.0, -40.0),
                              directionOf(90.0, 0.0), directionOf(175.0, 65.0)})
    {
        const auto u = makeUpmixer(5, 1, 100);
        const int bins = u->bins();
        std::mt19937 rng(2);
        std::vector<double> error(6, 0.0);
        double power = 0.0;
        for (int f = 0; f < 4; ++f)
        {
            ComplexFrame in(bins, 4), out(bins, 36);
            std::vector<Complex> a(static_cast<size_t>(bins));
            for (int j = 0; j < bins; ++j)
            {
                a[j] = complexGaussian(rng, 1.0);
                writeGroup(in, j, 0, {{a[j], d}});
            }
            u->process(in.view(), out.view(), noEncoder);
            for (int j = 0; j < bins; ++j)
            {
                power += std::norm(a[j]);
                for (int c = 4; c < 36; ++c)
                    error[static_cast<size_t>(std::sqrt(c))] +=
                        std::norm(Complex(out.at(j, c)) - a[j] * test::referenceSn3d(d, c));
            }
        }
        for (int n = 2; n <= 5; ++n)
            EXPECT_LT(10.0 * std::log10(error[n] / power), -40.0)
                << "order " << n << " from (" << d.x << ", " << d.y << ", " << d.z << ")";
    }
}

struct TwoWaveCase
{
    const char* name;
    int order;
    double azimuth1, elevation1, azimuth2, elevation2; // degrees
};

class TwoWaves : public PlaneWaveUpmixerTest, public ::testing::WithParamInterface<TwoWaveCase>
{
};

// Two plane waves from fixed directions in every bin and frame, each with its own complex
// amplitude: the second between 0.3 and 1 times the first and 40 to 140 degrees from it in
// phase, so that every group splits into the two waves. Orders 2 to N of the upmix against the
// sum of the waves' own harmonics in closed form: the error power of each order below -60 dB of
// the waves' (an order's SN3D harmonics have a summed square of 1).
TEST_P(TwoWaves, BecomeTheSumOfTheirHigherOrderHarmonics)
{
    const TwoWaveCase& c = GetParam();
    const Direction d1 = directionOf(c.azimuth1, c.elevation1);
    const Direction d2 = directionOf(c.azimuth2, c.elevation2);
    const int channels = (c.order + 1) * (c.order + 1);
    const auto u = makeUpmixer(c.order, 1, 400);
    const int bins = u->bins();
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> ratio(0.3, 1.0), phase(40.0, 140.0);
    std::bernoulli_distribution lagging;
    std::vector<double> error(static_cast<size_t>(c.order + 1), 0.0);
    double power = 0.0;
    for (int f = 0; f < 4; ++f)
    {
        ComplexFrame in(bins, 4), out(bins, channels);
        std::vector<Complex> a1(static_cast<size_t>(bins)), a2(static_cast<size_t>(bins));
        for (int j = 0; j < bins; ++j)
        {
            a1[j] = complexGaussian(rng, 1.0);
            const double turn = (lagging(rng) ? -1.0 : 1.0) * phase(rng) * pi / 180.0;
            a2[j] = a1[j] * std::polar(ratio(rng), turn);
            writeGroup(in, j, 0, {{a1[j], d1}, {a2[j], d2}});
        }
        u->process(in.view(), out.view(), noEncoder);
        for (int j = 0; j < bins; ++j)
        {
            power += std::norm(a1[j]) + std::norm(a2[j]);
            for (int ch = 4; ch < channels; ++ch)
            {
                const Complex expected =
                    a1[j] * test::referenceSn3d(d1, ch) + a2[j] * test::referenceSn3d(d2, ch);
                error[static_cast<size_t>(std::sqrt(ch))] +=
                    std::norm(Complex(out.at(j, ch)) - expected);
            }
        }
    }
    for (int n = 2; n <= c.order; ++n)
    {
        const double db = 10.0 * std::log10(error[n] / power);
        std::printf("%s, order %d: error %.1f dB\n", c.name, n, db);
        EXPECT_LT(db, -60.0) << "order " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Directions, TwoWaves,
    ::testing::Values(TwoWaveCase{"order2", 2, 30.0, 15.0, -60.0, 40.0},
                      TwoWaveCase{"order3", 3, 120.0, -20.0, -150.0, 10.0},
                      TwoWaveCase{"order4", 4, 0.0, 70.0, 90.0, -45.0},
                      TwoWaveCase{"order5Apart90Degrees", 5, 0.0, 0.0, 90.0, 0.0},
                      TwoWaveCase{"order5Apart20Degrees", 5, 45.0, 10.0, 65.0, 10.0},
                      TwoWaveCase{"order5NearlyOpposite", 5, -30.0, 35.0, 140.0, -30.0}),
    [](const ::testing::TestParamInfo<TwoWaveCase>& info) { return std::string(info.param.name); });

// A diffuse field: in every bin and frame 64 waves from random directions with independent
// complex Gaussian amplitudes. The upmix explains each bin by at most two waves, so its higher
// orders are not the field's; they must stay finite and of a sensible level. Bin by bin (no
// smoothing) the two waves carry about the group's energy, so every order comes out near the 0 dB
// against W of a true diffuse field in SN3D; smoothed, the matrices of neighbouring bins and
// frames point in unrelated directions and average down. The levels are printed for the record.
TEST_F(PlaneWaveUpmixerTest, DiffuseFieldGivesFiniteOrdersOfSensibleLevel)
{
    struct Case
    {
        const char* name;
        std::unique_ptr<PlaneWaveUpmixer> upmixer;
        double lowestDb, highestDb;
    };
    Case cases[] = {
        {"bin by bin",
         std::make_unique<PlaneWaveUpmixer>(256, 144, 4, 1, 5, 48000.0f, 0.0f, 0.0f,
                                            static_cast<float>(5.0 * pi / 180.0), 25, 0.0f, 0.05f),
         -3.0, 3.0},
        {"smoothed", makeUpmixer(5, 1, 25), -30.0, 0.0}};
    for (Case& c : cases)
    {
        PlaneWaveUpmixer& u = *c.upmixer;
        const int bins = u.bins();
        std::mt19937 rng(3);
        std::vector<double> power(6, 0.0);
        for (int f = 0; f < 8; ++f)
        {
            ComplexFrame in(bins, 4), out(bins, 36);
            for (int j = 0; j < bins; ++j)
            {
                std::vector<FirstOrderWave> waves;
                for (int w = 0; w < 64; ++w)
                    waves.push_back({complexGaussian(rng, 0.125), test::randomDirection(rng)});
                writeGroup(in, j, 0, waves);
            }
            u.process(in.view(), out.view(), noEncoder);
            if (f < 4)
                continue; // let the smoothing settle
            for (int j = 0; j < bins; ++j)
                for (int ch = 0; ch < 36; ++ch)
                {
                    const std::complex<float> v = out.at(j, ch);
                    ASSERT_TRUE(std::isfinite(v.real()) && std::isfinite(v.imag()))
                        << c.name << ", bin " << j << ", channel " << ch;
                    power[static_cast<size_t>(std::sqrt(ch))] += std::norm(Complex(v));
                }
        }
        std::printf("diffuse field, %s, order levels against W:", c.name);
        for (int n = 1; n <= 5; ++n)
        {
            const double db = 10.0 * std::log10(power[n] / power[0]);
            std::printf(" %d: %.1f dB", n, db);
            if (n >= 2)
            {
                EXPECT_GT(db, c.lowestDb) << c.name << ", order " << n;
                EXPECT_LT(db, c.highestDb) << c.name << ", order " << n;
            }
        }
        std::printf("\n");
    }
}

TEST_F(PlaneWaveUpmixerTest, FirstOrderUpmixIsTheGroupsAlone)
{
    const auto u = makeUpmixer(1, 2, 5);
    EXPECT_EQ(u->higherChannels(), 0);
    std::mt19937 rng(4);
    ComplexFrame in(u->bins(), 8), out(u->bins(), 4);
    for (auto& v : in.values)
        v = std::complex<float>(complexGaussian(rng, 1.0));
    u->process(in.view(), out.view(), noEncoder);
    for (int j = 0; j < u->bins(); ++j)
        for (int c = 0; c < 4; ++c)
            ASSERT_EQ(out.at(j, c), in.at(j, c) + in.at(j, 4 + c));
    EXPECT_EQ(u->ring.framesWritten(), 1);
}

// process allocates nothing on its thread, with and without an encoder: the engine's analysis
// and the products with the matrices use only what construction allocated. The first two frames
// are left out: OpenBLAS may set itself up on its first calls.
TEST_F(PlaneWaveUpmixerTest, ProcessAllocatesNothing)
{
    const auto u = std::make_unique<PlaneWaveUpmixer>(256, 144, 6, 1, 3, 48000.0f, 0.05f, 0.1f,
                                                      static_cast<float>(5.0 * pi / 180.0), 100,
                                                      2500.0f, 0.05f);
    ComplexFrame in(u->bins(), 6), out(u->bins(), 16);
    const std::array<long, 2> allocations = test::planeWaveProcessAllocations(
        in, 6, [&](const SplitView<3>& encoder) { u->process(in.view(), out.view(), encoder); });
    EXPECT_EQ(allocations[0], 0) << "without an encoder";
    EXPECT_EQ(allocations[1], 0) << "with an encoder";
    EXPECT_EQ(u->ring.framesWritten(), 10);
}

TEST_F(PlaneWaveUpmixerTest, RefusesAnOutputThatDoesNotHoldEveryChannel)
{
    const auto u = makeUpmixer(3, 1, 15);
    ComplexFrame in(u->bins(), 4), narrow(u->bins(), 15), shortOut(u->bins() - 1, 16);
    EXPECT_THROW(u->process(in.view(), narrow.view(), noEncoder), std::invalid_argument);
    EXPECT_THROW(u->process(in.view(), shortOut.view(), noEncoder), std::invalid_argument);
    EXPECT_EQ(u->ring.framesWritten(), 0);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
