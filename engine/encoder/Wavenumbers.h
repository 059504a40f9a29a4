#pragma once

namespace korvat
{

// Wavenumber step of the calibration tables' rows in rad/m: row g belongs to
// k = g * tableWavenumberStep (row 1 is 202.02 Hz at 25 degrees Celsius).
constexpr float tableWavenumberStep = 3.66721f;

// Speed of sound in m/s at a temperature in degrees Celsius, in single precision:
// 331.3 sqrt(1 + celsius / 273.15).
float speedOfSound(float celsius);

// Wavenumber step between neighbouring bins of an fftSize-point transform at sampleRate Hz, in
// rad/m: 2 pi sampleRate / (speedOfSound(celsius) fftSize), in double from the float speed.
double binWavenumberStep(double sampleRate, int fftSize, float celsius);

// Position of bin j among the table rows: j * binWavenumberStep / tableWavenumberStep.
double tableRowOfBin(int bin, double sampleRate, int fftSize, float celsius);

} // namespace korvat
