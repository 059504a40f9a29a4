#pragma once

#include <cstdint>
#include <vector>

#include "engine/dsp/ArrayBuffer.h"
#include "engine/dsp/ArrayView.h"
#include "engine/encoder/Direction.h"

namespace korvat
{

// A pixel of a direction map's image pair: hemisphere h (0 lower, 1 upper), row, column.
struct MapPixel
{
    int hemisphere = 0;
    int row = 0;
    int column = 0;
};

// What every direction map holds, whatever feeds it: a pair of square images of s x s pixels, one
// per hemisphere, in which plane waves deposit their weighted energy; their decay over time; a
// level that follows the images' peak; and per pixel the N3D harmonics of its direction (order N,
// S = (N + 1)^2), plain and times the pixel's solid angle, for projecting an image onto the
// harmonics and back.
//
// Geometry. Each image is the equal-area (Lambert azimuthal) projection of a hemisphere seen from
// above (+z), scaled so that the unit disc u^2 + v^2 <= 1 of the image's square [-1, 1]^2 holds
// the hemisphere: image 1 the upper (z > 0), image 0 the lower (z <= 0) one, both with the same
// orientation, so an equator direction lies on the same rim point of both. A direction (x, y, z)
// sits at u = -y t, v = -x t with t = 1 / sqrt(1 + |z|), where u runs down the rows and v along
// the columns: row 0 is the +y side (left), column 0 the +x side (front), and the centre is the
// pole. Pixel (r, c) covers u in [2r/s - 1, 2(r + 1)/s - 1] and v likewise; its centre carries
// its direction. The corners outside the disc continue the projection into the other
// hemisphere, which the other image already covers: they have solid angle 0 and never receive
// energy. An image stores energy per pixel (pixels inside the disc all cover 8 / s^2 sr).
//
// Images are rank-3 float arrays 2 x s x s: [hemisphere][row][column].
//
// Threading: one thread updates a map (the derived classes' update); other threads that read
// decayed and level synchronise with it themselves. The mappings and smoothImage on a caller's
// image pair are const or touch only `coefficients`.
class HemisphereImages
{
public:
    static constexpr int lowerImage = 0;
    static constexpr int upperImage = 1;

    // dt: seconds of audio per deposit step (one ring entry or frame), > 0; floor: the lowest
    // level; attackSeconds, releaseSeconds, decaySeconds >= 0 (0: instant; infinity: never);
    // s >= 1 pixels per side; order >= 0; weights: one finite weight per bin of the source,
    // copied. Throws std::invalid_argument for values outside those ranges and std::runtime_error
    // when OpenBLAS is not loaded.
    HemisphereImages(float dt, float floor, float attackSeconds, float releaseSeconds,
                     float decaySeconds, int s, int order, const ArrayView<1>& weights);

    int size() const { return side; }
    int harmonicCount() const { return harmonics; }

    // The direction at float pixel coordinates (r, c) of image h, where whole numbers are pixel
    // centres. Coordinates beyond the disc continue into the other hemisphere; beyond the
    // projection's own edge (u^2 + v^2 > 2) they give the opposite pole.
    Direction pixelDirection(float r, float c, int h) const;
    // The pixel a direction's energy goes to: the upper image when z > 0, else the lower one. The
    // row and column are limited to 0 ... s - 1, also for a direction that is not a unit vector;
    // a NaN coordinate reads as 0.
    MapPixel directionPixel(float x, float y, float z) const;
    // The solid angle of the part of pixel (r, c) that lies in its own hemisphere, in sr:
    // 8 / s^2 inside the disc, 0 outside, the covered share on the rim; the pixels of both images
    // sum to 4 pi. The same for both images.
    float pixelSolidAngle(int r, int c) const;

    // Projects an image pair onto the N3D harmonics of order N over the whole sphere (both
    // images together, each pixel weighted by its solid angle, divided by 4 pi) and replaces both
    // images by the projection sampled at every pixel's direction: a spatial smoothing that
    // leaves a field of order N unchanged. images is 2 x s x s. Uses `coefficients`.
    void smoothImage(const ArrayView<3>& images);

    // The level update would compute for an image pair after `count` steps from `currentLevel`:
    // with peak the pair's largest pixel (at least 0) and g = attack^count when the level is
    // below the peak, release^count otherwise, max((1 - g) peak + g currentLevel, floor).
    float nextLevel(const ArrayView<3>& images, float currentLevel, int64_t count) const;

    // Deposits of the current update.
    ArrayBuffer<3> fresh;
    // The decaying accumulation that clients read.
    ArrayBuffer<3> decayed;
    // 2 x S x s x s: per image the S x s^2 matrix of the pixels' harmonics (column r s + c for
    // pixel (r, c)), and the same times each pixel's solid angle.
    ArrayBuffer<4> Y;
    ArrayBuffer<4> Yw;
    // S harmonic coefficients: smoothImage's scratch.
    ArrayBuffer<1> coefficients;
    // One weight per bin of the source.
    std::vector<float> weights;
    float level;
    float floor;
    // exp(-dt / seconds) of the attack, release and decay times.
    float attack;
    float release;
    float decay;

protected:
    // Adds amplitude^2 scale to the pixel of direction (x, y, z) in images, when amplitude^2 is
    // a positive finite number, the direction finite and the product finite; anything else (NaN,
    // infinity, silence) is left out, so one bad value cannot spoil an image.
    void deposit(const ArrayView<3>& images, float amplitude, float x, float y, float z,
                 float scale) const;
    // Steps after the deposits of `count` steps into fresh: decayed := decayed decay^count +
    // fresh, then the level.
    void finishUpdate(int64_t count);
    // decayed cleared, level at the floor.
    void restart();
    // Throws std::invalid_argument unless images is 2 x s x s.
    void requireImagePair(const ArrayView<3>& images) const;
    // base^count, in double precision.
    static float power(float base, int64_t count);

private:
    void buildHarmonics(int order);

    int side;
    int harmonics;
};

} // namespace korvat
