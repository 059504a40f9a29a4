/*
 * Estimates a direction of arrival from four first-order channels by summing the products of W
 * with X, Y and Z, either sample by sample or, given a band, as cross-spectra over the band's bins
 * of half-overlapping Hann frames. add() feeds samples and transforms each frame as it fills.
 * totals() folds in the frame still being filled, so direction() and strength() read complete sums
 * without changing any state. The file also finds the calibration's accurate first-order band and
 * converts unit vectors to degrees.
 */
#include "tools/testhost/IntensityDirection.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "engine/encoder/CalibrationData.h"
#include "engine/encoder/Wavenumbers.h"
#include "engine/model/EncoderDesign.h"
#include "engine/model/VelkaronArray.h"

namespace korvat
{

namespace
{

constexpr double degreesPerRadian = 180.0 / std::numbers::pi;

// The calibration's limit for a resolved first order: the direction-averaged waveform error of
// each first-order channel, in dB.
constexpr double resolvedLimitDb = -10.0;

} // namespace

IntensityDirection::IntensityDirection(double sampleRate, FrequencyBand wanted) : band(wanted)
{
    // The transform size doubles from 256 until it covers at least 20 ms; at 48 kHz, 960 samples
    // are needed, so the size becomes 1024.
    size = 256;
    while (size < 0.02 * sampleRate)
        size *= 2;
    const double binHz = sampleRate / size;
    // At 48 kHz with size 1024, bins are 46.875 Hz apart, so a 200 Hz to 10.7 kHz band keeps bins
    // 5 to 228. A band below every bin leaves lastBin under firstBin, and no bin is summed.
    firstBin = std::clamp(static_cast<int>(std::ceil(wanted.lowHz / binHz)), 0, size / 2);
    lastBin = std::clamp(static_cast<int>(std::floor(wanted.highHz / binHz)), -1, size / 2);
    window.resize(static_cast<size_t>(size));
    // This is a periodic Hann window, dividing by size rather than size - 1, so two windows half a
    // frame apart add up to exactly 1 at every sample.
    for (int n = 0; n < size; ++n)
        window[static_cast<size_t>(n)] =
            static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / size));
    fft = Fft(size, 1);
    for (std::vector<float>& plane : pending)
        plane.assign(static_cast<size_t>(size), 0.0f);
}

void IntensityDirection::add(std::span<const float> w, std::span<const float> y,
                             std::span<const float> z, std::span<const float> x)
{
    // Only the shortest span's length is used, and count grows by it in both modes.
    const size_t n = std::min({w.size(), y.size(), z.size(), x.size()});
    count += static_cast<int64_t>(n);
    if (!band)
    {
        for (size_t i = 0; i < n; ++i)
        {
            const double pressure = w[i];
            sumX += pressure * x[i];
            sumY += pressure * y[i];
            sumZ += pressure * z[i];
        }
        return;
    }

    const std::span<const float> channels[4] = {w, y, z, x};
    size_t used = 0;
    while (used < n)
    {
        // Each pass copies no more than the room left in the frame, so a long block can complete
        // several frames.
        const size_t take = std::min(n - used, static_cast<size_t>(size - filled));
        for (int c = 0; c < 4; ++c)
            std::copy_n(channels[c].begin() + static_cast<std::ptrdiff_t>(used), take,
                        pending[c].begin() + filled);
        filled += static_cast<int>(take);
        used += take;
        if (filled == size)
        {
            // addFrame is const and adds into the array it is given, so the sums go through a copy
            // and are stored back.
            double sums[3] = {sumX, sumY, sumZ};
            addFrame(pending, size, sums);
            sumX = sums[0];
            sumY = sums[1];
            sumZ = sums[2];
            ++transformed;
            // The second half starts the next frame.
            for (std::vector<float>& plane : pending)
                std::copy(plane.begin() + size / 2, plane.end(), plane.begin());
            filled = size / 2;
        }
    }
}

void IntensityDirection::addFrame(const std::vector<float>* planes, int frameFilled,
                                  double sums[3]) const
{
    const int bins = size / 2 + 1;
    std::vector<float> samples(static_cast<size_t>(size));
    std::vector<float> re[4], im[4];
    for (int c = 0; c < 4; ++c)
    {
        for (int t = 0; t < size; ++t)
            samples[static_cast<size_t>(t)] =
                t < frameFilled ? planes[c][static_cast<size_t>(t)] * window[static_cast<size_t>(t)]
                                : 0.0f;
        re[c].resize(static_cast<size_t>(bins));
        im[c].resize(static_cast<size_t>(bins));
        fft.forwardRow(0, samples.data(), re[c].data(), im[c].data());
    }
    // Re(conj(W) V) for V = Y, Z, X; the bins between DC and Nyquist stand for their mirror too.
    for (int k = firstBin; k <= lastBin; ++k)
    {
        // The interior bins of a real signal stand for their negative-frequency mirror as well, so
        // they count twice; DC and Nyquist occur once.
        const double weight = k == 0 || k == size / 2 ? 1.0 : 2.0;
        const auto i = static_cast<size_t>(k);
        auto cross = [&](int c)
        { return weight * (double(re[0][i]) * re[c][i] + double(im[0][i]) * im[c][i]); };
        // The channels are ordered W, Y, Z, X, so channel 3 (X) goes to sums[0].
        sums[1] += cross(1);
        sums[2] += cross(2);
        sums[0] += cross(3);
    }
}

void IntensityDirection::totals(double sums[3]) const
{
    sums[0] = sumX;
    sums[1] = sumY;
    sums[2] = sumZ;
    // A frame still being filled counts, padded with zeros; its first half was counted already
    // unless it is the first frame.
    const int fresh = transformed == 0 ? filled : filled - size / 2;
    if (band && fresh > 0)
        addFrame(pending, filled, sums);
}

UnitVector IntensityDirection::direction() const
{
    double sums[3];
    totals(sums);
    const double length = std::sqrt(sums[0] * sums[0] + sums[1] * sums[1] + sums[2] * sums[2]);
    // The negated test catches a NaN length as well as zero and returns the default vector.
    if (!(length > 0.0))
        return {};
    return {sums[0] / length, sums[1] / length, sums[2] / length};
}

double IntensityDirection::strength() const
{
    if (count == 0)
        return 0.0;
    double sums[3];
    totals(sums);
    const double length = std::sqrt(sums[0] * sums[0] + sums[1] * sums[1] + sums[2] * sums[2]);
    if (!band)
        return length / static_cast<double>(count);
    // Parseval: each frame's band sum is size times the window-squared-weighted mean product;
    // with frames overlapping by half, every sample is weighted by w^2 summed over its frames.
    double weights = 0.0;
    for (float v : window)
        weights += static_cast<double>(v) * v;
    // Every whole frame contributes the window's full squared weight. A pending partial frame adds
    // the squared window over its filled samples.
    const double frameWeights = static_cast<double>(transformed) * weights;
    double partial = 0.0;
    const int fresh = transformed == 0 ? filled : filled - size / 2;
    if (fresh > 0)
        for (int t = 0; t < filled; ++t)
            partial += static_cast<double>(window[static_cast<size_t>(t)]) * window[size_t(t)];
    return length / (static_cast<double>(size) * (frameWeights + partial));
}

FrequencyBand firstOrderAccurateBand(float celsius)
{
    const ArrayModel& model = velkaronArray();
    const int capsules = model.capsuleCount();
    auto accurate = [&](int row)
    {
        // Row r stands for the wavenumber r times the table step. Row 0 (k = 0) is never tested.
        const double k = row * static_cast<double>(tableWavenumberStep);
        for (int acn = 1; acn <= 3; ++acn)
        {
            std::vector<std::complex<double>> gains(static_cast<size_t>(capsules));
            for (int q = 0; q < capsules; ++q)
                gains[static_cast<size_t>(q)] = encoderTable(row, acn, q);
            // The row counts as accurate only if all of ACN 1, 2 and 3 reach the limit. The
            // negated test also fails on a NaN error.
            if (!(encoderWaveformErrorDb(model, k, acn, gains) <= resolvedLimitDb))
                return false;
        }
        return true;
    };
    int first = 1;
    while (first < tableRows && !accurate(first))
        ++first;
    int last = first;
    // The band extends only over the rows that follow first without a gap. The first inaccurate
    // row ends it.
    while (last + 1 < tableRows && accurate(last + 1))
        ++last;
    if (first >= tableRows)
        return {};
    // f = k c / (2π), so each row adds step · c / (2π) Hz.
    const double hzPerRow =
        static_cast<double>(tableWavenumberStep) * speedOfSound(celsius) / (2.0 * std::numbers::pi);
    return {first * hzPerRow, last * hzPerRow};
}

double azimuthDegrees(const UnitVector& d)
{
    return std::atan2(d.y, d.x) * degreesPerRadian;
}

double elevationDegrees(const UnitVector& d)
{
    // hypot is never negative, so the elevation stays within [-90, 90].
    return std::atan2(d.z, std::hypot(d.x, d.y)) * degreesPerRadian;
}

double angleBetweenDegrees(const UnitVector& a, const UnitVector& b)
{
    // atan2 of the cross and dot products stays accurate for nearly equal directions, where
    // acos of the dot product loses half the digits.
    const double cx = a.y * b.z - a.z * b.y;
    const double cy = a.z * b.x - a.x * b.z;
    const double cz = a.x * b.y - a.y * b.x;
    // The length of the cross product is the sine and the dot product is the cosine of the angle.
    return std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), dot(a, b)) * degreesPerRadian;
}

} // namespace korvat
