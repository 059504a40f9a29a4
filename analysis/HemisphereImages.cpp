/*
 * Keeps a direction map as two square images, one per hemisphere, in an equal-area projection of
 * the unit sphere. It holds a running image `decayed`, a per-update image `fresh` and a smoothed
 * peak `level`. A subclass clears `fresh`, calls deposit for each wave with its decay factor, then
 * calls finishUpdate. finishUpdate decays `decayed` by the update's step count, adds `fresh`, and
 * moves `level` toward the peak with the attack or release coefficient. smoothImage low-passes an
 * image pair by projecting it onto real harmonics up to the chosen order, weighting pixels by
 * solid angle, and resynthesising it.
 */
#include "analysis/HemisphereImages.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "engine/dsp/Blas.h"
#include "engine/dsp/Matrix.h"
#include "engine/encoder/ShTable.h"
#include "engine/platform/OpenBlasLibrary.h"

namespace korvat
{

namespace
{

void require(bool condition, const std::string& message)
{
    if (!condition)
        throw std::invalid_argument("direction map: " + message);
}

float coefficientOf(float dt, float seconds, const char* name)
{
    // Example: dt 0.01 s over 0.1 s gives exp(-0.1), about 0.905 per step.
    require(!std::isnan(seconds) && seconds >= 0.0f, std::string(name) + " must not be negative");
    // 0 s: exp(-infinity) = 0, an instant response; infinity: 1, none at all.
    return std::exp(-dt / seconds);
}

// Area of {0 <= u <= a, 0 <= v <= b, u^2 + v^2 <= 1} for a, b >= 0.
double quadrantArea(double a, double b)
{
    // Beyond 1 the quarter disc has no more area, so the bounds clip there.
    a = std::min(a, 1.0);
    b = std::min(b, 1.0);
    if (a * a + b * b <= 1.0)
        return a * b;
    // The circle crosses height b at u0 < a; beyond u0 the area runs under the arc.
    const double u0 = std::sqrt(1.0 - b * b);
    const auto underArc = [](double x)
    { return 0.5 * (x * std::sqrt(1.0 - x * x) + std::asin(x)); };
    return b * u0 + underArc(a) - underArc(u0);
}

// The same for any signs of a and b: the integral from 0 to a and from 0 to b.
double signedQuadrantArea(double a, double b)
{
    // Mixed signs flip the result, so four signed corners combine by inclusion-exclusion. Example:
    // (-0.5, 0.5) gives -0.25.
    const double sign = (a < 0.0) != (b < 0.0) ? -1.0 : 1.0;
    return sign * quadrantArea(std::abs(a), std::abs(b));
}

// The N3D real harmonics of orders 0 to N at a direction, in ACN order, from the harmonic
// functions in double precision. The maps build their matrices once, so they take the exact
// values rather than a table's: a table interpolates linearly in z, which near the poles misses
// the sqrt(1 - z^2) factors of the harmonics with m != 0 by several per cent.
class N3dHarmonics
{
public:
    explicit N3dHarmonics(int order) : order(order)
    {
        for (int n = 0; n <= order; ++n)
            for (int m = 0; m <= n; ++m)
                factors.push_back(n3dFactor(n, m));
    }

    void operator()(const Direction& d, float* out) const
    {
        // A direction's z beyond +-1 by rounding reads as the pole.
        const double z = std::clamp(static_cast<double>(d.z), -1.0, 1.0);
        const double phi = std::atan2(static_cast<double>(d.y), static_cast<double>(d.x));
        int factor = 0;
        for (int n = 0; n <= order; ++n)
            for (int m = 0; m <= n; ++m, ++factor)
            {
                const double radial = factors[static_cast<size_t>(factor)] * legendre(n, m, z);
                // ACN index n^2 + n + m holds the cos term and n^2 + n - m the sin term: n = 1, m
                // = 1 writes cos to 3 and sin to 1. out needs (order + 1)^2 floats.
                out[n * n + n + m] = static_cast<float>(radial * std::cos(m * phi));
                if (m > 0)
                    out[n * n + n - m] = static_cast<float>(radial * std::sin(m * phi));
            }
    }

private:
    int order;
    std::vector<double> factors; // n3dFactor(n, m) for m = 0 ... n, n = 0 ... order
};

int limitedIndex(float position, int side)
{
    // Example with side 4: -0.3 and NaN give 0, 4.0 gives 3 and 2.7 gives 2.
    if (!(position >= 0.0f)) // negative, or NaN
        return 0;
    if (position >= static_cast<float>(side))
        return side - 1;
    return static_cast<int>(position);
}

} // namespace

// harmonics is (order + 1)^2, so 16 for order 3. The OpenBLAS check precedes buildHarmonics, whose
// transposes and smoothImage's products use its routines.
HemisphereImages::HemisphereImages(float dt, float floorLevel, float attackSeconds,
                                   float releaseSeconds, float decaySeconds, int s, int order,
                                   const ArrayView<1>& binWeights)
    : side(s), harmonics((order + 1) * (order + 1))
{
    require(std::isfinite(dt) && dt > 0.0f, "dt must be a positive number of seconds");
    require(std::isfinite(floorLevel), "the floor must be a finite level");
    require(s >= 1, "an image needs at least one pixel per side");
    require(order >= 0, "the order must not be negative");
    if (!openBlas().isLoaded())
        throw std::runtime_error("direction map: OpenBLAS is not loaded");
    attack = coefficientOf(dt, attackSeconds, "attackSeconds");
    release = coefficientOf(dt, releaseSeconds, "releaseSeconds");
    decay = coefficientOf(dt, decaySeconds, "decaySeconds");
    floor = floorLevel;

    // The weights are copied, so the view passed in need only last through construction.
    weights.assign(binWeights.data, binWeights.data + binWeights.extents[0]);
    for (float w : weights)
        require(std::isfinite(w), "the bin weights must be finite");

    fresh.resize(2, s, s);
    decayed.resize(2, s, s);
    Y.resize(2, harmonics, s, s);
    Yw.resize(2, harmonics, s, s);
    coefficients.resize(harmonics);
    // restart sets level to floor, so floor is assigned before it.
    restart();
    buildHarmonics(order);
}

void HemisphereImages::buildHarmonics(int order)
{
    const N3dHarmonics harmonicsOf(order);
    const int64_t pixels = int64_t{side} * side;
    Matrix plain(pixels, harmonics);
    Matrix weighted(pixels, harmonics);
    for (int h = 0; h < 2; ++h)
    {
        for (int r = 0; r < side; ++r)
            for (int c = 0; c < side; ++c)
            {
                const int64_t p = int64_t{r} * side + c;
                // Integer r and c give the pixel centre, since pixelDirection adds 0.5.
                harmonicsOf(pixelDirection(static_cast<float>(r), static_cast<float>(c), h),
                            plain.row(p));
                // The solid angle is the pixel's quadrature weight in smoothImage's projection;
                // pixels outside the disc weigh 0.
                const float solidAngle = pixelSolidAngle(r, c);
                for (int k = 0; k < harmonics; ++k)
                    weighted.row(p)[k] = plain.row(p)[k] * solidAngle;
            }
        const int rows = static_cast<int>(pixels);
        // The transposes store Y and Yw per hemisphere as harmonics x pixels, the layout that
        // smoothImage multiplies.
        cblas_somatcopy(CblasRowMajor, CblasTrans, rows, harmonics, 1.0f, plain.data, harmonics,
                        &Y.view(h, 0, 0, 0), rows);
        cblas_somatcopy(CblasRowMajor, CblasTrans, rows, harmonics, 1.0f, weighted.data, harmonics,
                        &Yw.view(h, 0, 0, 0), rows);
    }
}

Direction HemisphereImages::pixelDirection(float r, float c, int h) const
{
    const float s = static_cast<float>(side);
    // u and v run from -1 to 1 across the image at pixel centres. With d = 1 - u^2 - v^2 and k =
    // sqrt(2 - u^2 - v^2) the result has length 1, the inverse of directionPixel. Example: the
    // centre (0, 0) is the pole (0, 0, +-1), and u^2 + v^2 = 1 lies on the equator.
    const float halfU = (r + 0.5f) / s - 0.5f;
    const float halfV = (c + 0.5f) / s - 0.5f;
    const float u = halfU + halfU;
    const float v = halfV + halfV;
    // Corners beyond the disc reach u^2 + v^2 = 2. The clamp at -1 makes k 0 there, the opposite
    // pole, and their solid angle is 0.
    const float d = std::max(1.0f - u * u - v * v, -1.0f);
    const float k = std::sqrt(d + 1.0f);
    return {-k * v, -k * u, h == upperImage ? d : -d};
}

MapPixel HemisphereImages::directionPixel(float x, float y, float z) const
{
    // t = 1 / sqrt(1 + |z|) undoes k: the row is (u + 1) s / 2 with u = -y t, and the column comes
    // from x likewise. Example: side 8 and (0, 0, 1) give the upper image, row 4, column 4. z = 0
    // goes to the lower image.
    const float t = std::sqrt(1.0f / (std::abs(z) + 1.0f));
    const float s = static_cast<float>(side);
    return {z > 0.0f ? upperImage : lowerImage, limitedIndex((0.5f - 0.5f * y * t) * s, side),
            limitedIndex((0.5f - 0.5f * x * t) * s, side)};
}

float HemisphereImages::pixelSolidAngle(int r, int c) const
{
    const double step = 2.0 / side;
    const double u0 = r * step - 1.0;
    const double u1 = u0 + step;
    const double v0 = c * step - 1.0;
    const double v1 = v0 + step;
    // Wholly inside or outside the disc: exactly, without the rounding of the area terms.
    const auto nearest = [](double a, double b)
    { return a * b <= 0.0 ? 0.0 : std::min(a * a, b * b); };
    const auto farthest = [](double a, double b) { return std::max(a * a, b * b); };
    if (nearest(u0, u1) + nearest(v0, v1) >= 1.0)
        return 0.0f;
    if (farthest(u0, u1) + farthest(v0, v1) <= 1.0)
        return static_cast<float>(2.0 * step * step);
    // Inclusion-exclusion of the four corners gives the rectangle's area inside the disc. Example:
    // with side 2, pixel (0, 0) spans [-1, 0]^2 and gets pi / 4, so pi / 2 sr. The eight pixels of
    // the pair total 4 pi.
    const double area = signedQuadrantArea(u1, v1) - signedQuadrantArea(u0, v1) -
                        signedQuadrantArea(u1, v0) + signedQuadrantArea(u0, v0);
    // The projection is equal-area with 2 sr per unit of (u, v) area: the unit disc is 2 pi.
    return static_cast<float>(2.0 * std::max(area, 0.0));
}

void HemisphereImages::smoothImage(const ArrayView<3>& images)
{
    requireImagePair(images);
    const int pixels = side * side;
    // 1 / (4 pi) undoes the N3D normalisation, whose harmonics have a squared integral of 4 pi
    // over the sphere.
    const float perSphere = static_cast<float>(1.0 / (4.0 * std::numbers::pi));
    // Both hemispheres sum into one coefficient vector: beta 0 starts it with the first image and
    // beta 1 adds the second.
    for (int h = 0; h < 2; ++h)
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, harmonics, 1, pixels, perSphere,
                    &Yw.view(h, 0, 0, 0), pixels, &images(h, 0, 0), 1, h == 0 ? 0.0f : 1.0f,
                    coefficients.view.data, 1);
    // Each image is overwritten with its resynthesis from the shared coefficients. `coefficients`
    // is a member, so calls on one map must not overlap.
    for (int h = 0; h < 2; ++h)
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, 1, pixels, harmonics, 1.0f,
                    coefficients.view.data, harmonics, &Y.view(h, 0, 0, 0), pixels, 0.0f,
                    &images(h, 0, 0), pixels);
}

float HemisphereImages::nextLevel(const ArrayView<3>& images, float currentLevel,
                                  int64_t count) const
{
    float peak = 0.0f;
    const int64_t n = images.count();
    for (int64_t i = 0; i < n; ++i)
        peak = std::max(peak, images.data[i]);
    // There is one coefficient step per entry. Example: attack 0.9 over 2 steps gives g = 0.81, so
    // from level 0.5 toward peak 1.5 the level goes to 0.69. Count 0 gives g = 1 and keeps the
    // level, raised to floor. peak starts at 0, so negative pixels never count.
    const float g = power(currentLevel < peak ? attack : release, count);
    return std::max((1.0f - g) * peak + g * currentLevel, floor);
}

void HemisphereImages::deposit(const ArrayView<3>& images, float amplitude, float x, float y,
                               float z, float scale) const
{
    const float energy = amplitude * amplitude;
    // The negated test also drops NaN energies, and zero-amplitude waves are skipped.
    if (!(energy > 0.0f) || !std::isfinite(energy))
        return;
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
        return;
    const float value = energy * scale;
    if (!std::isfinite(value))
        return;
    const MapPixel p = directionPixel(x, y, z);
    images(p.hemisphere, p.row, p.column) += value;
}

void HemisphereImages::finishUpdate(int64_t count)
{
    const float factor = power(decay, count);
    float* to = decayed.view.data;
    const float* from = fresh.view.data;
    const int64_t n = decayed.view.count();
    // `fresh` already carries each entry's decay within the update, so decaying the older image by
    // decay^count keeps every entry's weight at decay to the power of its age.
    for (int64_t i = 0; i < n; ++i)
        to[i] = to[i] * factor + from[i];
    level = nextLevel(decayed.view, level, count);
}

void HemisphereImages::restart()
{
    // `fresh` is left as is, since each update clears it before use.
    decayed.clear();
    level = floor;
}

void HemisphereImages::requireImagePair(const ArrayView<3>& images) const
{
    require(images.extents[0] == 2 && images.extents[1] == side && images.extents[2] == side &&
                images.data != nullptr,
            "an image pair must be 2 x " + std::to_string(side) + " x " + std::to_string(side));
}

float HemisphereImages::power(float base, int64_t count)
{
    // pow(0, 0) is 1, so with a decay of 0 only the newest entry of an update counts.
    return static_cast<float>(std::pow(static_cast<double>(base), static_cast<double>(count)));
}

} // namespace korvat
