#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <numbers>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/Fft.h"
#include "engine/dsp/IirDesign.h"
#include "engine/dsp/Matrix.h"
#include "engine/encoder/Direction.h"
#include "support/engine/Sn3dClosedForms.h"

namespace korvat::test
{

// A direction from azimuth (from +x towards +y) and elevation, in degrees.
inline Direction directionOf(double azimuthDegrees, double elevationDegrees)
{
    const double az = azimuthDegrees * std::numbers::pi / 180.0;
    const double el = elevationDegrees * std::numbers::pi / 180.0;
    return {static_cast<float>(std::cos(el) * std::cos(az)),
            static_cast<float>(std::cos(el) * std::sin(az)), static_cast<float>(std::sin(el))};
}

// Hann-windowed spectra of a segment of an interleaved signal: one row per channel, bins 0 ...
// length/2.
struct Spectra
{
    Spectra(const float* interleaved, int channels, int64_t first, int length)
        : bins(length / 2 + 1), re(static_cast<size_t>(channels * bins)), im(re.size())
    {
        Fft fft(length, 1);
        Matrix row(1, length);
        for (int c = 0; c < channels; ++c)
        {
            for (int t = 0; t < length; ++t)
                row.data[t] =
                    static_cast<float>((0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * t / length)) *
                                       interleaved[(first + t) * channels + c]);
            fft.forwardRow(0, row.data, re.data() + c * bins, im.data() + c * bins);
        }
    }

    std::complex<double> at(int channel, int k) const
    {
        return {re[static_cast<size_t>(channel * bins + k)],
                im[static_cast<size_t>(channel * bins + k)]};
    }

    int bins;
    std::vector<float> re;
    std::vector<float> im;
};

// Third-octave bands from 100 Hz up to top: centre frequencies 100 * 2^(i/3).
inline std::vector<double> thirdOctaveCentres(double top)
{
    std::vector<double> centres;
    for (int i = 0;; ++i)
    {
        const double f = 100.0 * std::pow(2.0, i / 3.0);
        if (f > top)
            break;
        centres.push_back(f);
    }
    return centres;
}

// One plane wave's signal at the centre of the array and an encoding chain's ambisonic output
// for the array's capsule signals, lined up: output frame outputFirst + t belongs to source
// sample sourceFirst + t.
struct EncodedPlaneWave
{
    Direction from;
    double fs = 48000.0;
    const float* source = nullptr;
    int64_t sourceFirst = 0;
    const float* output = nullptr; // frames x channels, interleaved
    int order = 5;
    int64_t outputFirst = 0;
    int length = 4096;              // analysed frames
    std::span<const double> toneHz; // a sum of sines at these frequencies; empty: noise
    // The chain's response at f Hz, the same for every channel; empty: the 5 Hz high-pass of
    // the live chains' de-emphasis filter.
    std::function<std::complex<double>(double hz)> response;
    // dB added to every error bound below.
    double slackDb = 0.0;
};

// Every channel of the output should be Y_c(d) s(t), s seen through the chain's response (the
// 5 Hz high-pass of the live chains unless e.response says otherwise),
// in every third-octave band from 100 Hz up to the 6.4 kHz band (below the array's spatial
// aliasing, which starts near ka = 8, 7 kHz). The error power of an order's channels relative to
// the source stays below -24 dB for the omni, -14 dB for orders 1 and 2 and -10 dB for orders 3
// to 5 (the core re-encodes those from the plane waves it finds; the worst bands lie around
// 1 kHz, where the usable order of the bands changes). Within 15 degrees of the poles orders 3
// to 5 are held to -5 dB: the core reads the waves' harmonics from a table of order * 5 elevation
// rows with linear interpolation, which is coarsest there for the high orders. A wrong
// convention (sign, channel order, normalisation, sign of time) gives errors of 0 dB or more.
// The omni follows the source within 1 dB up to 4 kHz.
inline void expectHarmonicsOfPlaneWave(const EncodedPlaneWave& e)
{
    constexpr double pi = std::numbers::pi;
    const double allowedErrorDb[] = {-24.0, -14.0, -14.0, -10.0, -10.0, -10.0};
    const double nearPoleErrorDb = -5.0;
    const double nearPole = std::cos(15.0 * pi / 180.0);
    const int channels = (e.order + 1) * (e.order + 1);
    const Direction& d = e.from;
    const ZeroPoleGain highPass =
        designRationalFilter(5.0f, 0.0f, 0, false, 0.0f, static_cast<float>(e.fs));

    const Spectra out(e.output, channels, e.outputFirst, e.length);
    const Spectra in(e.source, 1, e.sourceFirst, e.length);
    const double binHz = e.fs / e.length;
    auto reference = [&](int k)
    {
        if (e.response)
            return in.at(0, k) * e.response(k * e.fs / e.length);
        return in.at(0, k) * highPass.evaluate(std::polar(1.0, 2.0 * pi * k / e.length));
    };
    auto inBand = [&](int k, double centre)
    {
        const double f = k * binHz;
        return f >= centre * std::pow(2.0, -1.0 / 6.0) && f < centre * std::pow(2.0, 1.0 / 6.0);
    };
    // Noise: every bin of the band. Sines: the main lobe (two bins each side) of each tone whose
    // frequency lies in the band.
    auto counted = [&](int k, double centre)
    {
        if (e.toneHz.empty())
            return inBand(k, centre);
        for (double f : e.toneHz)
            if (inBand(static_cast<int>(std::lround(f / binHz)), centre) &&
                std::abs(k * binHz - f) <= 2.0 * binHz)
                return true;
        return false;
    };

    for (double centre : thirdOctaveCentres(6400.0))
    {
        double sourcePower = 0.0;
        std::vector<double> errorPower(static_cast<size_t>(e.order + 1), 0.0);
        double omniPower = 0.0;
        for (int k = 1; k < out.bins; ++k)
        {
            if (!counted(k, centre))
                continue;
            const std::complex<double> r = reference(k);
            sourcePower += std::norm(r);
            omniPower += std::norm(out.at(0, k));
            for (int c = 0; c < channels; ++c)
            {
                const int n = static_cast<int>(std::sqrt(static_cast<double>(c)));
                errorPower[static_cast<size_t>(n)] +=
                    std::norm(out.at(c, k) - referenceSn3d(d, c) * r);
            }
        }
        if (sourcePower == 0.0)
            continue;
        if (centre <= 4000.0)
        {
            EXPECT_NEAR(10.0 * std::log10(omniPower / sourcePower), 0.0, 1.0)
                << "omni at " << centre << " Hz from (" << d.x << ", " << d.y << ", " << d.z << ")";
        }
        for (int n = 0; n <= e.order; ++n)
        {
            // The harmonics of one order have unit summed square in SN3D.
            const double db = 10.0 * std::log10(errorPower[static_cast<size_t>(n)] / sourcePower);
            const bool poleLimited = n >= 3 && std::abs(d.z) > nearPole;
            EXPECT_LT(db, (poleLimited ? nearPoleErrorDb : allowedErrorDb[n]) + e.slackDb)
                << "order " << n << " at " << centre << " Hz from (" << d.x << ", " << d.y << ", "
                << d.z << ")";
        }
    }
}

} // namespace korvat::test
