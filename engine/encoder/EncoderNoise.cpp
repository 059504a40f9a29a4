/*
 * Builds the noise amplitude of every channel and bin of an array encoder from its encoder
 * matrices and the model's capsule noise table. encoderNoise visits each bin once. For each bin it
 * forms one scale from noiseDensityAt, the bin width, noiseWeighting and an optional de-emphasis
 * magnitude, then the root of each channel's summed squared gains, zeroing channels the dB table
 * marks unusable. The inputs are only read, and the result is a new Matrix.
 */
#include "engine/encoder/EncoderNoise.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "engine/dsp/MathConstants.h"
#include "engine/encoder/Wavenumbers.h"

namespace korvat
{

namespace
{

// Capsule noise density at f Hz from the model's table (entry i at i * step Hz), interpolated
// log-log between neighbouring entries and extrapolated from the first (500 ... 1000 Hz) and
// last segments. Entry 0 (0 Hz) is never used. 0 Hz reads as 1 Hz.
double noiseDensityAt(const MicSpec& spec, double f)
{
    const std::vector<double>& u = spec.noiseDensity;
    const int entries = static_cast<int>(u.size());
    // Fewer than 3 entries, or a step that is zero, negative or NaN, gives 0.
    if (entries < 3 || !(spec.noiseStep > 0.0))
        return 0.0;
    const double position = f > 0.0 ? f / spec.noiseStep : 1.0 / spec.noiseStep;
    // Example: f = 1250 Hz with a 500 Hz step gives position 2.5 and i = 2, so the result is u[2]
    // * 1.25^exponent. f = 20000 Hz gives position 40, clamped to i = 39, which returns u[40]
    // exactly.
    int i = static_cast<int>(std::min(std::floor(position), static_cast<double>(entries - 2)));
    if (i < 1)
        i = 1;
    // This is the log-log slope between entries i and i + 1 at frequencies i and i + 1 steps.
    const double exponent =
        (std::log(u[static_cast<size_t>(i + 1)]) - std::log(u[static_cast<size_t>(i)])) /
        std::log(static_cast<double>(i + 1) / i);
    return u[static_cast<size_t>(i)] * std::pow(position / i, exponent);
}

} // namespace

double noiseWeighting(double f)
{
    if (!(f > 0.0))
        return 0.0;
    const double w2 = (twoPi * f) * (twoPi * f);
    // These are the squares of the header's w1 to w4, in (rad/s)^2, as they enter |i w + wk|^2 =
    // w^2 + wk^2.
    constexpr double w1Squared = 16753.061294585124;
    constexpr double w2Squared = 457921.6145340472;
    constexpr double w3Squared = 21495856.65805342;
    constexpr double w4Squared = 5870189457.118317;
    return std::abs(w4Squared - w2) /
           std::sqrt((w2 + w3Squared) * (w2 + w4Squared) * (w2 + w2Squared) * (w2 + w1Squared));
}

Matrix encoderNoise(const SplitView<3>& encoder, int bins, double fs, int fftSize, float celsius,
                    const MicSpec& spec, const ZeroPoleGain* deemphasis)
{
    const int n = static_cast<int>(encoder.extents[1]);
    const int64_t capsules = encoder.extents[2];
    const double binHz = fs / fftSize;
    // Bin j lies at j * fs / fftSize Hz, so its wavenumber is 2 pi times that frequency over the
    // speed of sound, which is j * dk.
    const double dk = twoPi * fs / (static_cast<double>(speedOfSound(celsius)) * fftSize);
    const double referenceWeighting = noiseWeighting(1000.0);

    Matrix noise(n, bins);
    for (int j = 0; j < bins; ++j)
    {
        // Rounds to the nearest table row and clamps to row 96. A ratio of 10.4 picks row 10, and
        // 10.5 picks row 11.
        const int nearestRow = static_cast<int>(
            std::min(double(tableRows - 1), std::floor(j * dk / tableWavenumberStep + 0.5)));
        const double f = j * binHz;
        // At bin 0, f is 0 and noiseWeighting returns 0, so every channel of bin 0 comes out 0,
        // including the omni.
        double scale =
            noiseDensityAt(spec, f) * std::sqrt(binHz) * (noiseWeighting(f) / referenceWeighting);
        // The de-emphasis magnitude is taken at the unit-circle point of bin j's angle, 2 pi j /
        // fftSize.
        if (deemphasis != nullptr && j >= 1)
            scale *= std::abs(deemphasis->evaluate(std::polar(1.0, twoPi * j / fftSize)));
        for (int c = 0; c < n; ++c)
        {
            // The gain of equal, independent capsule noise through this channel's encoder row.
            double power = 0.0;
            const int64_t row = j * encoder.strides[0] + c * encoder.strides[1];
            for (int64_t q = 0; q < capsules; ++q)
            {
                const int64_t at = row + q * encoder.strides[2];
                power += static_cast<double>(encoder.re[at]) * encoder.re[at] +
                         static_cast<double>(encoder.im[at]) * encoder.im[at];
            }
            float amplitude = static_cast<float>(std::sqrt(power));
            // Only channels above first order (c >= 4) can be marked unusable by the dB table.
            if (c >= 4 && dbTable(nearestRow, c) > usableLimitDb)
                amplitude = 0.0f;
            if (j == 0 && c >= 1)
                amplitude = 0.0f;
            noise.row(c)[j] = static_cast<float>(amplitude * scale);
        }
    }
    return noise;
}

} // namespace korvat
