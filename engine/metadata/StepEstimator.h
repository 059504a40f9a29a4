#pragma once

#include <span>
#include <vector>

#include "engine/dsp/ArrayBuffer.h"
#include "engine/dsp/Fft.h"
#include "engine/dsp/SplitBuffer.h"

namespace korvat {

// Working storage of one caller of estimateQuantisationStep, sized for n-point
// gap histograms (1024 in every metadata tap). Not thread-safe: each tap owns
// one and only its metadata thread uses it.
class StepEstimator
{
public:
    explicit StepEstimator(int n);

    int size() const { return n; }

    ArrayBuffer<1> histogram;
    // (1 + cos(pi i / n)) / 2: 1 at bin 0, falling towards 0 at bin n.
    std::vector<float> window;
    std::vector<float> phases;
    SplitBuffer<2> spectrum;
    Fft fft;

private:
    int n;
};

// The grid step of the values of both spans taken together: the scale at
// which samples map to integers, measured from the gaps between distinct
// values. Returns 0 (or NaN) when no clear grid is found. When
// secondDifference is not null it receives the smallest difference between
// two distinct gap sizes. Runs on a metadata thread; allocates the copies of
// the values and gaps.
double estimateQuantisationStep(StepEstimator& estimator, std::span<const float> first,
                                std::span<const float> second, float* secondDifference);

double estimateQuantisationStep(StepEstimator& estimator, std::span<const float> values);

} // namespace korvat
