#include "engine/dsp/Smoother.h"

#include <cmath>

namespace korvat {

namespace {

float recursionCoefficient(int rows, float fs, float seconds)
{
    const float span = fs * seconds;
    if (!(span > 0.0f))
        return 0.0f;
    return std::exp((-1.0f / span) * static_cast<float>(rows - 1));
}

// Reciprocal of a weight sum; 0 for a sum of 0, so that a row without weight
// becomes 0 rather than NaN.
float reciprocal(float sum)
{
    return sum == 0.0f ? 0.0f : 1.0f / sum;
}

// y := alpha x + beta y over n floats.
void scaleAndAdd(int64_t n, float alpha, const float* x, float beta, float* y)
{
    for (int64_t k = 0; k < n; ++k)
        y[k] = alpha * x[k] + beta * y[k];
}

} // namespace

Smoother::Smoother(int rows, int cols, float fs, float seconds)
    : levels(rows), state(rows, cols), coefficient(recursionCoefficient(rows, fs, seconds))
{
}

void smoothAcrossRows(float b, const ArrayView<2>& rows, const ArrayView<1>& q)
{
    const int64_t count = rows.rows();
    const int64_t cols = rows.cols();
    if (count < 2)
        return;
    auto row = [&](int64_t i) { return rows.data + i * rows.cols(); };

    for (int64_t i = 1; i < count; ++i)
    {
        const float h = reciprocal(b * q(i - 1) + (1.0f - b) * q(i));
        scaleAndAdd(cols, h * b * q(i - 1), row(i - 1), h * (1.0f - b) * q(i), row(i));
    }
    for (int64_t i = count - 2; i >= 1; --i)
    {
        const float h = reciprocal(b * q(i) + (1.0f - b) * q(i - 1));
        scaleAndAdd(cols, h * b * q(i), row(i), h * (1.0f - b) * q(i - 1), row(i - 1));
    }
}

} // namespace korvat
