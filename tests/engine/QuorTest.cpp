#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/Blas.h"
#include "engine/dsp/CpuFeatures.h"
#include "engine/dsp/ErbBands.h"
#include "engine/dsp/Gemv.h"
#include "engine/encoder/Quor.h"
#include "engine/encoder/SectorMatrices.h"
#include "engine/encoder/ShTable.h"
#include "engine/parallel/ParPool.h"
#include "engine/platform/OpenBlasLibrary.h"
#include "support/CaseName.h"
#include "support/engine/CoreBandTask.h"
#include "support/engine/KernelPaths.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using Complex = std::complex<double>;
constexpr double pi = std::numbers::pi;
constexpr float rho = 0.01f;
constexpr float fs = 48000.0f;
constexpr float binHz = 46.875f; // 1024-point frames at 48 kHz
constexpr float loud = 1e-3f;    // noise amplitude above the usability threshold
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

bool sameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

int channelsOf(int order)
{
    return (order + 1) * (order + 1);
}

class QuorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(openBlas().isLoaded()) << "OpenBLAS is needed for the array core";
        openblas_set_num_threads(1);
    }
};

// Owners' arguments: smoothing 0.05 s, entries order * 5, regularisation 0.01.
std::unique_ptr<Quor> makeCore(int orderIn, int orderOut, int bins, ParPool* pool = nullptr)
{
    return std::make_unique<Quor>(orderIn, orderOut, bins, fs, binHz, 0.05f, 0.1f, orderOut * 5,
                                  1000.0f, rho, pool);
}

// noise[ch][j], N_in rows x bins columns.
Matrix uniformNoise(int channels, int bins, float value)
{
    Matrix noise(channels, bins);
    std::fill(noise.storage.begin(), noise.storage.end(), value);
    return noise;
}

// Noise below the usability threshold, different for every channel and bin.
Matrix quietNoise(int channels, int bins, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(2e-6f, 4e-5f);
    Matrix noise(channels, bins);
    for (float& v : noise.storage)
        v = dist(rng);
    return noise;
}

// One frame, band by band on the calling thread.
void runFrame(Quor& core, const SplitView<2>& x, const SplitView<2>& y,
              CaptureEntry* capture = nullptr)
{
    core.beginBlock();
    for (int b = 0; b < core.bandCount; ++b)
    {
        core.analyseBand(x, b, capture);
        core.solveBand(b);
        core.synthesiseBand(x, y, b);
    }
    core.mutex.unlock();
}

// A direction on the harmonic table's grid (azimuth row k, elevation row i), so the table
// returns its harmonics without interpolation error.
Direction gridDirection(const ShTable& table, int k, int i)
{
    const double phi = -pi + 2.0 * pi * k / static_cast<double>(table.azimuth.rows - 1);
    const double z = 2.0 * i / static_cast<double>(table.elevation.rows - 1) - 1.0;
    const double r = std::sqrt(1.0 - z * z);
    return {static_cast<float>(r * std::cos(phi)), static_cast<float>(r * std::sin(phi)),
            static_cast<float>(z)};
}

// Writes S * y(d) (SN3D, ACN, orders 0 .. order) into row j of x, from the scalar harmonics.
void writePlaneWave(const SplitView<2>& x, int j, int channels, Complex s, const Direction& d)
{
    for (int c = 0; c < channels; ++c)
    {
        const double h = realSphericalHarmonic(d, c);
        x.re[j * x.strides[0] + c] = static_cast<float>(s.real() * h);
        x.im[j * x.strides[0] + c] = static_cast<float>(s.imag() * h);
    }
}

Complex randomAmplitude(std::mt19937& rng)
{
    std::uniform_real_distribution<double> magnitude(0.2, 2.0);
    std::uniform_real_distribution<double> phase(-pi, pi);
    return std::polar(magnitude(rng), phase(rng));
}

// A frame of one plane wave per bin, from one grid direction per band.
struct PlaneWaveFrame
{
    PlaneWaveFrame(const Quor& core, int bins, unsigned seed)
        : x(bins, channelsOf(core.orderIn)), amplitude(static_cast<size_t>(bins)),
          direction(static_cast<size_t>(core.bandCount))
    {
        std::mt19937 rng(seed);
        const int rows = static_cast<int>(core.shTable.azimuth.rows);
        const int entries = static_cast<int>(core.shTable.elevation.rows);
        for (int b = 0; b < core.bandCount; ++b)
            direction[static_cast<size_t>(b)] =
                gridDirection(core.shTable, (7 + 13 * b + static_cast<int>(seed)) % (rows - 1),
                              1 + (5 * b + static_cast<int>(seed)) % (entries - 2));
        for (int j = 0; j < bins; ++j)
        {
            amplitude[static_cast<size_t>(j)] = randomAmplitude(rng);
            writePlaneWave(x.view, j, channelsOf(core.orderIn), amplitude[static_cast<size_t>(j)],
                           direction[static_cast<size_t>(core.band[static_cast<size_t>(j)])]);
        }
    }

    SplitBuffer<2> x;
    std::vector<Complex> amplitude;
    std::vector<Direction> direction;
};

// --- Band layout ------------------------------------------------------------------------------

TEST_F(QuorTest, BandsFollowTheErbMapAndStartAtTheirLowestBin)
{
    const auto core = makeCore(5, 5, 426);
    EXPECT_EQ(core->bandCount, 41);
    ASSERT_EQ(core->bandStart.size(), 42u);
    EXPECT_EQ(std::vector<int>(core->bandStart.begin(), core->bandStart.begin() + 7),
              (std::vector<int>{0, 1, 2, 3, 4, 5, 7}));
    EXPECT_EQ(core->bandStart.back(), 426);
    EXPECT_EQ(core->band, erbBandMap(426, binHz, 1.0));
    for (int b = 0; b < core->bandCount; ++b)
    {
        ASSERT_LT(core->bandStart[b], core->bandStart[b + 1]);
        for (int j = core->bandStart[b]; j < core->bandStart[b + 1]; ++j)
            EXPECT_EQ(core->band[j], b);
    }
}

TEST_F(QuorTest, RefusesOrdersAndShapesOutsideItsRange)
{
    EXPECT_THROW(makeCore(0, 5, 64), std::invalid_argument);
    EXPECT_THROW(makeCore(5, 6, 64), std::invalid_argument);
    EXPECT_THROW(makeCore(3, 3, 0), std::invalid_argument);
    const auto core = makeCore(3, 3, 64);
    const Matrix fewChannels = uniformNoise(9, 64, 1e-6f);
    EXPECT_THROW(core->setNoise(fewChannels.view()), std::invalid_argument);
    const Matrix fewBins = uniformNoise(16, 63, 1e-6f);
    EXPECT_THROW(core->setNoise(fewBins.view()), std::invalid_argument);
}

// --- Noise model ------------------------------------------------------------------------------

struct NoiseCase
{
    const char* name;
    // Each mark: channel, which bin of the tested band (0 first, 1 last, 2 middle), value.
    struct Mark
    {
        int channel;
        int where;
        float value;
    };
    std::vector<Mark> marks;
    int expectedOrder;
};

class QuorNoise : public QuorTest, public ::testing::WithParamInterface<NoiseCase>
{
};

TEST_P(QuorNoise, UsableOrderAndWeightsPerBand)
{
    const int bins = 64;
    const auto core = makeCore(5, 5, bins);
    // The widest band of the range, so first, middle and last bins differ.
    int tested = 1;
    for (int b = 1; b < core->bandCount; ++b)
        if (core->bandStart[b + 1] - core->bandStart[b] >
            core->bandStart[tested + 1] - core->bandStart[tested])
            tested = b;
    const int first = core->bandStart[tested];
    const int last = core->bandStart[tested + 1] - 1;
    ASSERT_GE(last - first, 2);

    Matrix noise = quietNoise(36, bins, 3u);
    for (const NoiseCase::Mark& mark : GetParam().marks)
    {
        const int j = mark.where == 0 ? first : mark.where == 1 ? last : (first + last) / 2;
        noise.row(mark.channel)[j] = mark.value;
    }
    core->setNoise(noise.view());

    EXPECT_EQ(core->bandOrder[0], 0);
    EXPECT_EQ(core->bandChannels[0], 1);
    EXPECT_EQ(core->bandOrder[tested], GetParam().expectedOrder);
    EXPECT_EQ(core->bandChannels[tested], channelsOf(GetParam().expectedOrder));
    for (int b = 1; b < core->bandCount; ++b)
    {
        if (b != tested)
        {
            EXPECT_EQ(core->bandOrder[b], 5) << "band " << b;
        }
    }

    // Weights: 1 / sqrt of the summed noise power, 0 when any bin of the band is unusable.
    for (int b = 0; b < core->bandCount; ++b)
        for (int ch = 0; ch < 36; ++ch)
        {
            double power = 0.0;
            bool usable = true;
            for (int j = core->bandStart[b]; j < core->bandStart[b + 1]; ++j)
            {
                const double v = noise.row(ch)[j];
                usable = usable && v != 0.0 && !std::isnan(v);
                power += v * v;
            }
            const double expected = usable ? 1.0 / std::sqrt(power) : 0.0;
            EXPECT_NEAR(core->noiseWeights.row(b)[ch], expected, 1e-5 * expected)
                << "band " << b << " channel " << ch;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuorNoise,
    ::testing::Values(NoiseCase{"quiet", {}, 5}, NoiseCase{"channel9LastBin", {{9, 1, loud}}, 2},
                      NoiseCase{"lastFailingBinDecides", {{5, 0, loud}, {20, 1, loud}}, 3},
                      NoiseCase{"lastFailingBinDecidesDown", {{20, 0, loud}, {5, 1, loud}}, 1},
                      NoiseCase{"lowestFailingChannelOfTheBin", {{30, 1, loud}, {17, 1, loud}}, 3},
                      NoiseCase{"zeroMarksUnusable", {{30, 2, 0.0f}}, 4},
                      NoiseCase{"nanMarksUnusable", {{4, 2, nan}}, 1},
                      NoiseCase{
                          "firstOrderChannelsDoNotLimitTheOrder", {{2, 2, 0.0f}, {3, 1, loud}}, 5},
                      NoiseCase{"atTheThresholdStillUsable", {{35, 1, 5.0118702e-5f}}, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// The fit maps the usable input channels onto the output harmonics, so no band may use more
// channels than the output has.
TEST_F(QuorTest, UsableOrderNeverExceedsTheOutputOrder)
{
    const int bins = 40;
    const auto core = makeCore(3, 2, bins);
    core->setNoise(quietNoise(16, bins, 5u).view());
    for (int b = 1; b < core->bandCount; ++b)
        EXPECT_EQ(core->bandChannels[b], 9) << "band " << b;
    const PlaneWaveFrame frame(*core, bins, 7u);
    SplitBuffer<2> y(bins, 9);
    runFrame(*core, frame.x.view, y.view);
    for (const float v : y.storage)
        ASSERT_TRUE(std::isfinite(v));
}

// --- One plane wave per bin -------------------------------------------------------------------

struct PlaneWaveCase
{
    const char* name;
    int orderIn;
    int orderOut;
    int failingChannel; // -1: every channel usable
    int usableChannels;
    double tolerance; // relative to |S|
};

class QuorPlaneWave : public QuorTest, public ::testing::WithParamInterface<PlaneWaveCase>
{
};

// Every estimated wave points at d, so the fit maps W y~(d) onto y(d) exactly but for the ridge:
// the output is S y(d) m / (m + rho) at the band's full output order, whatever the weights.
TEST_P(QuorPlaneWave, ComesOutAsTheFullOrderHarmonicsTimesTheAmplitude)
{
    const PlaneWaveCase& param = GetParam();
    const int usableOrder = static_cast<int>(std::sqrt(param.usableChannels)) - 1;
    if (sectorMatrix(usableOrder).rows == 0)
        GTEST_SKIP() << "no sector matrix for order " << usableOrder << " in this build";
    const int bins = 100;
    const int nIn = channelsOf(param.orderIn);
    const int nOut = channelsOf(param.orderOut);
    const auto core = makeCore(param.orderIn, param.orderOut, bins);
    Matrix noise = quietNoise(nIn, bins, 17u);
    if (param.failingChannel >= 0)
        for (int j = 0; j < bins; ++j)
            noise.row(param.failingChannel)[j] = loud;
    core->setNoise(noise.view());

    const PlaneWaveFrame frame(*core, bins, 2u);
    SplitBuffer<2> y(bins, nOut);
    runFrame(*core, frame.x.view, y.view);

    const double factor = param.usableChannels / (param.usableChannels + static_cast<double>(rho));
    for (int j = 0; j < bins; ++j)
    {
        const int b = core->band[j];
        const bool lowest = b == 0;
        ASSERT_EQ(core->bandChannels[b], lowest ? 1 : param.usableChannels);
        const Complex s = frame.amplitude[j];
        const Direction& d = frame.direction[b];
        for (int c = 0; c < nOut; ++c)
        {
            const Complex out(y.view.re[j * nOut + c], y.view.im[j * nOut + c]);
            if (c < 4)
            {
                EXPECT_EQ(y.view.re[j * nOut + c], frame.x.view.re[j * nIn + c]);
                EXPECT_EQ(y.view.im[j * nOut + c], frame.x.view.im[j * nIn + c]);
                continue;
            }
            // The lowest band is order 0: nothing above first order.
            const Complex expected =
                lowest ? Complex(0.0) : s * realSphericalHarmonic(d, c) * factor;
            EXPECT_NEAR(std::abs(out - expected), 0.0, param.tolerance * std::abs(s))
                << "bin " << j << " channel " << c;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, QuorPlaneWave,
    ::testing::Values(PlaneWaveCase{"firstOrderIntoFifth", 1, 5, -1, 4, 2e-4},
                      PlaneWaveCase{"fifthOrderUsableToFirst", 5, 5, 4, 4, 2e-4},
                      PlaneWaveCase{"secondOrderIntoFourth", 2, 4, -1, 9, 2e-4},
                      PlaneWaveCase{"fifthOrderUsableToSecond", 5, 5, 9, 9, 2e-4},
                      PlaneWaveCase{"thirdOrder", 3, 3, -1, 16, 2e-2},
                      PlaneWaveCase{"fifthOrder", 5, 5, -1, 36, 2e-2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuorTest, FirstOrderChannelsPassBitForBit)
{
    const int bins = 80;
    const auto core = makeCore(4, 4, bins);
    core->setNoise(quietNoise(25, bins, 4u).view());
    SplitBuffer<2> x(bins, 25);
    SplitBuffer<2> y(bins, 25);
    std::mt19937 rng(8);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (float& v : x.storage)
        v = dist(rng);
    runFrame(*core, x.view, y.view);
    for (int j = 0; j < bins; ++j)
        for (int c = 0; c < 4; ++c)
        {
            EXPECT_EQ(y.view.re[j * 25 + c], x.view.re[j * 25 + c]);
            EXPECT_EQ(y.view.im[j * 25 + c], x.view.im[j * 25 + c]);
        }
}

// --- Smoothing over time ----------------------------------------------------------------------

double bandLevelOf(const SplitView<2>& x, const Quor& core, int b)
{
    double sum = 0.0;
    for (int j = core.bandStart[b]; j < core.bandStart[b + 1]; ++j)
    {
        const double re = x.re[j * x.strides[0]];
        const double im = x.im[j * x.strides[0]];
        sum += re * re + im * im;
    }
    return std::sqrt(sum);
}

void scaleFrame(SplitBuffer<2>& x, float factor)
{
    for (float& v : x.storage)
        v *= factor;
}

class QuorSmoothing : public QuorTest, public ::testing::WithParamInterface<float>
{
};

// The second frame's matrix is ((1 - c) L2 X2 + c L1 X1) / ((1 - c) L2 + c L1), where X1 and X2
// are what fresh cores (unsmoothed first frames) solve for each frame on its own.
TEST_P(QuorSmoothing, LevelWeightedRecursionOverTwoFrames)
{
    const int bins = 60;
    const int nIn = 9;
    const int nOut = 16;
    const Matrix noise = quietNoise(nIn, bins, 6u);
    auto core = makeCore(2, 3, bins);
    auto firstOnly = makeCore(2, 3, bins);
    auto secondOnly = makeCore(2, 3, bins);
    for (Quor* q : {core.get(), firstOnly.get(), secondOnly.get()})
        q->setNoise(noise.view());

    PlaneWaveFrame first(*core, bins, 1u);
    PlaneWaveFrame second(*core, bins, 5u);
    scaleFrame(second.x, GetParam());
    SplitBuffer<2> y(bins, nOut);

    runFrame(*core, first.x.view, y.view);
    runFrame(*firstOnly, first.x.view, y.view);
    EXPECT_EQ(core->bandMatrix.storage, firstOnly->bandMatrix.storage) << "first frame unsmoothed";
    runFrame(*core, second.x.view, y.view);
    runFrame(*secondOnly, second.x.view, y.view);

    const double c = core->smoother.coefficient;
    EXPECT_NEAR(c, std::exp(-(core->bandCount - 1) / (48000.0 * 0.05)), 1e-6);
    for (int b = 0; b < core->bandCount; ++b)
    {
        const double alpha = (1.0 - c) * bandLevelOf(second.x.view, *core, b);
        const double beta = c * bandLevelOf(first.x.view, *core, b);
        for (int r = 0; r < nIn; ++r)
            for (int k = 0; k < nOut; ++k)
            {
                const double x1 = firstOnly->bandMatrix.view(b, r, k);
                const double x2 = secondOnly->bandMatrix.view(b, r, k);
                const double expected = (alpha * x2 + beta * x1) / (alpha + beta);
                EXPECT_NEAR(core->bandMatrix.view(b, r, k), expected,
                            1e-4 * std::max({1.0, std::abs(x1), std::abs(x2)}))
                    << "band " << b << " (" << r << ", " << k << ")";
            }
    }
}

INSTANTIATE_TEST_SUITE_P(LevelRatios, QuorSmoothing, ::testing::Values(1.0f, 10.0f, 0.1f),
                         [](const auto& info) { return test::caseName("ratio", info.param); });

TEST_F(QuorTest, SilenceKeepsTheMatrixOnceThenClearsIt)
{
    const int bins = 40;
    const auto core = makeCore(2, 2, bins);
    core->setNoise(quietNoise(9, bins, 2u).view());
    const PlaneWaveFrame sound(*core, bins, 3u);
    SplitBuffer<2> silence(bins, 9);
    SplitBuffer<2> y(bins, 9);

    runFrame(*core, sound.x.view, y.view);
    const std::vector<float> afterSound = core->bandMatrix.storage;
    EXPECT_TRUE(
        std::any_of(afterSound.begin(), afterSound.end(), [](float v) { return v != 0.0f; }));
    runFrame(*core, silence.view, y.view);
    EXPECT_EQ(core->bandMatrix.storage, afterSound);
    runFrame(*core, silence.view, y.view);
    EXPECT_TRUE(std::all_of(core->bandMatrix.storage.begin(), core->bandMatrix.storage.end(),
                            [](float v) { return v == 0.0f; }));
}

// --- Frames that cannot be used ---------------------------------------------------------------

struct BadFrameCase
{
    const char* name;
    int channel;
    float value;
    bool levelPoisoned; // the band level is not finite: the frame leaves no trace at all
    float omni = 0.0f;  // a value for channel 0 of the same bin too, unless 0
};

class QuorBadFrame : public QuorTest, public ::testing::WithParamInterface<BadFrameCase>
{
};

// A frame with NaN or infinity in one bin costs that frame only: the band level, the moments,
// the solve and the smoothing state stay finite. When the band's level is poisoned, the band
// keeps its previous matrix for that frame and then goes on as if the frame had never come,
// while every other band runs as usual.
TEST_P(QuorBadFrame, OneBadFrameCostsOneFrame)
{
    const BadFrameCase& param = GetParam();
    const int bins = 60;
    // Fifth-order input used to second order.
    Matrix noise = quietNoise(36, bins, 9u);
    for (int j = 0; j < bins; ++j)
        noise.row(9)[j] = loud;
    auto core = makeCore(5, 5, bins);
    auto cleanRun = makeCore(5, 5, bins);    // sees the frame without the bad value
    auto skippingRun = makeCore(5, 5, bins); // never sees the frame
    for (Quor* q : {core.get(), cleanRun.get(), skippingRun.get()})
        q->setNoise(noise.view());

    const PlaneWaveFrame first(*core, bins, 1u);
    const PlaneWaveFrame clean(*core, bins, 2u);
    PlaneWaveFrame bad(*core, bins, 2u);
    const PlaneWaveFrame third(*core, bins, 3u);
    const int badBand = core->bandCount - 2;
    const int badBin = core->bandStart[badBand];
    bad.x.view.re[badBin * 36 + param.channel] = param.value;
    if (param.omni != 0.0f)
        bad.x.view.re[badBin * 36] = param.omni;

    SplitBuffer<2> y(bins, 36);
    SplitBuffer<2> yClean(bins, 36);
    SplitBuffer<2> ySkipping(bins, 36);
    CaptureEntry capture(bins);
    runFrame(*core, first.x.view, y.view);
    runFrame(*cleanRun, first.x.view, yClean.view);
    runFrame(*skippingRun, first.x.view, ySkipping.view);
    runFrame(*core, bad.x.view, y.view, &capture);
    runFrame(*cleanRun, clean.x.view, yClean.view);

    auto finite = [](const std::vector<float>& v)
    { return std::all_of(v.begin(), v.end(), [](float f) { return std::isfinite(f); }); };
    EXPECT_TRUE(finite(core->bandMatrix.storage));
    EXPECT_TRUE(finite(core->smoother.state.storage));
    EXPECT_TRUE(finite(core->smoother.levels.storage));
    EXPECT_TRUE(finite(capture.amplitudes.storage));
    EXPECT_TRUE(finite(capture.directions.storage));

    // Band slices and output bins that must agree with one of the two references.
    const int64_t slice = 36 * 36;
    auto sameSlice = [&](const Quor& other, int b)
    {
        return std::equal(core->bandMatrix.storage.begin() + b * slice,
                          core->bandMatrix.storage.begin() + (b + 1) * slice,
                          other.bandMatrix.storage.begin() + b * slice);
    };
    auto sameBins = [&](const SplitBuffer<2>& other, int b)
    {
        for (int j = core->bandStart[b]; j < core->bandStart[b + 1]; ++j)
            for (int c = 0; c < 36; ++c)
                if (y.view.re[j * 36 + c] != other.view.re[j * 36 + c] ||
                    y.view.im[j * 36 + c] != other.view.im[j * 36 + c])
                    return false;
        return true;
    };
    if (param.levelPoisoned)
    {
        for (int b = 0; b < core->bandCount; ++b)
            EXPECT_TRUE(sameSlice(b == badBand ? *skippingRun : *cleanRun, b)) << "band " << b;
    }

    runFrame(*core, third.x.view, y.view);
    runFrame(*cleanRun, third.x.view, yClean.view);
    runFrame(*skippingRun, third.x.view, ySkipping.view);
    EXPECT_TRUE(finite(y.storage));
    EXPECT_TRUE(finite(core->bandMatrix.storage));
    if (param.levelPoisoned)
    {
        for (int b = 0; b < core->bandCount; ++b)
        {
            EXPECT_TRUE(sameSlice(b == badBand ? *skippingRun : *cleanRun, b)) << "band " << b;
            EXPECT_TRUE(sameBins(b == badBand ? ySkipping : yClean, b)) << "band " << b;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, QuorBadFrame,
                         ::testing::Values(BadFrameCase{"nanOmni", 0, nan, true},
                                           BadFrameCase{"infOmni", 0, inf, true},
                                           BadFrameCase{"overflowingLevel", 0, 3e30f, true},
                                           BadFrameCase{"nanDipole", 2, nan, false},
                                           BadFrameCase{"infSecondOrder", 7, -inf, false},
                                           // Finite input whose products overflow.
                                           BadFrameCase{"hugeFiniteInput", 3, 1e20f, false, 1e19f}),
                         [](const auto& info) { return std::string(info.param.name); });

// A solve whose result is not finite, although the factor succeeds (here an infinite moment in a
// column beyond the Gram block), is caught after the solve: the band keeps its previous smoothed
// matrix and level for that frame, on every kernel path.
TEST_F(QuorTest, ASolutionThatIsNotFiniteKeepsThePreviousMatrix)
{
    const int bins = 160;
    for (const test::KernelPath path : test::kernelPaths())
    {
        SCOPED_TRACE(test::kernelPathName(path) + " kernels");
        const test::ScopedKernelPath kernels(path);
        auto core = makeCore(3, 5, bins);
        core->setNoise(quietNoise(channelsOf(3), bins, 35u).view());
        const int b = core->bandCount - 1;
        const int m = core->bandChannels[static_cast<size_t>(b)];
        ASSERT_GT(m, 0);
        ASSERT_LT(m, channelsOf(5));
        SplitBuffer<2> y(bins, channelsOf(5));
        const PlaneWaveFrame first(*core, bins, 3u);
        runFrame(*core, first.x.view, y.view);
        const float* slice = &core->bandMatrix.view(b, 0, 0);
        const std::vector<float> kept(slice, slice + channelsOf(3) * channelsOf(5));
        const float keptLevel = core->smoother.levels.view(b);

        const PlaneWaveFrame second(*core, bins, 4u);
        core->beginBlock();
        core->analyseBand(second.x.view, b, nullptr);
        core->bandMatrix.view(b, 0, m) = inf;
        core->solveBand(b);
        core->mutex.unlock();
        for (size_t i = 0; i < kept.size(); ++i)
            ASSERT_TRUE(sameBits(slice[i], kept[i])) << "element " << i;
        EXPECT_TRUE(sameBits(core->smoother.levels.view(b), keptLevel));
    }
}

TEST_F(QuorTest, TinyNoiseGivesHugeWeightsWithoutOverflow)
{
    const int bins = 60;
    auto normal = makeCore(2, 2, bins);
    auto tiny = makeCore(2, 2, bins);
    normal->setNoise(uniformNoise(9, bins, 1e-6f).view());
    // Summed powers near the bottom of the float range: weights around 1e20, whose squares
    // times the moments overflow.
    tiny->setNoise(uniformNoise(9, bins, 1e-20f).view());
    ASSERT_GT(tiny->noiseWeights.row(tiny->bandCount - 1)[0], 1e18f);

    const PlaneWaveFrame frame(*normal, bins, 4u);
    SplitBuffer<2> yNormal(bins, 9);
    SplitBuffer<2> yTiny(bins, 9);
    runFrame(*normal, frame.x.view, yNormal.view);
    runFrame(*tiny, frame.x.view, yTiny.view);
    for (size_t i = 0; i < yNormal.storage.size(); ++i)
    {
        ASSERT_TRUE(std::isfinite(yTiny.storage[i]));
        EXPECT_NEAR(yTiny.storage[i], yNormal.storage[i],
                    1e-4 * std::max(1.0f, std::abs(yNormal.storage[i])));
    }
}

// --- Capture ----------------------------------------------------------------------------------

TEST_F(QuorTest, CaptureHoldsTheWavesAndZeroesTheUnusedSlots)
{
    const int bins = 50;
    // Second order: its sector matrix is exact, so every wave of a single plane wave points at it.
    const auto core = makeCore(2, 2, bins);
    core->setNoise(quietNoise(9, bins, 12u).view());
    const PlaneWaveFrame frame(*core, bins, 6u);
    CaptureEntry capture(bins);
    std::fill(capture.amplitudes.storage.begin(), capture.amplitudes.storage.end(), 7.0f);
    std::fill(capture.directions.storage.begin(), capture.directions.storage.end(), 7.0f);
    std::fill(capture.counts.begin(), capture.counts.end(), 99);
    SplitBuffer<2> y(bins, 9);
    runFrame(*core, frame.x.view, y.view, &capture);

    for (int j = 0; j < bins; ++j)
    {
        const int count = capture.counts[j];
        ASSERT_GE(count, core->band[j] == 0 ? 0 : 1) << "bin " << j;
        ASSERT_LE(count, 8);
        const Direction& d = frame.direction[core->band[j]];
        for (int l = 0; l < 16; ++l)
        {
            const float a = capture.amplitudes.row(j)[l];
            const float* dir = &capture.directions.view(j, l, 0);
            if (l >= count)
            {
                EXPECT_EQ(a, 0.0f) << "bin " << j << " slot " << l;
                EXPECT_EQ(dir[0], 0.0f);
                EXPECT_EQ(dir[1], 0.0f);
                EXPECT_EQ(dir[2], 0.0f);
            }
            else if (a > 1e-3f * std::abs(frame.amplitude[j]))
            {
                EXPECT_NEAR(dir[0] * d.x + dir[1] * d.y + dir[2] * d.z, 1.0, 1e-3);
            }
        }
    }
}

// The moment matrix of a band sums (a y~)(a y)^T over every wave of every bin of the band,
// whatever the number of waves per bin: checked against the captured waves, summed in double.
TEST_F(QuorTest, MomentsSumEveryWaveOfEveryBinOfTheBand)
{
    for (int order : {1, 2, 3, 4, 5})
    {
        SCOPED_TRACE(order);
        const int bins = 120;
        const int n = channelsOf(order);
        const auto core = makeCore(order, order, bins);
        core->setNoise(quietNoise(n, bins, 4u).view());
        // Random spectra: several waves per bin, of different strengths.
        std::mt19937 rng(8);
        std::normal_distribution<float> gauss;
        SplitBuffer<2> x(bins, n);
        for (float& v : x.storage)
            v = gauss(rng);
        CaptureEntry capture(bins);
        int manyWaves = 0;
        for (int b = 0; b < core->bandCount; ++b)
        {
            core->analyseBand(x.view, b, &capture);
            const int m = core->bandChannels[b];
            std::vector<double> expected(size_t(n) * n, 0.0), magnitude(expected.size(), 0.0);
            std::vector<float> y(static_cast<size_t>(n));
            for (int j = core->bandStart[b]; j < core->bandStart[b + 1]; ++j)
            {
                manyWaves += capture.counts[j] > 1 ? 1 : 0;
                for (int l = 0; l < capture.counts[j]; ++l)
                {
                    const float* d = &capture.directions.view(j, l, 0);
                    core->shTable.lookup(Direction{d[0], d[1], d[2]}, ArrayView<1>{{n}, y.data()});
                    const double a2 =
                        double(capture.amplitudes.row(j)[l]) * capture.amplitudes.row(j)[l];
                    for (int r = 0; r < m; ++r)
                        for (int k = 0; k < n; ++k)
                        {
                            expected[size_t(r * n + k)] += a2 * y[r] * y[k];
                            magnitude[size_t(r * n + k)] += std::abs(a2 * y[r] * y[k]);
                        }
                }
            }
            for (int r = 0; r < n; ++r)
                for (int k = 0; k < n; ++k)
                    ASSERT_NEAR(core->bandMatrix.view(b, r, k), expected[size_t(r * n + k)],
                                1e-5 * magnitude[size_t(r * n + k)] + 1e-30)
                        << "band " << b << " row " << r << " column " << k;
        }
        EXPECT_GT(manyWaves, bins / 4) << "the input gives bins with several waves";
    }
}

// Every output channel above first order of every bin is the band's transposed matrix times the
// bin's whitened usable channels, formed by the engine's gemv, bit for bit.
TEST_F(QuorTest, SynthesisIsTheDecoderTimesTheWhitenedBinThroughGemv)
{
    for (int order : {1, 3, 5})
    {
        SCOPED_TRACE(order);
        const int bins = 120;
        const int n = channelsOf(order);
        const auto core = makeCore(order, order, bins);
        core->setNoise(quietNoise(n, bins, 4u).view());
        std::mt19937 rng(9);
        std::normal_distribution<float> gauss;
        SplitBuffer<2> x(bins, n);
        SplitBuffer<2> y(bins, n);
        for (float& v : x.storage)
            v = gauss(rng);
        for (int b = 0; b < core->bandCount; ++b)
        {
            core->analyseBand(x.view, b, nullptr);
            core->solveBand(b);
            core->synthesiseBand(x.view, y.view, b);
            const int m = core->bandChannels[b];
            const float* w = core->noiseWeights.row(b);
            // The decoder: the smoothed matrix's first m rows, transposed.
            std::vector<float> decoder(size_t(n) * m);
            for (int k = 0; k < n; ++k)
                for (int c = 0; c < m; ++c)
                    decoder[size_t(k * m + c)] = core->bandMatrix.view(b, c, k);
            for (int j = core->bandStart[b]; j < core->bandStart[b + 1]; ++j)
                for (const auto& [in, out] : {std::pair{x.view.re, y.view.re},
                                              std::pair{x.view.im, y.view.im}})
                {
                    std::vector<float> white(static_cast<size_t>(n));
                    std::vector<float> expected(static_cast<size_t>(n), 0.0f);
                    for (int c = 0; c < n; ++c)
                        white[size_t(c)] = w[c] * in[j * n + c];
                    if (m > 0)
                        gemv(ArrayView<2>{{n, m}, decoder.data()}, ArrayView<1>{{m}, white.data()},
                             ArrayView<1>{{n}, expected.data()}, false, 1.0f, 0.0f);
                    for (int k = 0; k < 4; ++k)
                        expected[size_t(k)] = in[j * n + k];
                    for (int k = 0; k < n; ++k)
                        ASSERT_TRUE(sameBits(out[j * n + k], expected[size_t(k)]))
                            << "band " << b << " bin " << j << " channel " << k;
                }
        }
    }
}

TEST_F(QuorTest, CaptureRingPublishesOneEntryPerFrame)
{
    CaptureRing<CaptureEntry> ring(3, CaptureEntry(10));
    EXPECT_EQ(ring.size, 3);
    EXPECT_EQ(ring.data, ring.storage.data());
    for (int frame = 0; frame < 7; ++frame)
    {
        CaptureEntry& entry = ring.current();
        EXPECT_EQ(&entry, &ring.data[frame % 3]);
        EXPECT_EQ(entry.counts.size(), 10u);
        ring.advance();
        EXPECT_EQ(ring.written.load(), frame + 1);
    }
}

// --- Linear algebra ---------------------------------------------------------------------------

class QuorCholesky : public QuorTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(QuorCholesky, FactorAndSolveAgainstDoubleReference)
{
    const int n = GetParam();
    const int k = 5;
    std::mt19937 rng(static_cast<unsigned>(n));
    std::normal_distribution<double> dist;
    std::vector<double> m(static_cast<size_t>(n * n));
    for (double& v : m)
        v = dist(rng);
    // A = M M^T + n I: symmetric positive definite.
    std::vector<double> a(static_cast<size_t>(n * n));
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
        {
            double sum = r == c ? n : 0.0;
            for (int t = 0; t < n; ++t)
                sum += m[r * n + t] * m[c * n + t];
            a[r * n + c] = sum;
        }
    std::vector<float> factor(a.begin(), a.end());
    // Mark the upper triangle: it must not be touched.
    for (int r = 0; r < n; ++r)
        for (int c = r + 1; c < n; ++c)
            factor[r * n + c] = -1234.0f;
    ASSERT_TRUE(choleskyFactor(ArrayView<2>{{n, n}, factor.data()}));
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
        {
            if (c > r)
            {
                EXPECT_EQ(factor[r * n + c], -1234.0f);
                continue;
            }
            double product = 0.0;
            for (int t = 0; t <= c; ++t)
                product += double(factor[r * n + t]) * factor[c * n + t];
            EXPECT_NEAR(product, a[r * n + c], 1e-5 * a[r * n + r]);
        }

    std::vector<double> b(static_cast<size_t>(n * k));
    for (double& v : b)
        v = dist(rng);
    std::vector<float> x(b.begin(), b.end());
    choleskySolve(ArrayView<2>{{n, n}, factor.data()}, ArrayView<2>{{n, k}, x.data()});
    // Residual A X - B in double.
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < k; ++c)
        {
            double sum = 0.0;
            for (int t = 0; t < n; ++t)
                sum += a[r * n + t] * x[t * k + c];
            EXPECT_NEAR(sum, b[r * k + c], 1e-4 * (1.0 + std::abs(b[r * k + c])) * n);
        }
}

INSTANTIATE_TEST_SUITE_P(Sizes, QuorCholesky, ::testing::Values(1, 2, 4, 9, 16, 25, 36),
                         [](const auto& info) { return test::caseName("n", info.param); });

TEST_F(QuorTest, CholeskyRefusesPivotsItCannotDivideBy)
{
    struct Case
    {
        int n;
        std::vector<float> a;
    };
    const Case cases[] = {
        {1, {0.0f}},
        {1, {-2.0f}},
        {2, {1.0f, 0.0f, 2.0f, 1.0f}}, // indefinite: second pivot 1 - 4 < 0
        {2, {4.0f, 0.0f, 2.0f, 1.0f}}, // singular: second pivot 0
        {2, {1.0f, 0.0f, nan, 1.0f}},
        {2, {inf, 0.0f, 1.0f, 1.0f}},
    };
    for (const Case& c : cases)
    {
        std::vector<float> a = c.a;
        EXPECT_FALSE(choleskyFactor(ArrayView<2>{{c.n, c.n}, a.data()}));
        for (int r = 0; r < c.n; ++r)
            for (int t = 0; t < r; ++t)
                EXPECT_FALSE(std::isinf(a[r * c.n + t])) << "no division by a bad pivot";
    }
    std::vector<float> tooLarge(static_cast<size_t>(65 * 65), 0.0f);
    for (int i = 0; i < 65; ++i)
        tooLarge[i * 65 + i] = 1.0f;
    EXPECT_FALSE(choleskyFactor(ArrayView<2>{{65, 65}, tooLarge.data()}));
}

// The factor and the solve written out element by element as their definitions read: row by
// row, each sum from t = 0 up with a product and a subtraction per term (the solve: a rounded
// product added per term, as OpenBLAS's saxpby does it with beta 1, then the reciprocal pivot).
bool referenceCholeskyFactor(std::vector<float>& a, int n)
{
    std::vector<float> inverse(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
    {
        for (int k = 0; k < i; ++k)
        {
            float sum = a[i * n + k];
            for (int t = 0; t < k; ++t)
            {
                const volatile float product = a[i * n + t] * a[k * n + t];
                sum -= product;
            }
            a[i * n + k] = sum * inverse[k];
        }
        float diagonal = a[i * n + i];
        for (int t = 0; t < i; ++t)
        {
            const volatile float product = a[i * n + t] * a[i * n + t];
            diagonal -= product;
        }
        if (!(diagonal > 0.0f) || !std::isfinite(diagonal))
            return false;
        a[i * n + i] = std::sqrt(diagonal);
        inverse[i] = 1.0f / a[i * n + i];
        if (!std::isfinite(inverse[i]))
            return false;
    }
    return true;
}

// With fused, each product and the sum it joins are rounded once, as a BLAS library whose
// saxpby fuses them computes the portable path's eliminations.
void referenceCholeskySolve(const std::vector<float>& l, int n, std::vector<float>& b, int k,
                            bool fused = false)
{
    const auto update = [fused](float weight, float value, float acc)
    {
        if (fused)
            return std::fma(-weight, value, acc);
        const volatile float product = -weight * value;
        return product + acc;
    };
    for (int j = 0; j < n; ++j)
        for (int c = 0; c < k; ++c)
        {
            float acc = b[j * k + c];
            for (int t = 0; t < j; ++t)
                acc = update(l[j * n + t], b[t * k + c], acc);
            b[j * k + c] = acc * (1.0f / l[j * n + j]);
        }
    for (int d = n - 1; d >= 0; --d)
        for (int c = 0; c < k; ++c)
        {
            float acc = b[d * k + c];
            for (int t = d + 1; t < n; ++t)
                acc = update(l[t * n + d], b[t * k + c], acc);
            b[d * k + c] = acc * (1.0f / l[d * n + d]);
        }
}

// A = M M^T + n I for a random M, rounded to floats, with an upper triangle that the factor must
// leave as it is; the pivot of row `fail` (unless -1) made negative.
std::vector<float> positiveDefinite(int n, int fail, std::mt19937& rng,
                                    std::normal_distribution<float>& dist)
{
    std::vector<float> m(static_cast<size_t>(n * n));
    for (float& v : m)
        v = dist(rng);
    std::vector<float> a(static_cast<size_t>(n * n));
    for (int r = 0; r < n; ++r)
        for (int t = 0; t < n; ++t)
        {
            double sum = r == t ? n : 0.0;
            for (int q = 0; q < n; ++q)
                sum += double(m[r * n + q]) * m[t * n + q];
            a[r * n + t] = t > r ? -1234.0f : static_cast<float>(sum);
        }
    if (fail >= 0)
        a[fail * n + fail] = -1e6f;
    return a;
}

// On every kernel path this process runs: the portable factor and solve are the definitions' own
// loops, the vector ones claim the same arithmetic in another order.
TEST_F(QuorTest, CholeskyFactorAndSolveEqualTheirElementwiseDefinitionsBitForBit)
{
    struct Case
    {
        int n;    // matrix order: below, at and across multiples of eight
        int k;    // right-hand columns: fewer than four, a vector tail, the four-vector blocks
        int fail; // row whose pivot is made negative, or -1
    };
    const Case cases[] = {{1, 3, -1},  {2, 36, -1}, {7, 5, -1},  {8, 8, -1},  {9, 36, -1},
                          {16, 12, -1}, {25, 36, -1}, {36, 36, -1}, {36, 45, -1}, {41, 64, -1},
                          {64, 36, -1}, {1, 1, 0},    {9, 4, 0},   {9, 4, 5},   {36, 36, 20},
                          {36, 36, 35}};
    for (const test::KernelPath path : test::kernelPaths())
    {
        SCOPED_TRACE(test::kernelPathName(path) + " kernels");
        const test::ScopedKernelPath kernels(path);
        std::mt19937 rng(21);
        std::normal_distribution<float> dist;
        for (const Case& c : cases)
        {
            const int n = c.n;
            const std::vector<float> a = positiveDefinite(n, c.fail, rng, dist);
            std::vector<float> expected = a;
            std::vector<float> got = a;
            const bool expectedOk = referenceCholeskyFactor(expected, n);
            ASSERT_EQ(choleskyFactor(ArrayView<2>{{n, n}, got.data()}), expectedOk) << "n " << n;
            ASSERT_EQ(expectedOk, c.fail < 0);
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_TRUE(sameBits(got[i], expected[i]))
                    << "n " << n << " element " << i << ": " << got[i] << " vs " << expected[i];
            if (!expectedOk)
                continue;

            std::vector<float> b(static_cast<size_t>(n * c.k));
            for (float& v : b)
                v = dist(rng);
            std::vector<float> x = b;
            // The portable path eliminates with the BLAS library's saxpby.
            referenceCholeskySolve(expected, n, b, c.k,
                                   path == test::KernelPath::portable && test::blasFusesSaxpby());
            choleskySolve(ArrayView<2>{{n, n}, got.data()}, ArrayView<2>{{n, c.k}, x.data()});
            for (size_t i = 0; i < x.size(); ++i)
                ASSERT_TRUE(sameBits(x[i], b[i])) << "n " << n << " k " << c.k << " element " << i;
        }
    }
}

// The two-system kernels give each system exactly what the one-system kernels give it (which
// the test above holds to the definitions), whatever the other system is: orders equal and
// unequal (either one the larger, across the 16-row blocks of the vector kernel), pivots failing
// in an even or an odd column of one system or of both, and orders beyond the pair kernel's rows.
TEST_F(QuorTest, CholeskyPairKernelsEqualTheOneSystemKernelsBitForBit)
{
    struct Case
    {
        const char* what;
        int n[2];
        int k;       // right-hand columns of both
        int fail[2]; // row whose pivot is made negative, or -1
    };
    const Case cases[] = {
        {"fifth order, both", {36, 36}, 36, {-1, -1}},
        {"fourth and fifth order", {25, 36}, 36, {-1, -1}},
        {"fifth and third order", {36, 16}, 36, {-1, -1}},
        {"first and second order", {4, 9}, 9, {-1, -1}},
        {"one row and 48", {1, 48}, 20, {-1, -1}},
        {"odd orders", {17, 33}, 45, {-1, -1}},
        {"first fails in an even column", {36, 36}, 36, {20, -1}},
        {"second fails in an odd column", {36, 25}, 36, {-1, 21}},
        {"the smaller fails first", {9, 36}, 16, {0, -1}},
        {"the larger fails last", {16, 36}, 36, {-1, 35}},
        {"both fail", {36, 36}, 36, {7, 30}},
        {"beyond the pair rows", {64, 36}, 36, {-1, -1}},
        {"beyond the pair rows, failing", {36, 49}, 12, {-1, 40}},
    };
    for (const test::KernelPath path : test::kernelPaths())
    {
        SCOPED_TRACE(test::kernelPathName(path) + " kernels");
        const test::ScopedKernelPath kernels(path);
        std::mt19937 rng(28);
        std::normal_distribution<float> dist;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            std::vector<float> expected[2], got[2], x[2], b[2];
            bool expectedOk[2];
            for (int s = 0; s < 2; ++s)
            {
                expected[s] = positiveDefinite(c.n[s], c.fail[s], rng, dist);
                got[s] = expected[s];
                expectedOk[s] = choleskyFactor(ArrayView<2>{{c.n[s], c.n[s]}, expected[s].data()});
                ASSERT_EQ(expectedOk[s], c.fail[s] < 0);
                b[s].resize(static_cast<size_t>(c.n[s] * c.k));
                for (float& v : b[s])
                    v = dist(rng);
                x[s] = b[s];
            }
            const ArrayView<2> factors[2] = {{{c.n[0], c.n[0]}, got[0].data()},
                                             {{c.n[1], c.n[1]}, got[1].data()}};
            const std::array<bool, 2> ok = choleskyFactorPair(factors[0], factors[1]);
            for (int s = 0; s < 2; ++s)
            {
                ASSERT_EQ(ok[static_cast<size_t>(s)], expectedOk[s]) << "system " << s;
                for (size_t i = 0; i < got[s].size(); ++i)
                    ASSERT_TRUE(sameBits(got[s][i], expected[s][i]))
                        << "system " << s << " factor element " << i << ": " << got[s][i]
                        << " vs " << expected[s][i];
            }
            if (!expectedOk[0] || !expectedOk[1])
                continue;
            for (int s = 0; s < 2; ++s)
                choleskySolve(ArrayView<2>{{c.n[s], c.n[s]}, expected[s].data()},
                              ArrayView<2>{{c.n[s], c.k}, b[s].data()});
            choleskySolvePair(factors[0], ArrayView<2>{{c.n[0], c.k}, x[0].data()}, factors[1],
                              ArrayView<2>{{c.n[1], c.k}, x[1].data()});
            for (int s = 0; s < 2; ++s)
                for (size_t i = 0; i < x[s].size(); ++i)
                    ASSERT_TRUE(sameBits(x[s][i], b[s][i]))
                        << "system " << s << " solution element " << i << ": " << x[s][i]
                        << " vs " << b[s][i];
        }
    }
}

struct GemvCase
{
    int rows;
    int cols;
    bool transposed;
    float alpha;
    float beta;
};

class QuorComplexGemv : public QuorTest, public ::testing::WithParamInterface<GemvCase>
{
};

TEST_P(QuorComplexGemv, MatchesComplexArithmeticInDouble)
{
    const auto [rows, cols, transposed, alpha, beta] = GetParam();
    const int xLength = transposed ? rows : cols;
    const int yLength = transposed ? cols : rows;
    std::mt19937 rng(static_cast<unsigned>(rows * 100 + cols));
    std::normal_distribution<float> dist;
    SplitBuffer<2> a(rows, cols);
    SplitBuffer<1> x(xLength);
    SplitBuffer<1> y(yLength);
    for (auto* storage : {&a.storage, &x.storage, &y.storage})
        for (float& v : *storage)
            v = dist(rng);
    std::vector<Complex> expected(static_cast<size_t>(yLength));
    for (int i = 0; i < yLength; ++i)
    {
        Complex sum = 0.0;
        for (int t = 0; t < xLength; ++t)
        {
            const int r = transposed ? t : i;
            const int c = transposed ? i : t;
            sum += Complex(a.view.re[r * cols + c], a.view.im[r * cols + c]) *
                   Complex(x.view.re[t], x.view.im[t]);
        }
        expected[i] = double(alpha) * sum + double(beta) * Complex(y.view.re[i], y.view.im[i]);
    }
    complexGemv(a.view, x.view, y.view, transposed, alpha, beta);
    for (int i = 0; i < yLength; ++i)
        EXPECT_NEAR(std::abs(Complex(y.view.re[i], y.view.im[i]) - expected[i]), 0.0,
                    1e-5 * (1.0 + std::abs(expected[i])) * xLength);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, QuorComplexGemv,
    ::testing::Values(GemvCase{5, 3, false, 1.0f, 0.0f}, GemvCase{36, 9, false, 0.5f, -2.0f},
                      GemvCase{4, 17, false, 1.0f, 1.0f}, GemvCase{3, 2, true, 1.0f, 0.0f},
                      GemvCase{16, 36, true, -1.5f, 0.25f}),
    [](const auto& info)
    {
        return test::caseName("rows", info.param.rows, "cols", info.param.cols,
                              info.param.transposed ? "transposed" : "plain", "alpha",
                              info.param.alpha, "beta", info.param.beta);
    });

TEST(SplitViewRows, RowsFromStartsAtTheGivenRowWithTheSameStride)
{
    SplitBuffer<2> spectrum(10, 6);
    for (size_t i = 0; i < spectrum.storage.size(); ++i)
        spectrum.storage[i] = static_cast<float>(i);
    // A view of the first four columns only, so the row stride exceeds the column count.
    const SplitView<2> narrow{spectrum.view.re, spectrum.view.im, {10, 4}, {6, 1}};
    for (const int64_t first : {0, 3, 9, 10})
    {
        const SplitView<2> upper = SplitView<2>::rowsFrom(narrow, first);
        EXPECT_EQ(upper.extents[0], 10 - first);
        EXPECT_EQ(upper.extents[1], 4);
        EXPECT_EQ(upper.strides[0], 6);
        EXPECT_EQ(upper.strides[1], 1);
        for (int64_t r = 0; r < upper.extents[0]; ++r)
            for (int64_t c = 0; c < 4; ++c)
            {
                EXPECT_EQ(upper.re[r * upper.strides[0] + c],
                          spectrum.view.re[(r + first) * 6 + c]);
                EXPECT_EQ(upper.im[r * upper.strides[0] + c],
                          spectrum.view.im[(r + first) * 6 + c]);
            }
    }
}

// --- Kernel paths -----------------------------------------------------------------------------

// The core's frames on the portable kernels against its frames on the vector kernels, for random
// spectra that give several waves per bin at every order pair. The paths differ only in rounding
// (fused and unfused sums in gemv, the arc tangent's last bits in the harmonic weights); the solve
// carries that into the matrices, scaled by the conditioning of each band's regularised Gram
// matrix, so the frames agree to a small multiple of float rounding of the output's size.
TEST_F(QuorTest, PortableKernelsGiveTheVectorKernelsFrames)
{
    if (!haveAvx2Fma())
        GTEST_SKIP() << "machine: no AVX2 and FMA for the vector kernels";
    const int bins = 160;
    for (const auto& [orderIn, orderOut] : {std::pair{1, 1}, {2, 3}, {3, 5}, {5, 5}})
    {
        SCOPED_TRACE(testing::Message() << "orders " << orderIn << " -> " << orderOut);
        const int nIn = channelsOf(orderIn);
        const int nOut = channelsOf(orderOut);
        Matrix noise = quietNoise(nIn, bins, 31u);
        for (int j = 0; j < bins; ++j)
            noise.row(nIn - 1)[j] = loud;
        auto vector = makeCore(orderIn, orderOut, bins);
        auto portable = makeCore(orderIn, orderOut, bins);
        vector->setNoise(noise.view());
        portable->setNoise(noise.view());
        std::mt19937 rng(32);
        std::normal_distribution<float> gauss;
        SplitBuffer<2> x(bins, nIn), yVector(bins, nOut), yPortable(bins, nOut);
        double worst = 0.0;
        for (int frame = 0; frame < 3; ++frame)
        {
            for (float& v : x.storage)
                v = gauss(rng);
            runFrame(*vector, x.view, yVector.view);
            {
                const PortableKernels forced;
                runFrame(*portable, x.view, yPortable.view);
            }
            double size = 0.0;
            for (const float v : yVector.storage)
                size = std::max(size, double(std::abs(v)));
            for (size_t i = 0; i < yVector.storage.size(); ++i)
            {
                ASSERT_TRUE(std::isfinite(yPortable.storage[i])) << "frame " << frame << " " << i;
                worst = std::max(
                    worst, std::abs(double(yPortable.storage[i]) - yVector.storage[i]) / size);
            }
        }
        // Measured: 0 at first order, below 1e-5 elsewhere.
        EXPECT_LT(worst, 1e-4);
    }
}

// Plane waves from directions on the harmonic table's grid put every wave's position within a
// hair of a grid row, where both paths take the library's arc tangent: then the harmonic rows, the
// moment sums, the factor and the solve claim equal bits on both paths, and so do the matrices.
TEST_F(QuorTest, PortableKernelsSolveTheVectorKernelsMatricesBitForBit)
{
    if (!haveAvx2Fma())
        GTEST_SKIP() << "machine: no AVX2 and FMA for the vector kernels";
    // Then the portable solve rounds apart from the vector kernels (its closeness to them is
    // checked above, its bits against its definition by the Cholesky test).
    if (test::blasFusesSaxpby())
        GTEST_SKIP() << "machine: the BLAS library's saxpby fuses each product with its sum";
    const int bins = 160;
    for (const auto& [orderIn, orderOut] : {std::pair{1, 1}, {2, 3}, {3, 5}, {5, 5}})
    {
        SCOPED_TRACE(testing::Message() << "orders " << orderIn << " -> " << orderOut);
        const Matrix noise = quietNoise(channelsOf(orderIn), bins, 33u);
        auto vector = makeCore(orderIn, orderOut, bins);
        auto portable = makeCore(orderIn, orderOut, bins);
        vector->setNoise(noise.view());
        portable->setNoise(noise.view());
        SplitBuffer<2> y(bins, channelsOf(orderOut));
        for (unsigned frame = 0; frame < 3; ++frame)
        {
            const PlaneWaveFrame input(*vector, bins, frame + 2);
            runFrame(*vector, input.x.view, y.view);
            {
                const PortableKernels forced;
                runFrame(*portable, input.x.view, y.view);
            }
            for (size_t i = 0; i < vector->bandMatrix.storage.size(); ++i)
                ASSERT_TRUE(
                    sameBits(portable->bandMatrix.storage[i], vector->bandMatrix.storage[i]))
                    << "frame " << frame << " element " << i << ": "
                    << portable->bandMatrix.storage[i] << " vs " << vector->bandMatrix.storage[i];
        }
    }
}

// --- Threads ----------------------------------------------------------------------------------

using BandTask = test::CoreBandTask;

// --- Readers ----------------------------------------------------------------------------------

TEST_F(QuorTest, ReadersCopyTheMatricesWholeIntoStorageTheyKeep)
{
    const int bins = 120;
    const auto core = makeCore(3, 3, bins);
    core->setNoise(quietNoise(16, bins, 4).view());
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (float& v : core->bandMatrix.storage)
        v = value(rng);

    QuorMatrices copy;
    core->copyMatrices(copy);
    EXPECT_EQ(copy.bandMatrix.view.extents, core->bandMatrix.view.extents);
    EXPECT_EQ(copy.bandMatrix.storage, core->bandMatrix.storage);
    EXPECT_EQ(copy.noiseWeights.rows, core->bandCount);
    EXPECT_EQ(copy.noiseWeights.cols, 16);
    EXPECT_EQ(copy.noiseWeights.storage, core->noiseWeights.storage);
    EXPECT_EQ(copy.bandOrder, core->bandOrder);
    // A second copy reuses the storage: nothing is allocated while the lock is held, nor at all.
    const float* storage = copy.bandMatrix.view.data;
    const float* weights = copy.noiseWeights.data;
    core->bandMatrix.view(2, 1, 3) = 42.0f;
    core->copyMatrices(copy);
    EXPECT_EQ(copy.bandMatrix.view.data, storage);
    EXPECT_EQ(copy.noiseWeights.data, weights);
    EXPECT_EQ(copy.bandMatrix.view(2, 1, 3), 42.0f);

    // One band, row i scaled by the band's weight of input channel i; bands out of range clamp.
    Matrix band;
    for (const int b : {0, 5, core->bandCount - 1, core->bandCount + 3, -2})
    {
        const int clamped = std::clamp(b, 0, core->bandCount - 1);
        core->copyWeightedBand(b, band);
        ASSERT_EQ(band.rows, 16);
        ASSERT_EQ(band.cols, 16);
        for (int i = 0; i < 16; ++i)
            for (int j = 0; j < 16; ++j)
                EXPECT_EQ(band.row(i)[j],
                          core->bandMatrix.view(clamped, i, j) * core->noiseWeights.row(clamped)[i])
                    << b << ": " << i << ", " << j;
    }
}

// Frames run on one thread while another copies: the copies wait for whole frames, and under
// ThreadSanitizer nothing races.
TEST_F(QuorTest, CopiesWhileFramesRun)
{
    const int bins = 60;
    const auto core = makeCore(2, 2, bins);
    core->setNoise(quietNoise(9, bins, 3).view());
    const PlaneWaveFrame frame(*core, bins, 8);
    SplitBuffer<2> y(bins, 9);
    std::atomic<bool> done{false};
    std::thread reader(
        [&]
        {
            QuorMatrices copy;
            Matrix band;
            for (int i = 0; !done; ++i)
            {
                core->copyMatrices(copy);
                core->copyWeightedBand(i % core->bandCount, band);
                for (float v : copy.bandMatrix.storage)
                    ASSERT_TRUE(std::isfinite(v));
            }
        });
    for (int i = 0; i < 200; ++i)
    {
        runFrame(*core, frame.x.view, y.view);
        if (i % 50 == 0)
            core->setNoise(quietNoise(9, bins, unsigned(i)).view());
    }
    done = true;
    reader.join();
}

// Two bands solved together (solveBands, processBands) give what solving them one by one gives,
// bit for bit, on every kernel path: bands of equal and of unequal orders side by side, and pairs
// where one band's factor fails (a moment that is not a number in its Gram block) or where one
// band is not factored at all (its level is not finite) while the other goes on.
TEST_F(QuorTest, BandPairsGiveTheResultsOfSingleBandsBitForBit)
{
    enum class Spoil
    {
        none,
        gram,
        level
    };
    struct Case
    {
        const char* what;
        Spoil spoil;
        bool first; // the spoilt band is the pair's first (higher) band, else its second
    };
    const Case cases[] = {{"plain", Spoil::none, true},
                          {"first factor fails", Spoil::gram, true},
                          {"second factor fails", Spoil::gram, false},
                          {"first not factored", Spoil::level, true},
                          {"second not factored", Spoil::level, false}};
    const int bins = 120;
    for (const test::KernelPath path : test::kernelPaths())
    {
        SCOPED_TRACE(test::kernelPathName(path) + " kernels");
        const test::ScopedKernelPath kernels(path);
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            auto paired = makeCore(5, 5, bins);
            auto single = makeCore(5, 5, bins);
            // Orders 5, 2 and 3 from band to band, so that neighbours differ.
            Matrix noise = quietNoise(36, bins, 28u);
            for (int j = 0; j < bins; ++j)
            {
                const int b = paired->band[static_cast<size_t>(j)];
                if (b % 3 != 0)
                    noise.row(b % 3 == 1 ? 9 : 16)[j] = loud;
            }
            paired->setNoise(noise.view());
            single->setNoise(noise.view());
            int unequal = 0;
            for (int item = 0; item < paired->bandItems(); ++item)
            {
                const Quor::BandItem bands = paired->bandItem(item);
                unequal += bands.second >= 0 &&
                           paired->bandChannels[static_cast<size_t>(bands.first)] !=
                               paired->bandChannels[static_cast<size_t>(bands.second)];
            }
            ASSERT_GT(unequal, 3);

            SplitBuffer<2> yPaired(bins, 36), ySingle(bins, 36);
            for (unsigned frame = 0; frame < 2; ++frame)
            {
                const PlaneWaveFrame input(*single, bins, frame + 5);
                const SplitView<2>& x = input.x.view;
                paired->beginBlock();
                single->beginBlock();
                for (int item = 0; item < paired->bandItems(); ++item)
                {
                    const Quor::BandItem bands = paired->bandItem(item);
                    // The first frame through processBands as the filters run it; the spoilt
                    // band of a pair is spoilt in both cores between analysis and solve.
                    if (frame == 0 || c.spoil == Spoil::none)
                        paired->processBands(x, yPaired.view, bands, nullptr);
                    const int spoilt = c.first ? bands.first : bands.second;
                    for (const int b : {bands.first, bands.second})
                    {
                        if (b < 0)
                            continue;
                        if (frame > 0 && c.spoil != Spoil::none)
                            paired->analyseBand(x, b, nullptr);
                        single->analyseBand(x, b, nullptr);
                        if (frame == 0 || b != spoilt ||
                            paired->bandChannels[static_cast<size_t>(b)] == 0)
                            continue;
                        for (Quor* core : {paired.get(), single.get()})
                            if (c.spoil == Spoil::gram)
                                core->bandMatrix.view(b, 1, 1) = nan;
                            else if (c.spoil == Spoil::level)
                                core->bandLevel[static_cast<size_t>(b)] = inf;
                    }
                    if (frame > 0 && c.spoil != Spoil::none)
                    {
                        paired->solveBands(bands.first, bands.second);
                        paired->synthesiseBand(x, yPaired.view, bands.first);
                        if (bands.second >= 0)
                            paired->synthesiseBand(x, yPaired.view, bands.second);
                    }
                    for (const int b : {bands.first, bands.second})
                        if (b >= 0)
                        {
                            single->solveBand(b);
                            single->synthesiseBand(x, ySingle.view, b);
                        }
                }
                paired->mutex.unlock();
                single->mutex.unlock();
                const std::pair<const std::vector<float>&, const std::vector<float>&> compared[] =
                    {{paired->bandMatrix.storage, single->bandMatrix.storage},
                     {paired->smoother.state.storage, single->smoother.state.storage},
                     {paired->smoother.levels.storage, single->smoother.levels.storage},
                     {yPaired.storage, ySingle.storage}};
                for (const auto& [got, expected] : compared)
                {
                    ASSERT_EQ(got.size(), expected.size());
                    for (size_t i = 0; i < got.size(); ++i)
                        ASSERT_TRUE(sameBits(got[i], expected[i]))
                            << "frame " << frame << " element " << i << ": " << got[i] << " vs "
                            << expected[i];
                }
            }
        }
    }
}

TEST_F(QuorTest, BandsOnThePoolGiveTheSameFramesAsOneThread)
{
    const int bins = 200;
    ParPool pool(4, 0);
    Matrix noise = quietNoise(36, bins, 21u);
    for (int j = 0; j < bins; ++j)
        noise.row(9)[j] = loud;
    auto pooled = makeCore(5, 5, bins, &pool);
    auto single = makeCore(5, 5, bins);
    pooled->setNoise(noise.view());
    single->setNoise(noise.view());

    // A reader on another thread takes the core's mutex while frames run.
    std::atomic<bool> done{false};
    std::thread reader(
        [&]
        {
            while (!done.load())
            {
                std::lock_guard<std::mutex> lock(pooled->mutex);
                volatile float sink =
                    pooled->bandMatrix.storage[0] + pooled->noiseWeights.storage[0];
                (void)sink;
            }
        });

    SplitBuffer<2> yPooled(bins, 36);
    SplitBuffer<2> ySingle(bins, 36);
    for (unsigned frame = 0; frame < 4; ++frame)
    {
        const PlaneWaveFrame input(*single, bins, frame + 1);
        pooled->beginBlock();
        BandTask task(*pooled, input.x.view, yPooled.view);
        pool.run(task);
        pooled->mutex.unlock();
        runFrame(*single, input.x.view, ySingle.view);
        EXPECT_EQ(yPooled.storage, ySingle.storage) << "frame " << frame;
        if (frame == 1)
        {
            // A new noise model between frames, from another thread.
            std::thread setter([&] { pooled->setNoise(noise.view()); });
            setter.join();
        }
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(pooled->bandMatrix.storage, single->bandMatrix.storage);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
