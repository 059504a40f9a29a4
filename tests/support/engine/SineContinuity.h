#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace korvat::test
{

// Watches one channel that should carry a steady sine of known angular
// frequency (radians per sample) and records the largest deviation from the
// sine's recurrence y[k+1] + y[k-1] = 2 cos(omega) y[k]. A steady sine leaves
// almost nothing; a dropped or repeated sample, or a jump of a fraction of a
// sample, leaves about amplitude x omega x the jump in samples. Also keeps the
// mean square, so a lost or scaled signal shows.
class SineContinuity
{
public:
    explicit SineContinuity(double omegaPerSample) : twoCos(2.0 * std::cos(omegaPerSample)) {}

    void add(double y)
    {
        if (count >= 2)
        {
            const double deviation = std::abs(y + beforeLast - twoCos * last);
            worst = std::max(worst, deviation);
            if (deviation > glitchAbove)
            {
                if (glitches == 0)
                    firstGlitch = count;
                ++glitches;
            }
        }
        beforeLast = last;
        last = y;
        sumSquares += y * y;
        ++count;
    }

    double rms() const { return count > 0 ? std::sqrt(sumSquares / count) : 0.0; }

    double worst = 0.0;
    int64_t count = 0;
    // Samples whose deviation exceeds glitchAbove, and the index of the first of them.
    double glitchAbove = HUGE_VAL;
    int64_t glitches = 0;
    int64_t firstGlitch = -1;

private:
    double twoCos;
    double last = 0.0;
    double beforeLast = 0.0;
    double sumSquares = 0.0;
};

} // namespace korvat::test
