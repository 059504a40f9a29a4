/*
 * Maps temperatures to sound speed, and transform bins to wavenumbers and then to fractional rows
 * of the calibration tables.
 */
#include "engine/encoder/Wavenumbers.h"

#include <cmath>
#include <numbers>

namespace korvat
{

float speedOfSound(float celsius)
{
    // 0.0036609923 = 1 / 273.15.
    return 331.3f * std::sqrt(1.0f + 0.0036609923f * celsius);
}

double binWavenumberStep(double sampleRate, int fftSize, float celsius)
{
    const double c = speedOfSound(celsius);
    return 2.0 * std::numbers::pi * sampleRate / (c * fftSize);
}

double tableRowOfBin(int bin, double sampleRate, int fftSize, float celsius)
{
    // The result is fractional; bin 0 lands on row 0 at any temperature.
    return bin * binWavenumberStep(sampleRate, fftSize, celsius) / tableWavenumberStep;
}

} // namespace korvat
