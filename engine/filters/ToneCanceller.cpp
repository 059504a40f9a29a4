#include "engine/filters/ToneCanceller.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvat
{

namespace
{

int longLengthOf(double angle, double r)
{
    if (!std::isfinite(angle) || !std::isfinite(r) || !(r > 0.0))
        return 0;
    const double length = 1.0 / r;
    if (length >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return static_cast<int>(length);
}

// 2 for a tone whose two conjugate halves turn apart, each holding half of it; 1 at a multiple
// of pi per row (a constant, or a tone at half the row rate), where the tone is real in every
// row, its halves turn together and the long sum holds all of it. Angles within 1e-7 rad of such
// a multiple count as one: their halves part only over tens of millions of rows.
int toneHalvesAt(double angle)
{
    return std::isfinite(angle) && std::abs(std::sin(angle)) < 1e-7 ? 1 : 2;
}

} // namespace

ToneCanceller::ToneCanceller(int columnCount, double angle, double r)
    : step(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))),
      longSum(static_cast<size_t>(std::max(columnCount, 0))),
      shortSum(static_cast<size_t>(std::max(columnCount, 0))), columns(std::max(columnCount, 0)),
      longLength(longLengthOf(angle, r)), shortLength(longLength / 10),
      toneHalves(toneHalvesAt(angle))
{
}

void ToneCanceller::process(const ArrayView<2, std::complex<float>>& rows)
{
    if (longLength == 0 || rows.extents[0] <= 0)
        return;
    const int64_t used = std::min<int64_t>(columns, rows.extents[1]);
    const float prediction = static_cast<float>(toneHalves) / static_cast<float>(longLength);
    for (int64_t row = 0; row < rows.extents[0]; ++row)
    {
        float f = 1.0f;
        if (longCount < longLength)
            ++longCount;
        else
            f = static_cast<float>(longLength) / static_cast<float>(longLength + 1);
        float g = 0.0f;
        if (shortLength > 0)
        {
            g = 1.0f;
            if (shortCount < shortLength)
                ++shortCount;
            else
                g = static_cast<float>(shortLength) / static_cast<float>(shortLength + 1);
        }

        std::complex<float>* x = &rows(row, 0);
        float longLevel = 0.0f;
        float shortLevel = 0.0f;
        for (int64_t k = 0; k < used; ++k)
        {
            const std::complex<float> v = x[k] * phasor;
            if (holdRows == 0)
                longSum[size_t(k)] = (longSum[size_t(k)] + v) * f;
            shortSum[size_t(k)] = (shortSum[size_t(k)] + v) * g;
            x[k] -= prediction * std::conj(longSum[size_t(k)]) * phasor;
            longLevel += std::norm(longSum[size_t(k)]);
            shortLevel += std::norm(shortSum[size_t(k)]);
        }

        if (holdRows > 0)
            --holdRows;
        if (shortLength > 0 && longCount == longLength)
        {
            const float scale = static_cast<float>(longLength / shortLength);
            if (scale * scale * shortLevel > 2.0f * longLevel)
                holdRows = shortLength;
        }

        phasor *= step;
        phasor /= std::abs(phasor);
    }
}

} // namespace korvat
