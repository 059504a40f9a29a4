#include <algorithm>
#include <cmath>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/HemisphereImages.h"
#include "engine/encoder/ShTable.h"
#include "support/engine/AmbisonicPlaneWave.h"
#include "support/engine/PlaneWaveEncoding.h"
#include "support/engine/SingleThreadBlas.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using test::angleBetween;
using test::directionOf;

constexpr double pi = std::numbers::pi;

// A map of s pixels per side and the given order, weights irrelevant here.
HemisphereImages imagesOf(int s, int order)
{
    const float weight = 1.0f;
    return HemisphereImages(0.01f, 1e-9f, 0.01f, 0.5f, 1.0f, s, order,
                            {{1}, const_cast<float*>(&weight)});
}

using HemisphereImagesTest = test::SingleThreadBlasTest;

// Where a direction is deposited, written out from the projection: the continuous position
// (row, column) in pixel units of the equal-area projection, u = -y t down the rows and
// v = -x t along the columns, t = 1 / sqrt(1 + |z|).
struct Position
{
    double row;
    double column;
};

Position projected(const Direction& d, int s)
{
    const double t = 1.0 / std::sqrt(1.0 + std::abs(double(d.z)));
    return {(0.5 - 0.5 * d.y * t) * s, (0.5 - 0.5 * d.x * t) * s};
}

struct GeometryCase
{
    const char* name;
    Direction from;
    int hemisphere;
    int row;    // -1: not fixed here
    int column; // -1: not fixed here
};

void PrintTo(const GeometryCase& c, std::ostream* out)
{
    *out << c.name;
}

class Geometry : public HemisphereImagesTest, public ::testing::WithParamInterface<GeometryCase>
{
};

// A wave lands in the pixel whose own direction is the wave's, within the pixel's size: the map
// shows (1, 0, 0) where it says (1, 0, 0) is. Equator directions (z = 0) belong to the lower
// image; the rows run from +y (row 0) to -y, the columns from +x (column 0) to -x.
TEST_P(Geometry, DirectionLandsWhereThePixelSaysItIs)
{
    constexpr int s = 64;
    const HemisphereImages map = imagesOf(s, 1);
    const GeometryCase& c = GetParam();
    const MapPixel p = map.directionPixel(c.from.x, c.from.y, c.from.z);
    EXPECT_EQ(p.hemisphere, c.hemisphere);
    if (c.row >= 0)
    {
        EXPECT_EQ(p.row, c.row);
    }
    if (c.column >= 0)
    {
        EXPECT_EQ(p.column, c.column);
    }
    const Direction sampled =
        map.pixelDirection(static_cast<float>(p.row), static_cast<float>(p.column), p.hemisphere);
    // Half a pixel's diagonal is sqrt(2) / s in (u, v); the projection stretches distances by at
    // most 2 (radially, at the rim).
    EXPECT_LT(angleBetween(sampled, c.from), 2.0 * std::sqrt(2.0) / s * 1.05)
        << "pixel (" << p.hemisphere << ", " << p.row << ", " << p.column << ") samples ("
        << sampled.x << ", " << sampled.y << ", " << sampled.z << ")";
}

INSTANTIATE_TEST_SUITE_P(
    AxesAndBetween, Geometry,
    ::testing::Values(
        GeometryCase{"up", {0, 0, 1}, 1, 32, 32}, GeometryCase{"down", {0, 0, -1}, 0, 32, 32},
        GeometryCase{"front", {1, 0, 0}, 0, 32, 0}, GeometryCase{"back", {-1, 0, 0}, 0, 32, 63},
        GeometryCase{"left", {0, 1, 0}, 0, 0, 32}, GeometryCase{"right", {0, -1, 0}, 0, 63, 32},
        GeometryCase{"az30el20", directionOf(30, 20), 1, -1, -1},
        GeometryCase{"az30elMinus20", directionOf(30, -20), 0, -1, -1},
        GeometryCase{"az135el60", directionOf(135, 60), 1, -1, -1},
        GeometryCase{"azMinus100elMinus75", directionOf(-100, -75), 0, -1, -1},
        GeometryCase{"az10el1", directionOf(10, 1), 1, -1, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// Every pixel's direction is the one whose projected position is the pixel's centre, and it
// lands back in that pixel; so do the directions of the rim pixels whose centres lie outside the
// disc, in the other image.
TEST_F(HemisphereImagesTest, PixelCentresCarryTheDirections)
{
    for (const int s : {64, 7})
    {
        const HemisphereImages map = imagesOf(s, 1);
        for (int h = 0; h < 2; ++h)
            for (int r = 0; r < s; ++r)
                for (int c = 0; c < s; ++c)
                {
                    const double u = 2.0 * (r + 0.5) / s - 1.0, v = 2.0 * (c + 0.5) / s - 1.0;
                    const Direction d = map.pixelDirection(float(r), float(c), h);
                    const double length =
                        std::sqrt(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z);
                    ASSERT_NEAR(length, 1.0, 1e-6);
                    if (u * u + v * v >= 1.0)
                        continue;
                    const Position at = projected(d, s);
                    ASSERT_NEAR(at.row, r + 0.5, 1e-3) << s << " " << h << " " << r << " " << c;
                    ASSERT_NEAR(at.column, c + 0.5, 1e-3) << s << " " << h << " " << r << " " << c;
                    EXPECT_EQ(d.z > 0.0f, h == 1);
                    const MapPixel p = map.directionPixel(d.x, d.y, d.z);
                    ASSERT_EQ(p.hemisphere, h);
                    ASSERT_EQ(p.row, r);
                    ASSERT_EQ(p.column, c);
                }
    }
}

// The four pixels around the pole lie symmetrically about it: none of them is the pole itself.
TEST_F(HemisphereImagesTest, PixelsAroundThePoleAreSymmetric)
{
    constexpr int s = 64;
    const HemisphereImages map = imagesOf(s, 1);
    for (int h = 0; h < 2; ++h)
    {
        const Direction a = map.pixelDirection(31, 31, h), b = map.pixelDirection(32, 32, h);
        const Direction c = map.pixelDirection(31, 32, h), d = map.pixelDirection(32, 31, h);
        for (const Direction& e : {b, c, d})
            EXPECT_FLOAT_EQ(e.z, a.z);
        EXPECT_FLOAT_EQ(a.x, -b.x);
        EXPECT_FLOAT_EQ(a.y, -b.y);
        EXPECT_FLOAT_EQ(c.x, -d.x);
        EXPECT_FLOAT_EQ(c.y, -d.y);
        EXPECT_NEAR(std::abs(a.z), std::cos(std::sqrt(2.0) * std::sqrt(2.0) / s), 1e-4);
    }
}

// A direction on the rim gives column s, one past the image; a vector off the unit sphere or
// NaN still lands inside the image.
TEST_F(HemisphereImagesTest, PixelsStayInsideTheImage)
{
    constexpr int s = 16;
    const HemisphereImages map = imagesOf(s, 1);
    const float nan = std::nanf("");
    for (const Direction d : {Direction{-1, 0, 0}, Direction{0, -1, 0}, Direction{-3, -3, 0},
                              Direction{3, 3, 0.5f}, Direction{nan, 0, 0}, Direction{0, 0, nan},
                              Direction{1, 0, 1.0000001f}, Direction{0, 0, -1.0000001f}})
    {
        const MapPixel p = map.directionPixel(d.x, d.y, d.z);
        EXPECT_GE(p.row, 0);
        EXPECT_LT(p.row, s);
        EXPECT_GE(p.column, 0);
        EXPECT_LT(p.column, s);
        EXPECT_TRUE(p.hemisphere == 0 || p.hemisphere == 1);
    }
}

// The equal-area projection gives every pixel inside the disc 8 / s^2 sr; the corners outside it
// belong to the other hemisphere's image and count 0; the rim pixels their share. Both images
// together cover the sphere once: 4 pi. (One image's whole square would be 8 sr, 2 pi for its
// hemisphere and 8 - 2 pi for the corners that the other image already covers.)
TEST_F(HemisphereImagesTest, SolidAnglesCoverTheSphereOnce)
{
    for (const int s : {64, 33, 7})
    {
        const HemisphereImages map = imagesOf(s, 1);
        double sum = 0.0;
        for (int r = 0; r < s; ++r)
            for (int c = 0; c < s; ++c)
            {
                const float omega = map.pixelSolidAngle(r, c);
                sum += 2.0 * omega; // the same in both images
                const double u0 = 2.0 * r / s - 1.0, u1 = 2.0 * (r + 1) / s - 1.0;
                const double v0 = 2.0 * c / s - 1.0, v1 = 2.0 * (c + 1) / s - 1.0;
                const double nearest =
                    std::pow(std::min(std::abs(u0), std::abs(u1)), 2) * (u0 * u1 > 0) +
                    std::pow(std::min(std::abs(v0), std::abs(v1)), 2) * (v0 * v1 > 0);
                const double farthest = std::pow(std::max(std::abs(u0), std::abs(u1)), 2) +
                                        std::pow(std::max(std::abs(v0), std::abs(v1)), 2);
                if (farthest <= 1.0)
                    EXPECT_NEAR(omega, 8.0 / (s * s), 1e-6 * 8.0 / (s * s));
                else if (nearest >= 1.0)
                    EXPECT_EQ(omega, 0.0f);
                else
                {
                    EXPECT_GT(omega, 0.0f);
                    EXPECT_LT(omega, 8.0f / (s * s));
                }
            }
        EXPECT_NEAR(sum, 4.0 * pi, 1e-3) << s;
    }
}

// The harmonics of the pixels are orthonormal on the map's own quadrature (N3D: the integral of
// Y_k Y_l over the sphere is 4 pi delta_kl), and projecting onto them and back leaves a field of
// the map's order unchanged. The fields are written from the harmonic functions themselves, not
// the map's table.
TEST_F(HemisphereImagesTest, ProjectionLeavesAFieldOfTheMapsOrderUnchanged)
{
    constexpr int s = 64;
    for (const int order : {1, 3, 5})
    {
        HemisphereImages map = imagesOf(s, order);
        const int harmonics = (order + 1) * (order + 1);
        const int64_t pixels = int64_t{s} * s;
        for (int k = 0; k < harmonics; ++k)
            for (int l = 0; l < harmonics; ++l)
            {
                double sum = 0.0;
                for (int h = 0; h < 2; ++h)
                    for (int64_t p = 0; p < pixels; ++p)
                        sum += double((&map.Yw.view(h, k, 0, 0))[p]) * (&map.Y.view(h, l, 0, 0))[p];
                ASSERT_NEAR(sum / (4.0 * pi), k == l ? 1.0 : 0.0, 2e-4)
                    << order << ": " << k << ", " << l;
            }

        std::mt19937 rng(7 + order);
        std::normal_distribution<double> gauss;
        std::vector<double> field(static_cast<size_t>(harmonics));
        for (double& c : field)
            c = gauss(rng);
        ArrayBuffer<3> images(2, s, s);
        double peak = 0.0;
        for (int h = 0; h < 2; ++h)
            for (int r = 0; r < s; ++r)
                for (int c = 0; c < s; ++c)
                {
                    const Direction d = map.pixelDirection(float(r), float(c), h);
                    double value = 0.0;
                    for (int k = 0; k < harmonics; ++k)
                        value += field[size_t(k)] * realSphericalHarmonicN3d(d, k);
                    images.view(h, r, c) = static_cast<float>(value);
                    peak = std::max(peak, std::abs(value));
                }
        const ArrayBuffer<3> before = images;
        map.smoothImage(images.view);
        double worst = 0.0;
        for (int64_t i = 0; i < images.view.count(); ++i)
            worst = std::max(worst, double(std::abs(images.view.data[i] - before.view.data[i])));
        EXPECT_LT(worst, 5e-4 * peak) << "order " << order;
    }
}

TEST_F(HemisphereImagesTest, RefusesValuesOutOfRange)
{
    const float weight = 1.0f;
    const ArrayView<1> one{{1}, const_cast<float*>(&weight)};
    const float nan = std::nanf("");
    const float inf = INFINITY;
    EXPECT_THROW(HemisphereImages(0.0f, 0.0f, 1, 1, 1, 8, 1, one), std::invalid_argument);
    EXPECT_THROW(HemisphereImages(nan, 0.0f, 1, 1, 1, 8, 1, one), std::invalid_argument);
    EXPECT_THROW(HemisphereImages(0.01f, nan, 1, 1, 1, 8, 1, one), std::invalid_argument);
    EXPECT_THROW(HemisphereImages(0.01f, 0.0f, -1, 1, 1, 8, 1, one), std::invalid_argument);
    EXPECT_THROW(HemisphereImages(0.01f, 0.0f, 1, nan, 1, 8, 1, one), std::invalid_argument);
    EXPECT_THROW(HemisphereImages(0.01f, 0.0f, 1, 1, -2, 8, 1, one), std::invalid_argument);
    EXPECT_THROW(HemisphereImages(0.01f, 0.0f, 1, 1, 1, 0, 1, one), std::invalid_argument);
    EXPECT_THROW(HemisphereImages(0.01f, 0.0f, 1, 1, 1, 8, -1, one), std::invalid_argument);
    const float bad = nan;
    EXPECT_THROW(HemisphereImages(0.01f, 0.0f, 1, 1, 1, 8, 1, {{1}, const_cast<float*>(&bad)}),
                 std::invalid_argument);
    // 0 s responds at once, infinity never.
    const HemisphereImages map(0.01f, 0.0f, 0.0f, inf, 0.0f, 8, 1, one);
    EXPECT_EQ(map.attack, 0.0f);
    EXPECT_EQ(map.release, 1.0f);
    EXPECT_EQ(map.decay, 0.0f);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
