#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/PlaneWaveEngine.h"
#include "engine/dsp/SplitBuffer.h"
#include "engine/encoder/CalibrationData.h"
#include "engine/encoder/PlaneWaves.h"
#include "engine/encoder/Wavenumbers.h"
#include "engine/model/VelkaronArray.h"
#include "support/engine/AmbisonicPlaneWave.h"
#include "support/engine/FirstOrderGroups.h"
#include "support/engine/PlaneWaveEncoding.h"
#include "support/engine/PlaneWaveProcessCensus.h"
#include "support/engine/SingleThreadBlas.h"
#include "support/engine/Sn3dClosedForms.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using test::angleBetween;
using test::ComplexFrame;
using test::complexGaussian;
using test::directionOf;
using test::FirstOrderWave;
using test::referenceSn3d;
using test::writeGroup;
using Complex = std::complex<double>;

constexpr double pi = std::numbers::pi;
constexpr float fiveDegrees = static_cast<float>(5.0 * pi / 180.0);

// The engine's parameters, with those of a 48 kHz analysis in 1024-point frames (hop 256,
// padding 144) as defaults.
struct Parameters
{
    int hop = 256;
    int padLength = 144;
    int inputs = 4;
    int groups = 1;
    int order = 5;
    float fs = 48000.0f;
    float smoothingSeconds = 0.05f;
    float binSmoothing = 0.1f;
    float separationAngle = fiveDegrees;
    int shEntries = 400;
    float lifterHz = 0.0f;
    float ringSeconds = 0.05f;

    std::unique_ptr<PlaneWaveEngine> engine() const
    {
        return std::make_unique<PlaneWaveEngine>(hop, padLength, inputs, groups, order, fs,
                                                 smoothingSeconds, binSmoothing, separationAngle,
                                                 shEntries, lifterHz, ringSeconds);
    }

    // No smoothing of any kind: M holds the blocks of the last frame's records.
    Parameters unsmoothed() const
    {
        Parameters p = *this;
        p.smoothingSeconds = 0.0f;
        p.binSmoothing = 0.0f;
        p.lifterHz = 0.0f;
        return p;
    }
};

const SplitView<3> noEncoder{};

using PlaneWaveEngineTest = test::SingleThreadBlasTest;

// The records of the last frame, read on the producing thread.
const WaveRecord& lastRecord(const PlaneWaveEngine& e, int bin, int group)
{
    const WaveRecordRing& ring = e.ring;
    const int64_t frameStart =
        (ring.records.written.load() - ring.frameRecords) % ring.records.size;
    return ring.records.data[frameStart + int64_t{bin} * e.groups + group];
}

Direction directionOfRecord(const WaveRecord& r, int wave)
{
    return {r.direction[wave][0], r.direction[wave][1], r.direction[wave][2]};
}

// ---------------------------------------------------------------------------------------------
// Construction

TEST_F(PlaneWaveEngineTest, SizesOfA48kHzAnalysis)
{
    const Parameters p;
    const auto e = p.engine();
    EXPECT_EQ(e->fftSize, 1024);
    EXPECT_EQ(e->bins(), 513);
    EXPECT_EQ(e->windowLength, 512);
    EXPECT_EQ(e->channels, 36);
    EXPECT_EQ(e->higherChannels(), 32);
    EXPECT_EQ(e->matrixEntries(), 128);
    EXPECT_EQ(e->M.view.extents, (std::array<int64_t, 4>{513, 1, 4, 32}));
    // 0.05 s of 256-sample frames at 48 kHz: ceil(9.375) = 10 frames a reader may lag.
    EXPECT_EQ(e->ring.frames, 10);
    EXPECT_EQ(e->ring.frameRecords, 513);
    EXPECT_EQ(e->ring.records.size % e->ring.frameRecords, 0);
    EXPECT_NEAR(e->cosThreshold, std::cos(5.0 * pi / 180.0), 1e-7);

    // The lifter up to 2500 Hz: floor(2 * 2500 / 48000 * 1024) = 106 -> T = 128, and
    // K = 128 * 144 / 1024 = 18.
    Parameters lifted;
    lifted.lifterHz = 2500.0f;
    const auto l = lifted.engine();
    EXPECT_EQ(l->lifter.fft.n, 128);
    EXPECT_EQ(l->lifter.width, 18);
    EXPECT_EQ(l->lifterRows.rows, 128);
    EXPECT_EQ(l->lifterRows.cols, 65);
}

struct RefusedEngine
{
    const char* name;
    Parameters parameters;
    const char* mentions; // a word the message must hold
};

Parameters with(void (*change)(Parameters&))
{
    Parameters p;
    change(p);
    return p;
}

class PlaneWaveEngineRefuses : public ::testing::TestWithParam<RefusedEngine>
{
};

TEST_P(PlaneWaveEngineRefuses, AtConstructionWithAClearError)
{
    ASSERT_TRUE(openBlas().isLoaded());
    const RefusedEngine& c = GetParam();
    try
    {
        c.parameters.engine();
        FAIL() << "constructed";
    }
    catch (const std::invalid_argument& error)
    {
        EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaneWaveEngineRefuses,
    ::testing::Values(
        RefusedEngine{"hopZero", with([](Parameters& p) { p.hop = 0; }), "hop"},
        RefusedEngine{"orderZero", with([](Parameters& p) { p.order = 0; }), "order"},
        RefusedEngine{"noGroups", with([](Parameters& p) { p.groups = 0; }), "groups"},
        RefusedEngine{"fewerInputsThanGroups", with([](Parameters& p) { p.inputs = 3; }), "inputs"},
        RefusedEngine{"negativePadding", with([](Parameters& p) { p.padLength = -1; }),
                      "padLength"},
        RefusedEngine{"noRate", with([](Parameters& p) { p.fs = 0.0f; }), "fs"},
        // floor(2 * 300 / 48000 * 1024) = 12: a lifter of 16 bins.
        RefusedEngine{"lifterBelow32Bins", with([](Parameters& p) { p.lifterHz = 300.0f; }),
                      "lifter"},
        // 16-point frames: the lifter cannot span more than the frame's 16 points.
        RefusedEngine{"lifterOfAShortFrame",
                      with(
                          [](Parameters& p)
                          {
                              p.hop = 8;
                              p.padLength = 0;
                              p.lifterHz = 20000.0f;
                          }),
                      "lifter"},
        // No padding: K = 0 would flatten every matrix entry to its mean over the lifter's bins.
        RefusedEngine{"lifterWithoutPadding",
                      with(
                          [](Parameters& p)
                          {
                              p.padLength = 0;
                              p.lifterHz = 2500.0f;
                          }),
                      "padLength"},
        RefusedEngine{"negativeTimeConstant",
                      with([](Parameters& p) { p.smoothingSeconds = -1.0f; }), "time constant"}),
    [](const ::testing::TestParamInfo<RefusedEngine>& info)
    { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// One plane wave

struct OneWaveCase
{
    const char* name;
    double azimuth, elevation; // degrees
};

class OneWave : public PlaneWaveEngineTest, public ::testing::WithParamInterface<OneWaveCase>
{
};

// One plane wave in every bin, with a different complex amplitude per bin (levels over 60 dB):
// kind 1 with the wave's direction and amplitude, and a re-encoding block whose rows are the
// wave's higher-order harmonics weighted by the least-squares fit of its first-order harmonics
// (W weighted by 1/sqrt(3)): row W = y[4 + n] / 4, rows Y, Z, X = (3/4) (y, z, x) y[4 + n]. The
// block maps the group onto a times the higher-order harmonics.
TEST_P(OneWave, IsOneWaveReencodedWithItsHarmonics)
{
    const OneWaveCase& c = GetParam();
    const Direction d = directionOf(c.azimuth, c.elevation);
    const auto e = Parameters().unsmoothed().engine();
    const int bins = e->bins();
    ComplexFrame frame(bins, 4);
    std::mt19937 rng(7);
    std::vector<Complex> amplitude(static_cast<size_t>(bins));
    for (int j = 0; j < bins; ++j)
    {
        amplitude[j] = complexGaussian(rng, std::pow(10.0, -3.0 * (j % 7) / 6.0));
        writeGroup(frame, j, 0, {{amplitude[j], d}});
    }
    e->process(frame.view(), noEncoder);

    const double first[4] = {1.0 / 3.0, d.y, d.z, d.x};
    for (int j = 1; j < bins - 1; ++j)
    {
        const WaveRecord& r = lastRecord(*e, j, 0);
        ASSERT_EQ(r.kind, 1) << "bin " << j;
        EXPECT_LT(angleBetween(directionOfRecord(r, 0), d), 1e-5) << "bin " << j;
        EXPECT_NEAR(r.amplitude[0], std::abs(amplitude[j]), 1e-5 * std::abs(amplitude[j]));
        EXPECT_EQ(r.amplitude[1], 0.0f);
        for (int n = 0; n < 32; ++n)
        {
            const double harmonic = referenceSn3d(d, 4 + n);
            for (int row = 0; row < 4; ++row)
                ASSERT_NEAR(e->M.view(j, 0, row, n), 0.75 * first[row] * harmonic, 2e-4)
                    << "bin " << j << ", row " << row << ", ACN " << 4 + n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Directions, OneWave,
    ::testing::Values(OneWaveCase{"plusX", 0.0, 0.0}, OneWaveCase{"plusY", 90.0, 0.0},
                      OneWaveCase{"minusY", -90.0, 0.0}, OneWaveCase{"up", 0.0, 60.0},
                      OneWaveCase{"down", 0.0, -60.0}, OneWaveCase{"generic", 37.0, 21.0},
                      OneWaveCase{"behindBelow", -143.0, -34.0}),
    [](const ::testing::TestParamInfo<OneWaveCase>& info) { return std::string(info.param.name); });

// A single plane wave is one wave at any level and any separation angle, 0 included (where a
// split into two nearly identical directions would pass the angle test and double the energy).
TEST_F(PlaneWaveEngineTest, SingleWaveIsOneWaveAtAnyLevel)
{
    std::mt19937 rng(21);
    for (const float separation : {0.0f, fiveDegrees})
    {
        Parameters p = Parameters().unsmoothed();
        p.separationAngle = separation;
        const auto e = p.engine();
        const int bins = e->bins();
        for (const double level : {1e-30, 1e-12, 1e-5, 1.0, 1e5, 1e20})
        {
            ComplexFrame frame(bins, 4);
            std::vector<Direction> from(static_cast<size_t>(bins));
            std::vector<Complex> amplitude(static_cast<size_t>(bins));
            for (int j = 0; j < bins; ++j)
            {
                from[j] = test::randomDirection(rng);
                amplitude[j] = complexGaussian(rng, level);
                writeGroup(frame, j, 0, {{amplitude[j], from[j]}});
            }
            e->process(frame.view(), noEncoder);
            for (int j = 1; j < bins - 1; ++j)
            {
                const WaveRecord& r = lastRecord(*e, j, 0);
                ASSERT_EQ(r.kind, 1)
                    << "bin " << j << ", level " << level << ", separation " << separation;
                EXPECT_LT(angleBetween(directionOfRecord(r, 0), from[j]), 1e-5);
                EXPECT_NEAR(r.amplitude[0] / std::abs(amplitude[j]), 1.0, 1e-5);
            }
        }
    }
}

TEST_F(PlaneWaveEngineTest, SilentGroupIsNoWaveAndAZeroBlock)
{
    const auto e = Parameters().unsmoothed().engine();
    ComplexFrame frame(e->bins(), 4);
    std::fill(e->M.storage.begin(), e->M.storage.end(), 1.0f);
    e->process(frame.view(), noEncoder);
    for (int j = 0; j < e->bins(); ++j)
    {
        const WaveRecord& r = lastRecord(*e, j, 0);
        EXPECT_EQ(r.kind, 0);
        EXPECT_EQ(r.amplitude[0], 0.0f);
        EXPECT_EQ(r.amplitude[1], 0.0f);
    }
    for (float v : e->M.storage)
        ASSERT_EQ(v, 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Two plane waves

// Two waves 60 degrees apart, each carrying its own noise (an independent complex Gaussian
// amplitude in every bin, RMS 1 and 0.5). Wherever the split's conditions hold (phase difference
// at least 7.6 degrees, with a margin, and the waves within 26 dB of each other, where single
// precision still resolves the weaker one to 1e-3 rad), both directions come back within 1e-3 rad
// and both energies within 0.1 dB of the bin's own; their sum over those bins too.
TEST_F(PlaneWaveEngineTest, TwoWavesSixtyDegreesApartAreRecovered)
{
    const Direction d1 = directionOf(20.0, 10.0);
    const Direction d2 = test::rotatedTowards(d1, directionOf(120.0, -30.0), 60.0);
    ASSERT_NEAR(angleBetween(d1, d2), pi / 3.0, 1e-6);
    const auto e = Parameters().unsmoothed().engine();
    const int bins = e->bins();
    std::mt19937 rng(60);
    int checked = 0;
    double energy[2] = {}, recorded[2] = {};
    for (int f = 0; f < 4; ++f)
    {
        ComplexFrame frame(bins, 4);
        std::vector<Complex> a1(static_cast<size_t>(bins)), a2(static_cast<size_t>(bins));
        for (int j = 0; j < bins; ++j)
        {
            a1[j] = complexGaussian(rng, 1.0);
            a2[j] = complexGaussian(rng, 0.5);
            writeGroup(frame, j, 0, {{a1[j], d1}, {a2[j], d2}});
        }
        e->process(frame.view(), noEncoder);
        for (int j = 1; j < bins - 1; ++j)
        {
            const double quadrature = std::sin(std::arg(a1[j]) - std::arg(a2[j]));
            const double ratio = std::abs(a2[j]) / std::abs(a1[j]);
            if (quadrature * quadrature < 1.3 * twoWaveSeparationInterleaved || ratio < 0.05 ||
                ratio > 20.0)
                continue;
            ++checked;
            const WaveRecord& r = lastRecord(*e, j, 0);
            ASSERT_EQ(r.kind, 2) << "bin " << j;
            const bool swapped = angleBetween(directionOfRecord(r, 0), d1) >
                                 angleBetween(directionOfRecord(r, 1), d1);
            const int w1 = swapped ? 1 : 0, w2 = swapped ? 0 : 1;
            EXPECT_LT(angleBetween(directionOfRecord(r, w1), d1), 1e-3) << "bin " << j;
            EXPECT_LT(angleBetween(directionOfRecord(r, w2), d2), 1e-3) << "bin " << j;
            const double db1 = 20.0 * std::log10(r.amplitude[w1] / std::abs(a1[j]));
            const double db2 = 20.0 * std::log10(r.amplitude[w2] / std::abs(a2[j]));
            EXPECT_LT(std::abs(db1), 0.1) << "bin " << j;
            EXPECT_LT(std::abs(db2), 0.1) << "bin " << j;
            energy[0] += std::norm(a1[j]);
            energy[1] += std::norm(a2[j]);
            recorded[0] += double(r.amplitude[w1]) * r.amplitude[w1];
            recorded[1] += double(r.amplitude[w2]) * r.amplitude[w2];
        }
    }
    EXPECT_GT(checked, 1500); // of 2044 bins
    EXPECT_NEAR(10.0 * std::log10(recorded[0] / energy[0]), 0.0, 0.1);
    EXPECT_NEAR(10.0 * std::log10(recorded[1] / energy[1]), 0.0, 0.1);
}

TEST_F(PlaneWaveEngineTest, WavesCloserThanTheSeparationAngleAreOneWave)
{
    const Direction d1 = directionOf(-50.0, 5.0);
    for (const double apart : {3.0, 10.0})
    {
        const Direction d2 = test::rotatedTowards(d1, directionOf(80.0, 40.0), apart);
        const auto e = Parameters().unsmoothed().engine();
        ComplexFrame frame(e->bins(), 4);
        // 90 degrees apart in phase: a clean split.
        for (int j = 0; j < e->bins(); ++j)
            writeGroup(frame, j, 0, {{Complex(1.0, 0.0), d1}, {Complex(0.0, 0.7), d2}});
        e->process(frame.view(), noEncoder);
        const WaveRecord& r = lastRecord(*e, 5, 0);
        EXPECT_EQ(r.kind, apart < 5.0 ? 1 : 2) << apart << " degrees";
    }
}

// ---------------------------------------------------------------------------------------------
// Smoothing across bins

// The one-wave block of a direction in closed form: row c is (3/4) y~[c] times the higher-order
// harmonics, y~ = (1/3, y, z, x) (see IsOneWaveReencodedWithItsHarmonics).
double oneWaveBlock(const Direction& d, int row, int n)
{
    const double first[4] = {1.0 / 3.0, d.y, d.z, d.x};
    return 0.75 * first[row] * referenceSn3d(d, 4 + n);
}

// The smoothing across bins of a unit step (0 below bin `step`, 1 from there on), per bin.
using StepResponse = double (*)(int bin, int step);

// The bin smoother's forward and backward one-pole passes with the coefficient c that it uses
// above 2500 Hz, that of bin 53 (2484 Hz at 46.875 Hz a bin): exp(-1 / (53 width)), width 0.1.
// Far from both ends the two passes sum geometric series: c^(step - j) / (1 + c) below the step
// and 1 - c^(j - step + 1) / (1 + c) from it on.
double binSmoothedStep(int bin, int step)
{
    const double c = std::exp(-1.0 / (53 * 0.1));
    return bin < step ? std::pow(c, step - bin) / (1.0 + c)
                      : 1.0 - std::pow(c, bin - step + 1) / (1.0 + c);
}

// The lifter up to 2500 Hz works on T = 128 bins and keeps K/2 = 9 samples on either side of time
// zero (K = 128 * 144 / 1024 = 18): a window in time, so a circular convolution of the even
// spectrum (bins 0 ... 64 mirrored) with the Dirichlet kernel D(m) = (1/T) sum_{|t| <= 9}
// cos(2 pi m t / T). Bins above 64 are left as they are.
double lifteredStep(int bin, int step)
{
    constexpr int t = 128, keep = 9;
    if (bin > t / 2)
        return bin >= step ? 1.0 : 0.0;
    const auto evenStep = [step](int k) { return std::min(k, t - k) >= step ? 1.0 : 0.0; };
    double sum = 0.0;
    for (int k = 0; k < t; ++k)
    {
        double kernel = 0.0;
        for (int s = -keep; s <= keep; ++s)
            kernel += std::cos(2.0 * pi * (bin - k) * s / t);
        sum += evenStep(k) * kernel / t;
    }
    return sum;
}

struct StepCase
{
    const char* name;
    float binSmoothing;
    float lifterHz;
    int step;
    StepResponse response;
};

class SmoothingAcrossBins : public PlaneWaveEngineTest,
                            public ::testing::WithParamInterface<StepCase>
{
};

// One plane wave in every bin, from a below bin `step` and from b from there on, without smoothing
// over time: each bin's own block is A below the step and B from it on. Smoothing across bins is
// linear and treats every matrix entry alike, so the matrices become A + (B - A) s[j], s the
// smoothing of the unit step.
TEST_P(SmoothingAcrossBins, SmoothsADirectionStepAsItsStepResponse)
{
    const StepCase& c = GetParam();
    Parameters p = Parameters().unsmoothed();
    p.binSmoothing = c.binSmoothing;
    p.lifterHz = c.lifterHz;
    const auto e = p.engine();
    const int bins = e->bins();
    const Direction a = directionOf(40.0, 20.0), b = directionOf(-100.0, -30.0);
    ComplexFrame frame(bins, 4);
    for (int j = 0; j < bins; ++j)
        writeGroup(frame, j, 0, {{Complex(0.6, -0.8), j < c.step ? a : b}});
    e->process(frame.view(), noEncoder);

    double largestChange = 0.0;
    for (int j = 0; j < bins; ++j)
    {
        const double s = c.response(j, c.step);
        largestChange = std::max(largestChange, std::min(s, 1.0 - s));
        for (int row = 0; row < 4; ++row)
            for (int n = 0; n < 32; ++n)
            {
                const double from = oneWaveBlock(a, row, n), to = oneWaveBlock(b, row, n);
                ASSERT_NEAR(e->M.view(j, 0, row, n), from + (to - from) * s, 3e-4)
                    << "bin " << j << ", row " << row << ", ACN " << 4 + n << ", step " << s;
            }
    }
    // The expected matrices lie well away from the unsmoothed step's, so a smoother left out
    // cannot pass.
    EXPECT_GT(largestChange, 0.3);
}

INSTANTIATE_TEST_SUITE_P(Smoothers, SmoothingAcrossBins,
                         ::testing::Values(StepCase{"binSmoother", 0.1f, 0.0f, 200,
                                                    binSmoothedStep},
                                           StepCase{"lifter", 0.0f, 2500.0f, 24, lifteredStep}),
                         [](const ::testing::TestParamInfo<StepCase>& info)
                         { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Level independence

// A random scene (two waves plus a diffuse part in every bin) analysed at gains of 1, 2^-8
// (-48 dB) and 2^-17 (-102 dB): the same decisions, directions and smoothed matrices bit for
// bit, amplitudes scaled exactly by the gain. At a gain of 1e-5 (-100 dB, not a power of two,
// so every input value is rounded anew) decisions agree but for a few groups whose determinant
// lies within rounding of the threshold, and directions agree to float rounding.
TEST_F(PlaneWaveEngineTest, SceneAnalysesTheSameAtAnyGain)
{
    Parameters p;
    p.lifterHz = 2500.0f;
    const int frames = 3;
    std::mt19937 rng(100);
    const int bins = 513;
    std::vector<ComplexFrame> scene;
    for (int f = 0; f < frames; ++f)
    {
        ComplexFrame frame(bins, 4);
        for (int j = 0; j < bins; ++j)
        {
            std::vector<FirstOrderWave> waves = {
                {complexGaussian(rng, 1.0), test::randomDirection(rng)},
                {complexGaussian(rng, 0.7), test::randomDirection(rng)}};
            for (int k = 0; k < 6; ++k)
                waves.push_back({complexGaussian(rng, 0.1), test::randomDirection(rng)});
            writeGroup(frame, j, 0, waves);
        }
        scene.push_back(frame);
    }
    struct Result
    {
        std::vector<WaveRecord> records;
        std::vector<float> matrices;
    };
    auto analyse = [&](float gain)
    {
        const auto e = p.engine();
        Result result;
        for (const ComplexFrame& original : scene)
        {
            ComplexFrame frame = original;
            for (auto& v : frame.values)
                v *= gain;
            e->process(frame.view(), noEncoder);
            for (int j = 0; j < bins; ++j)
                result.records.push_back(lastRecord(*e, j, 0));
        }
        result.matrices = e->M.storage;
        return result;
    };
    const Result unit = analyse(1.0f);
    int split = 0;
    for (const WaveRecord& r : unit.records)
        split += r.kind == 2;
    EXPECT_GT(split, frames * bins / 2);

    for (const float gain : {std::ldexp(1.0f, -8), std::ldexp(1.0f, -17)})
    {
        const Result scaled = analyse(gain);
        for (size_t i = 0; i < unit.records.size(); ++i)
        {
            const WaveRecord &a = unit.records[i], &b = scaled.records[i];
            ASSERT_EQ(b.kind, a.kind) << "record " << i << ", gain " << gain;
            for (int w = 0; w < 2; ++w)
            {
                ASSERT_EQ(b.amplitude[w], a.amplitude[w] * gain) << i;
                for (int k = 0; k < 3; ++k)
                    ASSERT_EQ(b.direction[w][k], a.direction[w][k]) << i;
            }
        }
        EXPECT_EQ(scaled.matrices, unit.matrices) << "gain " << gain;
    }

    const float gain = 1e-5f;
    const Result quiet = analyse(gain);
    int differ = 0;
    for (size_t i = 0; i < unit.records.size(); ++i)
    {
        const WaveRecord &a = unit.records[i], &b = quiet.records[i];
        if (b.kind != a.kind)
        {
            ++differ;
            continue;
        }
        for (int w = 0; w < a.kind; ++w)
        {
            EXPECT_LT(angleBetween(directionOfRecord(b, w), directionOfRecord(a, w)), 1e-4) << i;
            EXPECT_NEAR(b.amplitude[w] / gain, a.amplitude[w], 1e-4 * a.amplitude[w] + 1e-6) << i;
        }
    }
    EXPECT_LT(differ, 5) << "of " << unit.records.size();
}

// Noise in every bin, from far below to far above unit level and with no separation angle,
// never produces a value that is not a number, in the records or the matrices.
TEST_F(PlaneWaveEngineTest, NoiseAtAnyLevelStaysFinite)
{
    Parameters p;
    p.separationAngle = 0.0f;
    p.lifterHz = 2500.0f;
    const auto e = p.engine();
    std::mt19937 rng(8);
    for (const double level : {1e-42, 1e-35, 1e-20, 1e-6, 1.0, 1e6, 1e18, 1e36})
    {
        ComplexFrame frame(e->bins(), 4);
        for (auto& v : frame.values)
            v = std::complex<float>(complexGaussian(rng, level));
        e->process(frame.view(), noEncoder);
        for (int j = 0; j < e->bins(); ++j)
        {
            const WaveRecord& r = lastRecord(*e, j, 0);
            for (int w = 0; w < 2; ++w)
            {
                ASSERT_TRUE(std::isfinite(r.amplitude[w])) << level;
                for (int k = 0; k < 3; ++k)
                    ASSERT_TRUE(std::isfinite(r.direction[w][k])) << level;
            }
        }
        for (float v : e->M.storage)
            ASSERT_TRUE(std::isfinite(v)) << level;
    }
    // A bin that holds NaN or infinity is no wave and leaves every matrix finite.
    ComplexFrame frame(e->bins(), 4);
    for (auto& v : frame.values)
        v = std::complex<float>(complexGaussian(rng, 1.0));
    frame.at(40, 0) = std::numeric_limits<float>::quiet_NaN();
    frame.at(41, 2) = std::numeric_limits<float>::infinity();
    e->process(frame.view(), noEncoder);
    EXPECT_EQ(lastRecord(*e, 40, 0).kind, 0);
    EXPECT_EQ(lastRecord(*e, 41, 0).kind, 0);
    for (float v : e->M.storage)
        ASSERT_TRUE(std::isfinite(v));
}

// ---------------------------------------------------------------------------------------------
// Frames, encoder and ring

TEST_F(PlaneWaveEngineTest, FrameAppendsRecordsAndEdgeBinsCopyTheirNeighbours)
{
    Parameters p = Parameters().unsmoothed();
    p.groups = 2;
    p.inputs = 8;
    const auto e = p.engine();
    const int bins = e->bins();
    std::mt19937 rng(3);
    for (int f = 1; f <= 3; ++f)
    {
        ComplexFrame frame(bins, 8);
        for (int j = 0; j < bins; ++j)
            for (int k = 0; k < 2; ++k)
                writeGroup(frame, j, k,
                           {{complexGaussian(rng, 1.0), test::randomDirection(rng)},
                            {complexGaussian(rng, 1.0), test::randomDirection(rng)}});
        e->process(frame.view(), noEncoder);
        EXPECT_EQ(e->ring.records.written.load(), int64_t{f} * bins * 2);
        EXPECT_EQ(e->ring.framesWritten(), f);
        for (int k = 0; k < 2; ++k)
        {
            EXPECT_EQ(lastRecord(*e, 0, k).kind, 0);
            EXPECT_EQ(lastRecord(*e, bins - 1, k).kind, 0);
            EXPECT_NE(lastRecord(*e, 1, k).kind, 0);
            for (int c = 0; c < 4; ++c)
                for (int n = 0; n < 32; ++n)
                {
                    ASSERT_EQ(e->M.view(0, k, c, n), e->M.view(1, k, c, n));
                    ASSERT_EQ(e->M.view(bins - 1, k, c, n), e->M.view(bins - 2, k, c, n));
                }
        }
    }
}

TEST_F(PlaneWaveEngineTest, EncoderReplacesTheGroupsOfEveryRow)
{
    // Six sensors, one group; a random complex encoder per bin. Without an encoder the frame is
    // left as it is.
    Parameters p = Parameters().unsmoothed();
    p.hop = 32;
    p.padLength = 0;
    p.inputs = 6;
    const auto e = p.engine();
    const int bins = e->bins();
    std::mt19937 rng(4);
    ComplexFrame frame(bins, 6);
    for (auto& v : frame.values)
        v = std::complex<float>(complexGaussian(rng, 1.0));
    const ComplexFrame original = frame;
    e->process(frame.view(), noEncoder);
    EXPECT_EQ(frame.values, original.values);

    SplitBuffer<3> encoder(bins, 4, 6);
    std::normal_distribution<float> gauss;
    for (float& v : encoder.storage)
        v = gauss(rng);
    e->process(frame.view(), encoder.view);
    for (int j = 0; j < bins; ++j)
    {
        for (int c = 0; c < 4; ++c)
        {
            Complex expected = 0.0;
            for (int v = 0; v < 6; ++v)
            {
                const int64_t at = (int64_t{j} * 4 + c) * 6 + v;
                expected += Complex(encoder.view.re[at], encoder.view.im[at]) *
                            Complex(original.values[static_cast<size_t>(j * 6 + v)]);
            }
            EXPECT_NEAR(std::abs(Complex(frame.at(j, c)) - expected), 0.0,
                        1e-5 * (1.0 + std::abs(expected)))
                << "bin " << j << ", channel " << c;
        }
        for (int v = 4; v < 6; ++v)
            EXPECT_EQ(frame.at(j, v), original.values[static_cast<size_t>(j * 6 + v)]);
    }
}

TEST_F(PlaneWaveEngineTest, RefusesFramesAndEncodersOfOtherShapes)
{
    const auto e = Parameters().engine();
    ComplexFrame wrongRows(e->bins() - 1, 4);
    EXPECT_THROW(e->process(wrongRows.view(), noEncoder), std::invalid_argument);
    ComplexFrame narrow(e->bins(), 3);
    EXPECT_THROW(e->process(narrow.view(), noEncoder), std::invalid_argument);
    ComplexFrame frame(e->bins(), 4);
    SplitBuffer<3> wrongEncoder(e->bins(), 4, 5);
    EXPECT_THROW(e->process(frame.view(), wrongEncoder.view), std::invalid_argument);
    EXPECT_EQ(e->ring.records.written.load(), 0);
}

TEST_F(PlaneWaveEngineTest, FirstOrderHasNoMatricesButRecords)
{
    Parameters p;
    p.order = 1;
    p.lifterHz = 2500.0f;
    const auto e = p.engine();
    EXPECT_EQ(e->higherChannels(), 0);
    EXPECT_EQ(e->M.storage.size(), 0u);
    ComplexFrame frame(e->bins(), 4);
    const Direction d = directionOf(10.0, 20.0);
    for (int j = 0; j < e->bins(); ++j)
        writeGroup(frame, j, 0, {{Complex(0.3, 0.4), d}});
    e->process(frame.view(), noEncoder);
    EXPECT_EQ(lastRecord(*e, 7, 0).kind, 1);
    EXPECT_NEAR(lastRecord(*e, 7, 0).amplitude[0], 0.5f, 1e-6f);
}

// process allocates nothing on its thread, with and without an encoder and with every smoother
// on: its checks, the analysis, the smoothing and the lifter use only what construction
// allocated. The first two frames are left out: OpenBLAS may set itself up on its first calls.
TEST_F(PlaneWaveEngineTest, ProcessAllocatesNothing)
{
    Parameters p;
    p.inputs = 6;
    p.lifterHz = 2500.0f;
    const auto e = p.engine();
    ComplexFrame frame(e->bins(), 6);
    const std::array<long, 2> allocations = test::planeWaveProcessAllocations(
        frame, 11, [&](const SplitView<3>& encoder) { e->process(frame.view(), encoder); });
    EXPECT_EQ(allocations[0], 0) << "without an encoder";
    EXPECT_EQ(allocations[1], 0) << "with an encoder";
    EXPECT_EQ(e->ring.framesWritten(), 10);
}

// ---------------------------------------------------------------------------------------------
// Sensor input

// The same plane waves given as the 84 capsule spectra of the array model, with the calibrated
// encoder's first-order rows as the per-bin encoder. The transform size and rate put bin j on
// the calibration table's row j (k = j * tableWavenumberStep at 25 degrees), so the encoder is the
// table itself. The encoder's accuracy for these waves is its actual relative error e on the
// first-order group (the encoded group against the closed-form one, in double); directions are
// held to it where the array resolves the field (e <= 0.03, up to about 8 kHz).
//
// A single wave plus the encoder's error is, like any group, exactly two plane waves: the wave
// and a weak second one made of the error, whose split is sensitive to the error where the second
// direction falls near the first. So a single wave's strongest wave is held within 12 e (over
// 100 random directions the worst was 10 e, most within 4 e), and where the encoder is accurate
// (e <= 1e-3, up to about 5 kHz) any second wave is weaker than 5 % and the wave's amplitude
// within 5 %. Each of two waves is held within 4 e |g| / (|a| |sin(phase difference)|): the
// split's sensitivity to an error in the group grows as a wave gets weaker or the phases closer
// (the worst of 40 random pairs was 2.8 of that).
class SensorInput : public PlaneWaveEngineTest
{
protected:
    static constexpr int capsules = 84;
    static constexpr int fftSize = 256;
    static constexpr int rows = 97; // bins 1 ... 96 are analysed

    void SetUp() override
    {
        PlaneWaveEngineTest::SetUp();
        Parameters p = Parameters().unsmoothed();
        p.hop = 64;
        p.padLength = 128;
        p.inputs = capsules;
        p.fs = static_cast<float>(tableWavenumberStep * speedOfSound(25.0f) * fftSize / (2.0 * pi));
        engine = p.engine();
        ASSERT_EQ(engine->fftSize, fftSize);
        encoder = SplitBuffer<3>(engine->bins(), 4, capsules);
        for (int j = 1; j < rows; ++j)
            for (int c = 0; c < 4; ++c)
                for (int q = 0; q < capsules; ++q)
                {
                    const int64_t at = (int64_t{j} * 4 + c) * capsules + q;
                    encoder.view.re[at] = encoderTable(j, c, q).real();
                    encoder.view.im[at] = encoderTable(j, c, q).imag();
                }
    }

    struct Bin
    {
        double error = 0.0; // e
        double norm = 0.0;  // |g| of the closed-form group
    };

    // Writes the capsule spectra of the waves into bins 1 ... 96 and returns every bin's encoder
    // error.
    std::vector<Bin> capsuleSpectra(ComplexFrame& frame,
                                    const std::vector<std::vector<FirstOrderWave>>& waves)
    {
        std::vector<Bin> result(rows);
        std::vector<Complex> response(capsules), sum(capsules);
        for (int j = 1; j < rows; ++j)
        {
            std::fill(sum.begin(), sum.end(), Complex());
            for (const FirstOrderWave& w : waves[j])
            {
                velkaronArray().planeWaveResponse(j * double(tableWavenumberStep),
                                                  toUnitVector(w.from), response);
                for (int q = 0; q < capsules; ++q)
                    sum[q] += w.amplitude * response[q];
            }
            for (int q = 0; q < capsules; ++q)
                frame.at(j, q) = std::complex<float>(sum[q]);
            ComplexFrame ideal(1, 4);
            writeGroup(ideal, 0, 0, waves[j]);
            double error = 0.0, power = 0.0;
            for (int c = 0; c < 4; ++c)
            {
                Complex encoded;
                for (int q = 0; q < capsules; ++q)
                    encoded += Complex(encoderTable(j, c, q)) * sum[q];
                error += std::norm(encoded - Complex(ideal.at(0, c)));
                power += std::norm(Complex(ideal.at(0, c)));
            }
            result[j] = {std::sqrt(error / power), std::sqrt(power)};
        }
        return result;
    }

    std::unique_ptr<PlaneWaveEngine> engine;
    SplitBuffer<3> encoder;
};

TEST_F(SensorInput, OneWaveHasTheDirectionOfTheDirectPath)
{
    std::mt19937 rng(12);
    int checked = 0;
    for (int trial = 0; trial < 8; ++trial)
    {
        const Direction d = test::randomDirection(rng);
        std::vector<std::vector<FirstOrderWave>> waves(rows);
        for (int j = 1; j < rows; ++j)
            waves[j] = {{complexGaussian(rng, 1.0), d}};
        ComplexFrame frame(engine->bins(), capsules);
        const std::vector<Bin> bins = capsuleSpectra(frame, waves);
        engine->process(frame.view(), encoder.view);
        for (int j = 1; j < rows; ++j)
        {
            if (bins[j].error > 0.03)
                continue;
            ++checked;
            const WaveRecord& r = lastRecord(*engine, j, 0);
            ASSERT_NE(r.kind, 0);
            const int strong = r.amplitude[1] > r.amplitude[0] ? 1 : 0;
            EXPECT_LT(angleBetween(directionOfRecord(r, strong), d), 12.0 * bins[j].error + 2e-5)
                << "bin " << j << ", encoder error " << bins[j].error;
            if (bins[j].error > 1e-3)
                continue;
            EXPECT_LE(r.amplitude[1 - strong], 0.05f * r.amplitude[strong]) << "bin " << j;
            EXPECT_NEAR(r.amplitude[strong] / std::abs(waves[j][0].amplitude), 1.0, 0.05)
                << "bin " << j;
        }
    }
    EXPECT_GT(checked, 8 * 30);
}

TEST_F(SensorInput, TwoWavesHaveTheDirectionsOfTheDirectPath)
{
    std::mt19937 rng(13);
    int checked = 0;
    for (int trial = 0; trial < 8; ++trial)
    {
        const Direction d1 = test::randomDirection(rng);
        const Direction d2 = test::rotatedTowards(d1, test::randomDirection(rng), 60.0);
        std::vector<std::vector<FirstOrderWave>> waves(rows);
        for (int j = 1; j < rows; ++j)
            waves[j] = {{complexGaussian(rng, 1.0), d1}, {complexGaussian(rng, 0.5), d2}};
        ComplexFrame frame(engine->bins(), capsules);
        const std::vector<Bin> bins = capsuleSpectra(frame, waves);
        engine->process(frame.view(), encoder.view);
        for (int j = 1; j < rows; ++j)
        {
            const Complex a1 = waves[j][0].amplitude, a2 = waves[j][1].amplitude;
            const double quadrature = std::fabs(std::sin(std::arg(a1) - std::arg(a2)));
            // The split's conditions hold with a margin that the encoder's error cannot undo.
            const double weaker = std::min(std::abs(a1), std::abs(a2));
            if (bins[j].error > 0.03 ||
                quadrature * quadrature < 1.3 * twoWaveSeparationInterleaved ||
                bins[j].error * bins[j].norm > 0.02 * weaker * quadrature)
                continue;
            ++checked;
            const WaveRecord& r = lastRecord(*engine, j, 0);
            ASSERT_EQ(r.kind, 2) << "bin " << j << ", encoder error " << bins[j].error;
            const bool swapped = angleBetween(directionOfRecord(r, 0), d1) >
                                 angleBetween(directionOfRecord(r, 1), d1);
            const double spread = 4.0 * bins[j].error * bins[j].norm / quadrature;
            EXPECT_LT(angleBetween(directionOfRecord(r, swapped ? 1 : 0), d1),
                      spread / std::abs(a1) + 2e-5)
                << "bin " << j;
            EXPECT_LT(angleBetween(directionOfRecord(r, swapped ? 0 : 1), d2),
                      spread / std::abs(a2) + 2e-5)
                << "bin " << j;
        }
    }
    EXPECT_GT(checked, 8 * 15);
}

// ---------------------------------------------------------------------------------------------
// complexGemm

TEST_F(PlaneWaveEngineTest, ComplexGemmMatchesComplexArithmetic)
{
    // y := alpha op(A) op(x) + beta y for 3 x 4 times 4 x 2, with and without transposes.
    std::mt19937 rng(9);
    std::normal_distribution<float> gauss;
    for (const bool transA : {false, true})
        for (const bool transB : {false, true})
        {
            SplitBuffer<2> a(transA ? 4 : 3, transA ? 3 : 4), x(transB ? 2 : 4, transB ? 4 : 2),
                y(3, 2);
            for (SplitBuffer<2>* b : {&a, &x, &y})
                for (float& v : b->storage)
                    v = gauss(rng);
            auto at = [](const SplitBuffer<2>& b, int64_t r, int64_t c, bool t)
            {
                const int64_t i = t ? c * b.view.strides[0] + r : r * b.view.strides[0] + c;
                return Complex(b.view.re[i], b.view.im[i]);
            };
            std::vector<Complex> expected;
            const float alpha = 0.75f, beta = -0.5f;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 2; ++c)
                {
                    Complex sum = 0.0;
                    for (int k = 0; k < 4; ++k)
                        sum += at(a, r, k, transA) * at(x, k, c, transB);
                    expected.push_back(double(alpha) * sum + double(beta) * at(y, r, c, false));
                }
            complexGemm(a.view, x.view, y.view, transA, transB, alpha, beta);
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 2; ++c)
                    EXPECT_NEAR(std::abs(at(y, r, c, false) - expected[r * 2 + c]), 0.0, 1e-5)
                        << transA << transB << " (" << r << ", " << c << ")";
        }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
