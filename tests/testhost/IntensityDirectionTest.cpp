#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "engine/encoder/CalibrationData.h"
#include "engine/encoder/Wavenumbers.h"
#include "tools/testhost/IntensityDirection.h"

using namespace korvat;

namespace KORVAT_TEST_UNIT
{
namespace
{

constexpr double radiansPerDegree = std::numbers::pi / 180.0;

// First-order SN3D signals of plane waves: W = s, (X, Y, Z) = s d per wave.
struct FirstOrder
{
    std::vector<float> w, y, z, x;

    explicit FirstOrder(size_t frames) : w(frames), y(frames), z(frames), x(frames) {}

    void addWave(const UnitVector& d, const std::vector<float>& s)
    {
        for (size_t i = 0; i < s.size(); ++i)
        {
            w[i] += s[i];
            x[i] += static_cast<float>(s[i] * d.x);
            y[i] += static_cast<float>(s[i] * d.y);
            z[i] += static_cast<float>(s[i] * d.z);
        }
    }
};

std::vector<float> noise(size_t frames, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    std::vector<float> s(frames);
    for (float& v : s)
        v = normal(generator);
    return s;
}

UnitVector degrees(double azimuth, double elevation)
{
    return fromAzimuthElevation(azimuth * radiansPerDegree, elevation * radiansPerDegree);
}

} // namespace

TEST(IntensityDirectionTest, PointsAtASinglePlaneWaveFromAnyDirection)
{
    struct Case
    {
        double azimuth, elevation;
    };
    const Case cases[] = {{0, 0},    {90, 0},   {180, 0},  {-90, 0},   {30, 20},
                          {-135, -40}, {10, 89}, {0, 90},   {0, -90},   {170, -5}};
    const std::vector<float> s = noise(4000, 7);
    for (const Case& c : cases)
    {
        FirstOrder signals(s.size());
        const UnitVector truth = degrees(c.azimuth, c.elevation);
        signals.addWave(truth, s);
        IntensityDirection intensity;
        // Fed in uneven pieces: the result is the same as in one go.
        for (size_t start = 0; start < s.size(); start += 777)
        {
            const size_t n = std::min<size_t>(777, s.size() - start);
            intensity.add({signals.w.data() + start, n}, {signals.y.data() + start, n},
                          {signals.z.data() + start, n}, {signals.x.data() + start, n});
        }
        EXPECT_EQ(intensity.frames(), static_cast<int64_t>(s.size()));
        EXPECT_LT(angleBetweenDegrees(intensity.direction(), truth), 1e-4)
            << c.azimuth << ", " << c.elevation;
        if (std::abs(c.elevation) < 90)
        {
            EXPECT_NEAR(azimuthDegrees(intensity.direction()), c.azimuth, 1e-4);
        }
        EXPECT_NEAR(elevationDegrees(intensity.direction()), c.elevation, 1e-4);
    }
}

TEST(IntensityDirectionTest, StrengthIsTheWavesMeanSquare)
{
    const std::vector<float> s = noise(5000, 3);
    double meanSquare = 0.0;
    for (float v : s)
        meanSquare += static_cast<double>(v) * v;
    meanSquare /= static_cast<double>(s.size());
    FirstOrder signals(s.size());
    signals.addWave(degrees(-60, 15), s);
    IntensityDirection intensity;
    intensity.add(signals.w, signals.y, signals.z, signals.x);
    EXPECT_NEAR(intensity.strength(), meanSquare, 1e-6 * meanSquare);
}

TEST(IntensityDirectionTest, UncorrelatedWavesOfEqualPowerAverage)
{
    // Two independent noises from 90 degrees apart: the cross terms average towards 0 and the
    // intensity points halfway between them.
    const size_t frames = 200000;
    FirstOrder signals(frames);
    signals.addWave(degrees(0, 0), noise(frames, 11));
    signals.addWave(degrees(90, 0), noise(frames, 12));
    IntensityDirection intensity;
    intensity.add(signals.w, signals.y, signals.z, signals.x);
    EXPECT_LT(angleBetweenDegrees(intensity.direction(), degrees(45, 0)), 2.0);
}

TEST(IntensityDirectionTest, SilenceHasNoDirection)
{
    const std::vector<float> zeros(100, 0.0f);
    IntensityDirection intensity;
    intensity.add(zeros, zeros, zeros, zeros);
    const UnitVector d = intensity.direction();
    EXPECT_EQ(d.x, 0.0);
    EXPECT_EQ(d.y, 0.0);
    EXPECT_EQ(d.z, 0.0);
    EXPECT_EQ(intensity.strength(), 0.0);
    EXPECT_EQ(IntensityDirection().strength(), 0.0);
}

TEST(IntensityDirectionTest, AnglesBetweenDirections)
{
    struct Case
    {
        UnitVector a, b;
        double degrees;
    };
    const double tiny = 1e-7; // radians: acos of the dot product could not resolve this
    const Case cases[] = {
        {{1, 0, 0}, {1, 0, 0}, 0.0},
        {{1, 0, 0}, {0, 1, 0}, 90.0},
        {{0, 0, 1}, {0, 0, -1}, 180.0},
        {{1, 0, 0}, {std::cos(tiny), std::sin(tiny), 0}, tiny / radiansPerDegree},
        {{1, 0, 0}, {0.5, std::sqrt(0.75), 0}, 60.0},
        {degrees(30, 20), degrees(30, 25), 5.0},
        {degrees(-170, 0), degrees(170, 0), 20.0},
    };
    for (const Case& c : cases)
    {
        EXPECT_NEAR(angleBetweenDegrees(c.a, c.b), c.degrees, 1e-9 + 1e-9 * c.degrees);
        EXPECT_NEAR(angleBetweenDegrees(c.b, c.a), c.degrees, 1e-9 + 1e-9 * c.degrees);
    }
}

namespace
{

std::vector<float> sine(size_t frames, double hz, double peak, double rate)
{
    std::vector<float> s(frames);
    for (size_t i = 0; i < frames; ++i)
        s[i] = static_cast<float>(peak * std::sin(2.0 * std::numbers::pi * hz * i / rate + 0.3));
    return s;
}

} // namespace

// Limited to a band, the estimate hears only the waves in it: a weak sine in the band from one
// direction wins over a strong one above the band from another, which the whole-band estimate
// follows instead.
TEST(IntensityDirectionTest, BandEstimateHearsOnlyTheBand)
{
    const double rate = 48000.0;
    const size_t frames = 24000;
    const UnitVector inBand = degrees(-110, -35);
    const UnitVector above = degrees(40, 50);
    FirstOrder signals(frames);
    signals.addWave(inBand, sine(frames, 1000.0, 0.1, rate));
    signals.addWave(above, sine(frames, 15000.0, 0.5, rate));

    IntensityDirection wholeBand;
    wholeBand.add(signals.w, signals.y, signals.z, signals.x);
    EXPECT_LT(angleBetweenDegrees(wholeBand.direction(), above), 2.0);

    IntensityDirection limited(rate, {200.0, 10000.0});
    // Fed in uneven pieces: the same as in one go.
    IntensityDirection inOneGo(rate, {200.0, 10000.0});
    inOneGo.add(signals.w, signals.y, signals.z, signals.x);
    for (size_t start = 0; start < frames; start += 1999)
    {
        const size_t n = std::min<size_t>(1999, frames - start);
        limited.add({signals.w.data() + start, n}, {signals.y.data() + start, n},
                    {signals.z.data() + start, n}, {signals.x.data() + start, n});
    }
    EXPECT_EQ(limited.frames(), static_cast<int64_t>(frames));
    EXPECT_LT(angleBetweenDegrees(limited.direction(), inBand), 0.5);
    EXPECT_EQ(limited.direction().x, inOneGo.direction().x);
    EXPECT_EQ(limited.direction().y, inOneGo.direction().y);
    EXPECT_EQ(limited.direction().z, inOneGo.direction().z);
    // The sine's mean square, 0.1^2 / 2, within the band.
    EXPECT_NEAR(limited.strength(), 0.005, 0.0002);

    IntensityDirection nothingInBand(rate, {2000.0, 10000.0});
    nothingInBand.add(signals.w, signals.y, signals.z, signals.x);
    EXPECT_LT(nothingInBand.strength(), 1e-4 * limited.strength());
}

TEST(IntensityDirectionTest, ShortInputsAndSilenceInABand)
{
    const double rate = 96000.0;
    FirstOrder signals(300); // shorter than one frame
    signals.addWave(degrees(10, 20), sine(300, 3000.0, 0.2, rate));
    IntensityDirection intensity(rate, {200.0, 10000.0});
    intensity.add(signals.w, signals.y, signals.z, signals.x);
    EXPECT_LT(angleBetweenDegrees(intensity.direction(), degrees(10, 20)), 0.5);

    const std::vector<float> zeros(5000, 0.0f);
    IntensityDirection silent(rate, {200.0, 10000.0});
    silent.add(zeros, zeros, zeros, zeros);
    EXPECT_EQ(silent.direction().x, 0.0);
    EXPECT_EQ(silent.strength(), 0.0);
}

// The band agrees with the calibration's own error table, which holds the first-order channels'
// waveform error exactly while it is at most -10 dB: inside the band every first-order entry is
// such an error, and the row above the band holds something else (the level error the table
// switches to). The band scales with the speed of sound.
TEST(IntensityDirectionTest, FirstOrderBandIsWhereTheCalibrationResolvesFirstOrder)
{
    const FrequencyBand band = firstOrderAccurateBand(25.0f);
    const double hzPerRow =
        static_cast<double>(tableWavenumberStep) * speedOfSound(25.0f) / (2.0 * std::numbers::pi);
    const int first = static_cast<int>(std::lround(band.lowHz / hzPerRow));
    const int last = static_cast<int>(std::lround(band.highHz / hzPerRow));
    EXPECT_EQ(first, 1);
    ASSERT_GT(last, first);
    ASSERT_LT(last + 1, tableRows);
    for (int c = 1; c <= 3; ++c)
    {
        for (int row = first; row <= last; ++row)
        {
            EXPECT_LE(dbTable(row, c), -10.0f) << "row " << row << ", channel " << c;
            EXPECT_GT(dbTable(row, c), -120.0f) << "row " << row << ", channel " << c;
        }
        EXPECT_EQ(dbTable(last + 1, c), -120.0f) << "channel " << c;
    }
    // No 6.25 cm array resolves first order far above 10 kHz.
    EXPECT_GT(band.highHz, 8000.0);
    EXPECT_LT(band.highHz, 12000.0);

    const FrequencyBand cold = firstOrderAccurateBand(0.0f);
    const double ratio = speedOfSound(0.0f) / speedOfSound(25.0f);
    EXPECT_NEAR(cold.lowHz, band.lowHz * ratio, 1e-6 * band.lowHz);
    EXPECT_NEAR(cold.highHz, band.highHz * ratio, 1e-6 * band.highHz);
}
} // namespace KORVAT_TEST_UNIT
