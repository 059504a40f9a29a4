/*
 * Builds a group's 4 x H re-encoding block from a record's kind and directions. Kinds 1 and 2 go
 * through waveBlock. It looks up each wave's harmonics into the scratch rows, with W set to
 * 1/sqrt(3). It then inverts the 1 x 1 or 2 x 2 Gram matrix of their first-order parts, and writes
 * block row c as that pseudo-inverse row times the waves' higher-order harmonics.
 */
#include "analysis/WaveReencoder.h"

#include <algorithm>
#include <cmath>

namespace korvat
{

namespace
{

// The weight of W against the dipoles in the amplitude fit, 1/sqrt(3).
constexpr float wWeight = 0.57735026f;

} // namespace

WaveReencoder::WaveReencoder(int order, int shEntries)
    : harmonics(4, (order + 1) * (order + 1)), table(order, shEntries, shSn3d)
{
}

void WaveReencoder::matrixFor(const float directions[2][3], int kind, const ArrayView<2>& block)
{
    if (kind == 1)
        oneWave(directions, block);
    else if (kind == 2)
        twoWaves(directions, block);
    else
        std::fill(block.data, block.data + block.count(), 0.0f);
}

void WaveReencoder::oneWave(const float directions[2][3], const ArrayView<2>& block)
{
    waveBlock(directions, 1, block);
}

void WaveReencoder::twoWaves(const float directions[2][3], const ArrayView<2>& block)
{
    waveBlock(directions, 2, block);
}

void WaveReencoder::waveBlock(const float directions[2][3], int waves, const ArrayView<2>& block)
{
    const int64_t h = block.cols();
    const int64_t s = harmonics.cols;
    for (int i = 0; i < waves; ++i)
    {
        const Direction d{directions[i][0], directions[i][1], directions[i][2]};
        table.lookup(d, {{s}, harmonics.row(i)});
        // Overwriting the looked-up W harmonic weights W by 1/sqrt(3) in both the Gram matrix and
        // the fitted rows.
        harmonics.row(i)[0] = wWeight;
    }
    const float* y0 = harmonics.row(0);
    const float* y1 = harmonics.row(1);
    auto firstOrderDot = [](const float* a, const float* b)
    { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]; };

    // G^-1 of the rows' first-order parts.
    float inverse[2][2] = {};
    if (waves == 2)
    {
        const float g00 = firstOrderDot(y0, y0);
        const float g01 = firstOrderDot(y0, y1);
        const float g11 = firstOrderDot(y1, y1);
        const float det = g00 * g11 - g01 * g01;
        // The determinant must exceed 1e-6 of g00 g11, relative to the rows' sizes, and be finite.
        // Otherwise the pair is treated as one wave along directions[0], and inverse stays zero.
        if (det > 1e-6f * g00 * g11 && std::isfinite(det))
        {
            inverse[0][0] = g11 / det;
            inverse[0][1] = -g01 / det;
            inverse[1][0] = -g01 / det;
            inverse[1][1] = g00 / det;
        }
        else
        {
            waves = 1;
        }
    }
    if (waves == 1)
        inverse[0][0] = 1.0f / firstOrderDot(y0, y0);

    const float* rows[2] = {y0, y1};
    for (int c = 0; c < 4; ++c)
    {
        // P[c][i] = sum_j y_j[c] G^-1[j][i], with the W row's weight folded in; a second wave
        // that is not there has P = 0.
        float p[2] = {};
        for (int i = 0; i < waves; ++i)
            for (int j = 0; j < waves; ++j)
                p[i] += rows[j][c] * inverse[j][i];
        // The group's W enters the fit scaled by the same weight, so row 0 is multiplied again.
        // For one wave, row 0 gets (1/3)(3/4) = 1/4 times the higher harmonics.
        const float rowWeight = c == 0 ? wWeight : 1.0f;
        const float p0 = p[0] * rowWeight;
        const float p1 = p[1] * rowWeight;
        const float* high0 = y0 + 4;
        const float* high1 = y1 + 4;
        float* out = block.data + c * h;
        for (int64_t n = 0; n < h; ++n)
            out[n] = p0 * high0[n] + p1 * high1[n];
    }
}

} // namespace korvat
