/*
 * Tests the acoustic model of a rigid sphere carrying capsules. rigidSphereModes gives the modal
 * coefficients, and planeWaveResponse builds the pressure at each capsule from them. That pressure
 * is checked against known limits and symmetries and against the closed-form diffuse covariance,
 * and it serves as the reference for synthesiseCapsuleSignals, which turns plane-wave sources into
 * interleaved capsule signals. The last tests check the embedded capsule layout and the energy
 * minimisation behind designCapsuleLayout.
 */
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "engine/encoder/Wavenumbers.h"
#include "engine/metadata/MetadataExtract.h"
#include "engine/model/ArrayModel.h"
#include "engine/model/CapsuleLayout.h"
#include "engine/model/VelkaronArray.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using Complex = std::complex<double>;
constexpr double pi = std::numbers::pi;

// Converts an amplitude ratio to decibels: a magnitude of 0.5 gives about -6.02 dB.
double db(double magnitude)
{
    return 20.0 * std::log10(magnitude);
}

TEST(RigidSphereModes, KnownMagnitudesAtOneKilohertz)
{
    // 2π·1000·0.0625/343 ≈ 1.145, which is kr at 1 kHz on a sphere of radius 0.0625 with a sound
    // speed of 343.
    const double kr = 2.0 * pi * 1000.0 * 0.0625 / 343.0;
    const std::vector<Complex> modes = rigidSphereModes(kr, 4);
    EXPECT_NEAR(db(std::abs(modes[0])), -3.64, 0.01);
    EXPECT_NEAR(db(std::abs(modes[1])), -6.40, 0.01);
}

// The textbook form j_n - j_n' h_n / h_n' (h = h^(2) = j - i y), evaluated here directly, must
// agree with the Wronskian-reduced form the model uses.
TEST(RigidSphereModes, MatchDirectForm)
{
    // Derivative of the spherical Bessel function by the recurrence j_n' = j_(n-1) - (n+1)/x j_n,
    // with j_0' = -j_1. The yd lambda below applies the same recurrence to the Neumann function.
    const auto jd = [](int n, double x)
    {
        return n == 0 ? -std::sph_bessel(1, x)
                      : std::sph_bessel(n - 1, x) - (n + 1) / x * std::sph_bessel(n, x);
    };
    const auto yd = [](int n, double x)
    {
        return n == 0 ? -std::sph_neumann(1, x)
                      : std::sph_neumann(n - 1, x) - (n + 1) / x * std::sph_neumann(n, x);
    };
    for (double kr : {0.05, 0.3, 1.0, 2.7, 8.0, 22.0})
    {
        const std::vector<Complex> modes = rigidSphereModes(kr, modalOrderCount(kr));
        // modalOrderCount decides how many orders exist at each kr; the comparison is capped at
        // the first 30.
        for (int n = 0; n < static_cast<int>(modes.size()) && n < 30; ++n)
        {
            const Complex h(std::sph_bessel(n, kr), -std::sph_neumann(n, kr));
            const Complex hd(jd(n, kr), -yd(n, kr));
            const Complex expected = std::sph_bessel(n, kr) - jd(n, kr) / hd * h;
            // The tolerance is relative, scaled by 1 + |expected|, so large low-order terms and
            // small high-order terms are held to the same number of digits.
            EXPECT_NEAR(std::abs(modes[n] - expected), 0.0, 1e-9 * (1.0 + std::abs(expected)))
                << "kr " << kr << " n " << n;
        }
    }
    // kr = 0 is kept out of the loop because y_n is infinite there and the direct form cannot be
    // evaluated. The model must still give 1 for order 0 and 0 above it.
    const std::vector<Complex> still = rigidSphereModes(0.0, 3);
    EXPECT_EQ(still[0], Complex(1.0));
    EXPECT_EQ(still[1], Complex(0.0));
}

TEST(ArrayModel, TinySphereSeesTheSamePressureEverywhere)
{
    const ArrayModel& model = velkaronArray();
    std::vector<Complex> p(model.capsuleCount());
    // k = 1e-3 / radius makes kr = 1e-3. The direction already has length 1 (0.09 + 0.16 + 0.75),
    // and every capsule must see the incident pressure of 1 within 2e-3.
    model.planeWaveResponse(1e-3 / model.radius(), {0.3, -0.4, std::sqrt(0.75)}, p);
    for (const Complex& v : p)
        EXPECT_NEAR(std::abs(v - 1.0), 0.0, 2e-3);
}

// At small kr the surface pressure is 1 + (3/2) i kr cos(gamma): the dipole term of a rigid
// sphere is 3/2 of the free field's, and its sign is the time convention: the capsule facing the
// wave leads.
TEST(ArrayModel, LowFrequencyDipoleAndSignOfTime)
{
    const ArrayModel& model = velkaronArray();
    const double kr = 0.01;
    const UnitVector from = toUnitVector({0.2f, 0.9f, -0.3f});
    std::vector<Complex> p(model.capsuleCount());
    model.planeWaveResponse(kr / model.radius(), from, p);
    for (int q = 0; q < model.capsuleCount(); ++q)
    {
        const double cosine = dot(model.capsules()[q], from);
        // For a capsule facing the wave (cosine 1), the imaginary part must be 0.015 within 2e-5.
        EXPECT_NEAR(p[q].imag(), 1.5 * kr * cosine, 2e-3 * kr) << q;
        EXPECT_NEAR(p[q].real(), 1.0, 1e-3) << q;
    }
}

TEST(ArrayModel, PressureDoublesOnTheLitSideAtHighFrequency)
{
    const UnitVector from{0.0, 0.0, 1.0};
    // One capsule faces the wave and one sits at 90 degrees to it. k = 60 / 0.0625 gives kr = 60,
    // far above the sphere's size, where the lit side sees about double the pressure.
    const ArrayModel model(0.0625, {from, {1.0, 0.0, 0.0}});
    std::vector<Complex> p(2);
    model.planeWaveResponse(60.0 / 0.0625, from, p);
    EXPECT_NEAR(std::abs(p[0]), 2.0, 0.1);
    EXPECT_LT(std::abs(p[1]), 1.5);
}

// The response depends only on the angle between capsule and wave, so swapping the two
// (reciprocity) or rotating both gives the same pressure.
TEST(ArrayModel, SymmetricInCapsuleAndWaveDirection)
{
    const UnitVector a = toUnitVector({0.3f, -0.5f, 0.8f});
    const UnitVector b = toUnitVector({-0.7f, 0.1f, 0.2f});
    // The same pair rotated by 90 degrees about z.
    const UnitVector ra{-a.y, a.x, a.z};
    const UnitVector rb{-b.y, b.x, b.z};
    for (double k : {5.0, 40.0, 150.0, 350.0})
    {
        std::vector<Complex> p1(1), p2(1), p3(1);
        // Each temporary model has a single capsule. p2 swaps the roles of capsule and wave
        // relative to p1, and p3 rotates both.
        ArrayModel(0.0625, {a}).planeWaveResponse(k, b, p1);
        ArrayModel(0.0625, {b}).planeWaveResponse(k, a, p2);
        ArrayModel(0.0625, {ra}).planeWaveResponse(k, rb, p3);
        EXPECT_NEAR(std::abs(p1[0] - p2[0]), 0.0, 1e-12) << k;
        EXPECT_NEAR(std::abs(p1[0] - p3[0]), 0.0, 1e-12) << k;
    }
}

// The closed-form diffuse cross-spectra against the direction average of p_q conj(p_r) over a
// dense grid of plane waves.
TEST(ArrayModel, DiffuseCovarianceIsTheDirectionAverage)
{
    const ArrayModel model(0.0625, {toUnitVector({1, 0, 0}), toUnitVector({0.6f, 0.8f, 0}),
                                    toUnitVector({-0.3f, 0.1f, -0.9f})});
    // 6000 near-uniform directions, so an equal-weight mean of 1/6000 per point approximates the
    // average over the sphere.
    const std::vector<UnitVector> grid = fibonacciPoints(6000);
    for (double k : {3.0, 60.0, 200.0})
    {
        // The nine values form a row-major 3x3 matrix. They are compared with a complex average,
        // so the average's imaginary parts must also vanish within 2e-3.
        std::vector<double> closed(9);
        model.diffuseCovariance(k, closed);
        std::vector<Complex> average(9, 0.0);
        std::vector<Complex> p(3);
        for (const UnitVector& d : grid)
        {
            model.planeWaveResponse(k, d, p);
            for (int q = 0; q < 3; ++q)
                for (int r = 0; r < 3; ++r)
                    average[q * 3 + r] += p[q] * std::conj(p[r]) / static_cast<double>(grid.size());
        }
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR(std::abs(average[i] - closed[i]), 0.0, 2e-3) << "k " << k << " entry " << i;
    }
}

// --- synthesis ---

TEST(SynthesiseCapsuleSignals, SteadySineFollowsTheResponse)
{
    const ArrayModel& model = velkaronArray();
    struct Case
    {
        double rate, frequency;
        float celsius;
        Direction from;
    };
    const Case cases[] = {{48000.0, 1000.0, 25.0f, {1, 0, 0}},
                          {44100.0, 5000.0, 10.0f, {0.0f, 0.6f, 0.8f}},
                          {48000.0, 12000.0, 30.0f, {-0.48f, -0.6f, -0.64f}}};
    for (const Case& c : cases)
    {
        const int frames = 8192;
        std::vector<float> signal(frames);
        for (int t = 0; t < frames; ++t)
            signal[t] = static_cast<float>(std::cos(2.0 * pi * c.frequency * t / c.rate));
        const PlaneWaveSource wave{c.from, signal};
        const std::vector<float> out =
            synthesiseCapsuleSignals(model, std::span(&wave, 1), c.rate, c.celsius);
        // The output is interleaved, with 84 capsules per frame, so the sample for frame t and
        // capsule q sits at t*84 + q.
        ASSERT_EQ(out.size(), static_cast<size_t>(frames) * 84);
        std::vector<Complex> h(84);
        // The wavenumber is 2πf/c at the case's temperature, so the synthesis must use the speed
        // of sound for the temperature it is given.
        model.planeWaveResponse(2.0 * pi * c.frequency / speedOfSound(c.celsius),
                                toUnitVector(c.from), h);
        // Every seventh capsule is checked, over frames 3000 to 5000 in steps of 97, well inside
        // the 8192 frames of a sine that starts at frame 0.
        for (int q = 0; q < 84; q += 7)
            for (int t = 3000; t < 5000; t += 97)
            {
                // cos(w t) through H is |H| cos(w t + arg H): a positive phase is a lead.
                const double expected =
                    std::abs(h[q]) * std::cos(2.0 * pi * c.frequency * t / c.rate + std::arg(h[q]));
                EXPECT_NEAR(out[t * 84 + q], expected, 2e-3) << c.frequency << " Hz, capsule " << q;
            }
    }
}

TEST(SynthesiseCapsuleSignals, ClickReachesTheFacingCapsuleFirst)
{
    const ArrayModel& model = velkaronArray();
    const double rate = 96000.0;
    // A unit impulse in the middle of 4000 frames leaves room on both sides, so a lead shows up as
    // energy before frame 2000.
    std::vector<float> click(4000, 0.0f);
    click[2000] = 1.0f;
    const Direction from{0.0f, 0.0f, 1.0f};
    const PlaneWaveSource wave{from, click};
    const std::vector<float> out =
        synthesiseCapsuleSignals(model, std::span(&wave, 1), rate, 20.0f);
    int facing = 0, away = 0;
    for (int q = 0; q < 84; ++q)
    {
        // Picks the capsules with the largest and smallest z, nearest to and farthest from a wave
        // arriving from +z.
        if (model.capsules()[q].z > model.capsules()[facing].z)
            facing = q;
        if (model.capsules()[q].z < model.capsules()[away].z)
            away = q;
    }
    // Energy-weighted arrival time relative to the centre, in seconds.
    const auto arrival = [&](int q)
    {
        double weighted = 0.0, energy = 0.0;
        for (int t = 1500; t < 2500; ++t)
        {
            const double e = double(out[t * 84 + q]) * out[t * 84 + q];
            weighted += e * (t - 2000);
            energy += e;
        }
        // Energy-weighted mean offset from frame 2000 over ±500 frames, in seconds. A negative
        // value means the capsule hears the click before the centre would.
        return weighted / energy / rate;
    };
    // This is the time sound takes to cross one radius. The facing capsule must lead the centre by
    // more than half of it.
    const double travel = model.radius() / speedOfSound(20.0f);
    EXPECT_LT(arrival(facing), -0.5 * travel);
    EXPECT_GT(arrival(away), 0.0);
}

TEST(SynthesiseCapsuleSignals, WavesAddUp)
{
    const ArrayModel& model = velkaronArray();
    // The waves have different lengths, so the output of the sum runs as long as the longer one,
    // 3000 frames.
    std::vector<float> a(3000), b(2000);
    for (size_t t = 0; t < a.size(); ++t)
        a[t] = static_cast<float>(std::sin(0.01 * t * t / 3000.0));
    for (size_t t = 0; t < b.size(); ++t)
        b[t] = (t % 37 == 0) ? 1.0f : -0.02f;
    const PlaneWaveSource both[] = {{{1, 0, 0}, a}, {{0, -0.6f, 0.8f}, b}};
    const std::vector<float> sum = synthesiseCapsuleSignals(model, both, 48000.0, 25.0f);
    const std::vector<float> first =
        synthesiseCapsuleSignals(model, std::span(both, 1), 48000.0, 25.0f);
    const std::vector<float> second =
        synthesiseCapsuleSignals(model, std::span(both + 1, 1), 48000.0, 25.0f);
    // Only the first 1900 frames are compared, short of frame 2000, where the second wave's own
    // output stops while the sum still carries its tail.
    ASSERT_EQ(sum.size(), 3000u * 84);
    ASSERT_EQ(second.size(), 2000u * 84);
    // The shorter wave's output stops at its own length, its response's tail does not.
    for (size_t i = 0; i < 1900u * 84; ++i)
        ASSERT_NEAR(sum[i], first[i] + second[i], 1e-5) << i;
}

// The status words ride in the last frame of every whole block: a tap that keeps a block's last
// frame decodes the model id and the temperature from each block at 24-bit scale, and the signals
// differ from those without words only in those frames, by at most two steps of 2^-23.
TEST(SynthesiseCapsuleSignals, CarriesTheStatusWordsInEachBlocksLastFrame)
{
    struct Case
    {
        float celsius;
        int blockFrames;
        int16_t temperatureWord;
    };
    // Each expected temperature word is the temperature times 256: 25 × 256 = 6400, -10.5 × 256 =
    // -2688, and 37.25 × 256 = 9536.
    const Case cases[] = {{25.0f, 64, 6400}, {-10.5f, 256, -2688}, {37.25f, 100, 9536}};
    std::vector<float> signal(1000);
    for (size_t t = 0; t < signal.size(); ++t)
        signal[t] = static_cast<float>(0.3 * std::sin(0.05 * static_cast<double>(t)) +
                                       0.2 * std::cos(0.31 * static_cast<double>(t)));
    const PlaneWaveSource wave{{0.0f, 0.6f, 0.8f}, signal};
    for (const Case& c : cases)
    {
        const std::vector<float> plain =
            synthesiseCapsuleSignals(velkaronArray(), std::span(&wave, 1), 48000.0, c.celsius);
        std::vector<float> carrying = synthesiseCapsuleSignals(velkaronArray(), std::span(&wave, 1),
                                                               48000.0, c.celsius, c.blockFrames);
        ASSERT_EQ(carrying.size(), plain.size());

        MetadataExtract tap(2, 8388608.0f, false);
        tap.setNch(84, nullptr);
        tap.start(nullptr);
        const int64_t frames = static_cast<int64_t>(plain.size()) / 84;
        // Only whole blocks are fed to the tap; a trailing partial block is never decoded.
        for (int64_t first = 0; first + c.blockFrames <= frames; first += c.blockFrames)
        {
            tap.process(Block{c.blockFrames, 84, carrying.data() + first * 84}, nullptr);
            EXPECT_EQ(tap.decodeWord(0), 2) << "block at " << first;
            EXPECT_EQ(static_cast<int16_t>(tap.decodeWord(1)), c.temperatureWord)
                << "block at " << first;
            for (int k = 2; k < 5; ++k)
                EXPECT_EQ(tap.decodeWord(k), 0);
        }
        for (int64_t f = 0; f < frames; ++f)
        {
            // Marks the last frame of each whole block. For example, with 1000 frames and blocks
            // of 64, whole blocks end at 960, so frame 959 is the last marked frame and the 40
            // frames after it must match exactly.
            const bool lastOfBlock =
                (f + 1) % c.blockFrames == 0 && f < frames / c.blockFrames * c.blockFrames;
            for (int q = 0; q < 84; ++q)
            {
                const float a = plain[static_cast<size_t>(f * 84 + q)];
                const float b = carrying[static_cast<size_t>(f * 84 + q)];
                if (lastOfBlock)
                    ASSERT_LE(std::abs(double(b) - a), 2.0 / 8388608.0) << f << " " << q;
                else
                    ASSERT_EQ(a, b) << "frame " << f << " capsule " << q;
            }
        }
    }
}

TEST(SynthesiseCapsuleSignals, NothingInNothingOut)
{
    // With no sources there is no length to synthesise, so the result holds no samples.
    const std::vector<float> none = synthesiseCapsuleSignals(velkaronArray(), {}, 48000.0, 25.0f);
    EXPECT_TRUE(none.empty());
}

// --- layout ---

TEST(CapsuleLayout, EmbeddedLayoutIsNearUniform)
{
    const std::vector<UnitVector> layout = embeddedCapsuleLayout();
    ASSERT_EQ(layout.size(), 84u);
    // The starting values lie outside any possible distance between two points, since the largest
    // chord on a unit sphere is 2.
    double nearestMin = 10.0, nearestMax = 0.0;
    UnitVector centroid{};
    for (size_t i = 0; i < layout.size(); ++i)
    {
        EXPECT_NEAR(dot(layout[i], layout[i]), 1.0, 1e-12);
        double nearest = 10.0;
        for (size_t j = 0; j < layout.size(); ++j)
            if (i != j)
            {
                const double dx = layout[i].x - layout[j].x, dy = layout[i].y - layout[j].y,
                             dz = layout[i].z - layout[j].z;
                nearest = std::min(nearest, std::sqrt(dx * dx + dy * dy + dz * dz));
            }
        nearestMin = std::min(nearestMin, nearest);
        nearestMax = std::max(nearestMax, nearest);
        centroid.x += layout[i].x / 84.0;
        centroid.y += layout[i].y / 84.0;
        centroid.z += layout[i].z / 84.0;
    }
    // Mean spacing of 84 points: sqrt(4 pi / 84) = 0.387.
    EXPECT_GT(nearestMin, 0.33);
    EXPECT_LT(nearestMax, 0.45);
    // For a near-uniform layout the mean of the unit vectors lies close to the centre.
    EXPECT_NEAR(std::sqrt(dot(centroid, centroid)), 0.0, 1e-3);
}

TEST(CapsuleLayout, MinimisationLowersTheEnergy)
{
    struct Case
    {
        int count;
    };
    for (const Case c : {Case{12}, Case{32}, Case{84}})
    {
        // Fibonacci points are the starting spread that the minimised layout must improve on.
        const double start = coulombEnergy(fibonacciPoints(c.count));
        const double minimised = coulombEnergy(designCapsuleLayout(c.count, 1500));
        EXPECT_LT(minimised, start) << c.count;
        // The asymptotic Coulomb energy of N points: N^2 / 2 - 0.5523 N^1.5 (Rakhmanov, Saff,
        // Zhou).
        const double asymptotic = 0.5 * c.count * c.count - 0.5523 * std::pow(c.count, 1.5);
        // The result must lie within 1% of the asymptote. For 84 points the asymptote is 3528 -
        // 0.5523 · 770 ≈ 3103.
        EXPECT_NEAR(minimised / asymptotic, 1.0, 0.01) << c.count;
    }
    // Twelve points settle on the icosahedron, energy 49.165253.
    EXPECT_NEAR(coulombEnergy(designCapsuleLayout(12, 1500)), 49.165253, 1e-5);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
