#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/dsp/Fft.h"
#include "engine/model/ArrayModel.h"

namespace korvat
{

// A band of frequencies in Hz, low edge included, high edge included.
struct FrequencyBand
{
    double lowHz = 0.0;
    double highHz = 0.0;
};

// Direction of arrival from first-order ambisonic signals (ACN order, SN3D: W, Y, Z, X): a plane
// wave s(t) from the unit direction d gives W = s and (X, Y, Z) = s d, so the time average of
// W (X, Y, Z), the active intensity, points at d whatever the signal, and diffuse or uncorrelated
// parts average out. Fed block by block; one thread.
//
// Over the whole band by default. Given a sample rate and a band, the intensity is summed over
// that band alone: the signals are cut into Hann-windowed frames of at least 20 ms that overlap
// by half (the last, partial one padded with zeros), and the real parts of the cross-spectra of W
// with X, Y and Z are added up over the bins in the band.
class IntensityDirection
{
public:
    IntensityDirection() = default;
    IntensityDirection(double sampleRate, FrequencyBand band);

    // Adds frames of the four first-order channels (equal lengths).
    void add(std::span<const float> w, std::span<const float> y, std::span<const float> z,
             std::span<const float> x);

    // The unit vector along the mean intensity; (0, 0, 0) while the intensity is zero.
    UnitVector direction() const;
    // Length of the mean intensity: the mean square of the wave (of its part in the band) for a
    // single plane wave.
    double strength() const;
    int64_t frames() const { return count; }

private:
    // The band's intensity sums with the frame in `pending` added, padded with zeros.
    void addFrame(const std::vector<float>* planes, int filled, double sums[3]) const;
    // sumX, sumY, sumZ, with the partial frame of a band estimate included.
    void totals(double sums[3]) const;

    double sumX = 0.0;
    double sumY = 0.0;
    double sumZ = 0.0;
    int64_t count = 0;

    // Band mode: transform size, band bins [firstBin, lastBin], the window, and the four
    // channels' samples of the frame being filled (W, Y, Z, X), `filled` of them so far.
    std::optional<FrequencyBand> band;
    int size = 0;
    int firstBin = 0;
    int lastBin = -1;
    std::vector<float> window;
    mutable Fft fft;
    std::vector<float> pending[4];
    int filled = 0;
    int64_t transformed = 0; // whole frames summed so far
};

// The band in which the module's calibration encodes first order accurately: from the first
// calibration row on whose first-order channels (ACN 1 to 3) have a direction-averaged waveform
// error of at most -10 dB (the calibration's limit for a resolved first order) up to the last row
// before one that has not, at the speed of sound of `celsius`. The error is that of the module's
// own encoder rows against the array model, in closed form. About 200 Hz to 10.7 kHz for the
// 84-capsule array at 25 degrees Celsius.
FrequencyBand firstOrderAccurateBand(float celsius);

// Azimuth in degrees, from +x towards +y, in (-180, 180].
double azimuthDegrees(const UnitVector& d);
// Elevation in degrees above the xy-plane, in [-90, 90].
double elevationDegrees(const UnitVector& d);
// The angle between two unit vectors in degrees, in [0, 180].
double angleBetweenDegrees(const UnitVector& a, const UnitVector& b);

} // namespace korvat
