/*
 * Evaluates six fifth-degree polynomials, one per interpolation weight, by Horner's rule in single
 * precision around t = x - 0.5.
 */
#include "engine/dsp/SixPointWeights.h"

namespace korvat {

namespace {

// Polynomial coefficients in t = x - 0.5, highest power first, one row per
// weight. Single-precision constants.
constexpr float coefficients[6][6] = {
    {-0.0133538004f, 0.0361588001f, 0.0301360991f, -0.0804144964f, -0.00669942005f, 0.0178436991f},
    {0.0634336025f, -0.101181f, -0.311221004f, 0.477898985f, 0.0738406032f, -0.113150999f},
    {-0.124036998f, 0.0654440969f, 0.783921003f, -0.398250997f, -1.18823004f, 0.595472991f},
    {0.124036998f, 0.0654440969f, -0.783921003f, -0.398250997f, 1.18823004f, 0.595472991f},
    {-0.0634336025f, -0.101181f, 0.311221004f, 0.477898985f, -0.0738406032f, -0.113150999f},
    {0.0133538004f, 0.0361588001f, -0.0301360991f, -0.0804144964f, 0.00669942005f, 0.0178436991f},
};

} // namespace

std::array<float, 6> sixPointWeights(float x)
{
    // Centring on t makes the rows mirror pairs: row 5 - k is row k with its odd-power
    // coefficients negated, and 1 - x turns t into -t, giving w[5 - k](x) == w[k](1 - x).
    const float t = x - 0.5f;
    std::array<float, 6> weights;
    for (int k = 0; k < 6; ++k)
    {
        const float* c = coefficients[k];
        weights[k] = ((((c[0] * t + c[1]) * t + c[2]) * t + c[3]) * t + c[4]) * t + c[5];
    }
    return weights;
}

} // namespace korvat
