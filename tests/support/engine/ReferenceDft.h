#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace korvat::test {

// Plain DFT in double precision of a real sequence, bins 0 ... n/2:
// X[k] = sum_t x[t] exp(-2 pi i k t / n). The angles come from a table indexed by k * t mod n, so
// they stay exact for long sequences.
class ReferenceDft
{
public:
    explicit ReferenceDft(int size) : n(size), cosines(static_cast<size_t>(size)), sines(cosines)
    {
        for (int m = 0; m < n; ++m)
        {
            const double angle = -2.0 * std::numbers::pi * m / n;
            cosines[static_cast<size_t>(m)] = std::cos(angle);
            sines[static_cast<size_t>(m)] = std::sin(angle);
        }
    }

    void transform(const std::vector<double>& x, std::vector<double>& re,
                   std::vector<double>& im) const
    {
        re.assign(static_cast<size_t>(n / 2 + 1), 0.0);
        im.assign(re.size(), 0.0);
        for (int k = 0; k <= n / 2; ++k)
            for (int t = 0; t < n; ++t)
            {
                if (x[static_cast<size_t>(t)] == 0.0)
                    continue;
                const size_t m = static_cast<size_t>((int64_t{k} * t) % n);
                re[static_cast<size_t>(k)] += x[static_cast<size_t>(t)] * cosines[m];
                im[static_cast<size_t>(k)] += x[static_cast<size_t>(t)] * sines[m];
            }
    }

    int n;

private:
    std::vector<double> cosines;
    std::vector<double> sines;
};

} // namespace korvat::test
