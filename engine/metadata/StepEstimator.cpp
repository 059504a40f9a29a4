#include "engine/metadata/StepEstimator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace korvat {

StepEstimator::StepEstimator(int size)
    : histogram(size), window(static_cast<size_t>(size)), phases(static_cast<size_t>(size)),
      spectrum(1, size / 2 + 1), fft(size, 1), n(size)
{
    for (int i = 0; i < n; ++i)
        window[static_cast<size_t>(i)] =
            static_cast<float>((1.0 + std::cos(std::numbers::pi * i / n)) / 2.0);
}

double estimateQuantisationStep(StepEstimator& est, std::span<const float> values)
{
    return estimateQuantisationStep(est, values, {}, nullptr);
}

double estimateQuantisationStep(StepEstimator& est, std::span<const float> first,
                                std::span<const float> second, float* secondDifference)
{
    const int n = est.size();

    // Non-finite samples have no place on a grid (and would break the sort).
    std::vector<float> values;
    values.reserve(first.size() + second.size());
    for (std::span<const float> part : {first, second})
        for (float v : part)
            if (std::isfinite(v))
                values.push_back(v);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    const size_t distinct = values.size();
    if (distinct < 2)
        return 0.0;

    std::vector<float> gaps(distinct - 1);
    float gapSum = 0.0f;
    for (size_t i = 0; i + 1 < distinct; ++i)
    {
        gaps[i] = values[i + 1] - values[i];
        gapSum += gaps[i];
    }
    const float mean = gapSum / static_cast<float>(distinct - 1);

    // The smallest gap that is not rounding noise between nearly equal values.
    float smallest = *std::min_element(gaps.begin(), gaps.end());
    float smallestGap = smallest;
    bool found = false;
    for (float g : gaps)
        if (g > mean * 0.001f && (!found || g < smallestGap))
        {
            smallestGap = g;
            found = true;
        }
    if (!found)
        smallestGap = smallest;

    std::vector<float> distinctGaps = gaps;
    std::sort(distinctGaps.begin(), distinctGaps.end());
    distinctGaps.erase(std::unique(distinctGaps.begin(), distinctGaps.end()), distinctGaps.end());

    // Differences between neighbouring gap sizes: with gaps of q, 2q, 3q ... the
    // smallest is q itself.
    bool haveSecond = false;
    float minSecond = 0.0f;
    for (size_t i = 0; i + 1 < distinctGaps.size(); ++i)
    {
        const float a = distinctGaps[i];
        const float b = distinctGaps[i + 1];
        if (std::abs(b - a) / std::max(std::abs(a), std::abs(b)) > 0.001f)
        {
            const float difference = b - a;
            if (!haveSecond || difference < minSecond)
                minSecond = difference;
            haveSecond = true;
        }
    }
    if (!haveSecond)
        return 0.0;
    if (secondDifference != nullptr)
        *secondDifference = minSecond;

    // Gap histogram with bins a quarter of the smallest gap wide.
    float* histogram = est.histogram.view.data;
    std::fill(histogram, histogram + n, 0.0f);
    const float binWidth = smallestGap * 0.25f;
    const float perBin = 1.0f / binWidth;
    for (float g : gaps)
    {
        const float position = std::floor(g * perBin + 0.5f);
        if (position >= 0.0f && position < static_cast<float>(n))
            histogram[static_cast<int>(position)] += 1.0f;
    }
    for (int k = 0; k < n; ++k)
        histogram[k] *= est.window[static_cast<size_t>(k)];

    float* re = est.spectrum.view.re;
    float* im = est.spectrum.view.im;
    est.fft.forwardRow(0, histogram, re, im);

    // Periodicity of the histogram: its strongest spectral line in [low, high).
    const int low = static_cast<int>(static_cast<float>(n) * binWidth / (minSecond + smallestGap));
    const int high = ((n / 2 + 1) * 3) / 4;
    if (low < 0 || low >= high)
        return 0.0;
    int peak = low;
    for (int k = low; k < high; ++k)
    {
        histogram[k] = re[k] * re[k] + im[k] * im[k];
        if (histogram[k] > histogram[peak])
            peak = k;
    }
    if (peak == 0)
        return 0.0;

    // Neighbours outside the searched range hold windowed counts, not powers:
    // they count as no energy.
    const auto power = [&](int k) { return k >= low && k < high ? histogram[k] : 0.0f; };
    const float peakEnergy = power(peak - 1) + power(peak) + power(peak + 1);
    const float dcEnergy = re[0] * re[0] + im[0] * im[0] + 2.0f * (re[1] * re[1] + im[1] * im[1]);
    if (!(peakEnergy / dcEnergy >= 0.5f))
        return 0.0;

    const double coarse = static_cast<double>(static_cast<float>(n) * binWidth / static_cast<float>(peak));

    // Refinement: the position of each value inside its grid cell drifts with
    // the value at the rate 1/coarse - 1/step; a regression of the unwrapped
    // positions on the values measures that rate.
    const size_t begin = distinct / 4;
    const size_t end = (3 * distinct) / 4;
    const size_t count = end - begin;
    if (count == 0 || count > est.phases.size())
        return 0.0;
    std::vector<float>& phase = est.phases;
    const float cell = static_cast<float>(coarse);
    const float perCell = static_cast<float>(1.0 / coarse);
    for (size_t i = 0; i < count; ++i)
    {
        const double v = values[begin + i];
        float r = std::fmod(static_cast<float>(v + coarse / 2.0), cell);
        if (r < 0.0f)
            r += std::abs(cell);
        phase[i] = r * perCell;
    }
    for (size_t i = 1; i < count; ++i)
        phase[i] -= std::round(phase[i] - phase[i - 1]);

    double centre = 0.0;
    for (size_t i = 0; i < count; ++i)
        centre += values[begin + i];
    const float mid = static_cast<float>(centre / static_cast<double>(count));
    double num = 0.0;
    double den = 0.0;
    for (size_t i = 0; i < count; ++i)
    {
        const float v = values[begin + i] - mid;
        num += v * phase[i];
        den += v * v;
    }
    const double step = 1.0 / (1.0 / coarse - num / den);
    return std::isfinite(step) && step > 0.0 ? step : 0.0;
}

} // namespace korvat
