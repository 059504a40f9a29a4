#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "tools/testhost/IntensityDirection.h"

using namespace korvat;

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
