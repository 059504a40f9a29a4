#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <iterator>
#include <memory>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/Blas.h"
#include "engine/dsp/Fft.h"
#include "engine/dsp/IirDesign.h"
#include "engine/encoder/CalibrationData.h"
#include "engine/encoder/RawQuorFilter.h"
#include "engine/encoder/ShTable.h"
#include "engine/encoder/Wavenumbers.h"
#include "engine/filters/DeemphasisFilter.h"
#include "engine/filters/FFTNotchFilter.h"
#include "engine/filters/OverlapAddInHann.h"
#include "engine/filters/OverlapAddOutTukey.h"
#include "engine/graph/Graph.h"
#include "engine/model/VelkaronArray.h"
#include "engine/parallel/ParPool.h"
#include "engine/platform/OpenBlasLibrary.h"
#include "support/BuildKind.h"
#include "support/CaseName.h"
#include "support/engine/CapturingSink.h"
#include "support/engine/PlaneWaveEncoding.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using Complex = std::complex<double>;
constexpr double pi = std::numbers::pi;

class RawQuorFilterTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(openBlas().isLoaded()) << "OpenBLAS is needed for the encoder";
        openblas_set_num_threads(1);
    }
};

// source (84 capsule spectra) -> encoder -> sink.
struct EncoderChain
{
    EncoderChain(int order, double fs, int fftSize, ParPool* pool = nullptr,
                 float maxFrequency = 20000.0f)
        : encoder(order, 2, maxFrequency, 0.05f, 0.1f, 1000.0f, pool, nullptr)
    {
        source.fs = fs;
        source.n = fftSize / 4;
        source.nch = 84;
        source.fftSize = fftSize;
        connectChain({&source, &encoder, &sink});
        source.start(nullptr);
    }

    int bins() const { return source.fftSize / 2 + 1; }

    // Random capsule spectra into the source's buffer, sent with the given advance.
    void push(unsigned advance, unsigned seed)
    {
        std::mt19937 rng(seed);
        std::normal_distribution<float> gauss;
        for (float& v : source.buffer)
            v = gauss(rng);
        source.emitFrame(advance);
    }

    Complex in(int capsule, int bin) const
    {
        const size_t plane = static_cast<size_t>(84 * bins());
        const size_t at = static_cast<size_t>(capsule * bins() + bin);
        return {source.buffer[at], source.buffer[plane + at]};
    }

    Complex out(int channel, int bin) const
    {
        const Frame& f = sink.lastFrame;
        const int64_t at = channel * f.channelStride + bin * f.binStride;
        return {f.re[at], f.im[at]};
    }

    // The encoder's row of channel c at bin j applied to the input, in double.
    Complex encoded(int channel, int bin) const
    {
        const SplitView<3>& e = encoder.encoder.view;
        const int64_t row = (int64_t{bin} * e.extents[1] + channel) * e.extents[2];
        Complex sum = 0.0;
        for (int q = 0; q < 84; ++q)
            sum += Complex(e.re[row + q], e.im[row + q]) * in(q, bin);
        return sum;
    }

    AudioSource source;
    RawQuorFilter encoder;
    AudioSink sink;
};

struct RangeCase
{
    double fs;
    int fftSize;
    float maxFrequency;
    int coreBins;
};

TEST_F(RawQuorFilterTest, CoreRangeFromTheMaximumFrequency)
{
    const RangeCase cases[] = {{48000.0, 1024, 20000.0f, 426},
                               {44100.0, 512, 20000.0f, 232},
                               {48000.0, 1024, 24000.0f, 512},
                               {48000.0, 1024, 30000.0f, 513},
                               {96000.0, 2048, 20000.0f, 426}};
    for (const RangeCase& c : cases)
    {
        EncoderChain chain(3, c.fs, c.fftSize, nullptr, c.maxFrequency);
        EXPECT_EQ(chain.encoder.coreBins(), c.coreBins) << c.fs << " Hz, " << c.fftSize;
        ASSERT_TRUE(chain.encoder.core);
        EXPECT_EQ(chain.encoder.core->bandStart.back(), c.coreBins);
        EXPECT_EQ(chain.encoder.in.nch, 84);
        EXPECT_EQ(chain.encoder.out.nch, 16);
    }
    EncoderChain chain(3, 48000.0, 1024);
    EXPECT_EQ(chain.encoder.core->bandCount, 41);
}

// The chain's first-order de-emphasis term, in closed form: H(z) = g (z - a) / (z - 1) with
// a = e^{-2 pi 1000 / fs} and g = 2 / (1 + a), so that |H(-1)| = 1.
Complex deemphasisTerm(Complex z, double fs)
{
    const double a = std::exp(-2.0 * pi * 1000.0 / fs);
    return 2.0 / (1.0 + a) * (z - a) / (z - 1.0);
}

// The corrected calibration table in double: row g (1 ... 96) divided by the de-emphasis term
// at the row's frequency on the table's own rate, and faded by 3 dB per dB of encoding error
// above -4 dB.
Complex correctedTable(int g, int c, int q)
{
    const double tableRate = 346.129 * 2.0 * 97.0 * 3.66721 / (2.0 * pi);
    const Complex z = std::polar(1.0, pi * g / 97.0);
    const double db = dbTable(g, c);
    const double fade = db > -4.0 ? std::pow(10.0, -0.6 - 0.15 * db) : 1.0;
    const std::complex<float> raw = encoderTable(g, c, q);
    return Complex(raw.real(), raw.imag()) / deemphasisTerm(z, tableRate) * fade;
}

// Four-point Lagrange interpolation of the corrected table at a fractional row position.
Complex tableAt(double position, int c, int q)
{
    const int g = static_cast<int>(std::floor(position));
    const double t = position - g;
    const double w[4] = {-t * (t - 1.0) * (t - 2.0) / 6.0, (t + 1.0) * (t - 1.0) * (t - 2.0) / 2.0,
                         -(t + 1.0) * t * (t - 2.0) / 2.0, (t + 1.0) * t * (t - 1.0) / 6.0};
    Complex sum = 0.0;
    for (int k = 0; k < 4; ++k)
        sum += w[k] * correctedTable(g - 1 + k, c, q);
    return sum;
}

struct TemperatureCase
{
    double fs;
    int fftSize;
    double celsius;
};

// Every bin's encoder is the corrected table read at the bin's wavenumber for the current
// temperature (compared where four table rows surround the position), and bin 0 holds the
// table's row 0 rule: no omni, the real part of row 1 elsewhere.
TEST_F(RawQuorFilterTest, EncoderIsTheCorrectedTableAtEachBinsWavenumber)
{
    const TemperatureCase cases[] = {
        {48000.0, 1024, 25.0}, {48000.0, 1024, -10.0}, {44100.0, 512, 40.0}};
    const int order = 2;
    const int n = 9;
    for (const TemperatureCase& tc : cases)
    {
        EncoderChain chain(order, tc.fs, tc.fftSize);
        if (tc.celsius != 25.0)
            chain.encoder.setTemperature(tc.celsius);
        const double dk =
            2.0 * pi * tc.fs / (331.3 * std::sqrt(1.0 + tc.celsius / 273.15) * tc.fftSize);
        EXPECT_NEAR(chain.encoder.wavenumberStep(), dk, 1e-5 * dk);
        const SplitView<3>& e = chain.encoder.encoder.view;
        ASSERT_EQ(e.extents[0], chain.bins());
        ASSERT_EQ(e.extents[1], n);
        for (int j = 1; j < chain.bins(); j += 3)
        {
            const double position = j * dk / 3.66721;
            if (position < 1.0 || position > 94.0)
                continue;
            double error = 0.0;
            double norm = 0.0;
            for (int c = 0; c < n; ++c)
                for (int q = 0; q < 84; ++q)
                {
                    const int64_t at = (int64_t{j} * n + c) * 84 + q;
                    const Complex expected = tableAt(position, c, q);
                    error += std::norm(Complex(e.re[at], e.im[at]) - expected);
                    norm += std::norm(expected);
                }
            // Below row 10 the table changes fast from row to row (the de-emphasis correction
            // and the fading of the high orders), and the two interpolations part more.
            EXPECT_LT(std::sqrt(error / norm), position < 10.0 ? 6e-2 : 5e-3)
                << tc.fs << " Hz at " << tc.celsius << " degrees, bin " << j;
        }

        for (int c = 0; c < n; ++c)
            for (int q = 0; q < 84; ++q)
            {
                const int64_t at = int64_t{c} * 84 + q;
                EXPECT_NEAR(e.im[at], 0.0f, 1e-6f);
                if (c == 0)
                    EXPECT_NEAR(e.re[at], 0.0f, 1e-6f);
                else
                    EXPECT_NEAR(e.re[at], correctedTable(1, c, q).real(),
                                2e-3 * (1.0 + std::abs(correctedTable(1, c, q))));
            }
    }
}

// A temperature whose speed of sound is not a number leaves the encoder as it was.
TEST_F(RawQuorFilterTest, UnusableTemperaturesAreIgnored)
{
    EncoderChain chain(1, 48000.0, 1024);
    const std::vector<float> before = chain.encoder.encoder.storage;
    chain.encoder.setTemperature(std::nan(""));
    chain.encoder.setTemperature(-300.0);
    EXPECT_EQ(chain.encoder.encoder.storage, before);
    chain.encoder.setTemperature(30.0);
    EXPECT_NE(chain.encoder.encoder.storage, before);
}

// The metadata thread reports the temperature every period: an unchanged one keeps the encoder,
// a changed one is sampled into the buffer the encoder before it used (nothing allocated), and a
// restart samples 25 degrees afresh, as the first start did.
TEST_F(RawQuorFilterTest, TemperatureReportsReuseTheEncodersBuffers)
{
    EncoderChain chain(2, 48000.0, 1024);
    const std::vector<float> at25 = chain.encoder.encoder.storage;
    const float* first = chain.encoder.encoder.view.re;
    chain.encoder.setTemperature(25.0);
    EXPECT_EQ(chain.encoder.encoder.view.re, first);

    chain.encoder.setTemperature(30.0);
    const float* second = chain.encoder.encoder.view.re;
    EXPECT_NE(second, first);
    const std::vector<float> at30 = chain.encoder.encoder.storage;
    chain.encoder.setTemperature(30.0);
    EXPECT_EQ(chain.encoder.encoder.view.re, second);

    chain.encoder.setTemperature(25.0);
    EXPECT_EQ(chain.encoder.encoder.view.re, first);
    EXPECT_EQ(chain.encoder.encoder.storage, at25);
    chain.encoder.setTemperature(30.0);
    EXPECT_EQ(chain.encoder.encoder.view.re, second);
    EXPECT_EQ(chain.encoder.encoder.storage, at30);

    chain.source.stop(nullptr);
    chain.source.start(nullptr);
    EXPECT_EQ(chain.encoder.encoder.storage, at25);
    EXPECT_DOUBLE_EQ(chain.encoder.wavenumberStep(),
                     2.0 * pi * 48000.0 / (speedOfSound(25.0f) * 1024.0));
}

// Above the core's range the output is the plain encoding of all channels; below it channels
// 0 ... 3 are the plain encoding of the band's usable channels (only the omni in band 0, whose
// other channels are 0). A frame with advance 0 goes on untouched, with advance 0.
TEST_F(RawQuorFilterTest, OutputIsThePlainEncodingWhereTheCoreDoesNotReach)
{
    for (bool withPool : {false, true})
    {
        ParPool pool(4, 0);
        EncoderChain chain(3, 48000.0, 1024, withPool ? &pool : nullptr);
        chain.push(0, 1);
        EXPECT_EQ(chain.sink.lastAdvance, 0u);
        for (int f = 0; f < 3; ++f)
        {
            chain.push(256, 10 + f);
            ASSERT_EQ(chain.sink.lastAdvance, 256u);
            const int coreBins = chain.encoder.coreBins();
            for (int j = 0; j < chain.bins(); ++j)
            {
                const bool inCore = j < coreBins;
                const int usable =
                    inCore ? (chain.encoder.core->bandOrder[static_cast<size_t>(
                                  chain.encoder.core->band[static_cast<size_t>(j)])] +
                              1) *
                                 (chain.encoder.core->bandOrder[static_cast<size_t>(
                                      chain.encoder.core->band[static_cast<size_t>(j)])] +
                                  1)
                           : 16;
                const int checked = inCore ? 4 : 16;
                for (int c = 0; c < checked; ++c)
                {
                    const Complex expected = c < usable ? chain.encoded(c, j) : Complex(0.0);
                    ASSERT_NEAR(std::abs(chain.out(c, j) - expected), 0.0,
                                1e-4 * (1.0 + std::abs(expected)))
                        << "bin " << j << " channel " << c;
                }
            }
            EXPECT_EQ(chain.encoder.core->bandOrder[0], 0);
        }
    }
}

// A temperature change exchanges the encoder before it returns: the very next frame is encoded
// with the new one.
TEST_F(RawQuorFilterTest, TemperatureTakesEffectOnTheNextFrame)
{
    // The core stops at 5 kHz, so the plain encoding shows in the bins above.
    EncoderChain chain(2, 48000.0, 1024, nullptr, 5000.0f);
    chain.push(256, 1);
    const std::vector<float> old = chain.encoder.encoder.storage;
    chain.encoder.setTemperature(0.0);
    ASSERT_NE(chain.encoder.encoder.storage, old);
    chain.push(256, 1);
    for (int bin : {150, 300})
        for (int c = 0; c < 9; ++c)
        {
            const Complex expected = chain.encoded(c, bin);
            EXPECT_NEAR(std::abs(chain.out(c, bin) - expected), 0.0,
                        1e-4 * (1.0 + std::abs(expected)));
        }
}

// |H(i 2 pi f)| relative to 1000 Hz, from the product form with the corner frequencies.
double weightingDb(double f)
{
    const double corners[4] = {20.6, 107.7, 737.9, 12194.0};
    auto magnitude = [&](double hz)
    {
        const Complex s(0.0, 2.0 * pi * hz);
        const double w4 = 2.0 * pi * corners[3];
        Complex h = s * s + w4 * w4;
        for (double corner : corners)
            h /= s + 2.0 * pi * corner;
        return std::abs(h);
    };
    return 20.0 * std::log10(magnitude(f) / magnitude(1000.0));
}

// Readers on other threads reach the core through a reference that follows every start's new
// core and holds nothing once the filter is gone.
TEST_F(RawQuorFilterTest, CoreReferenceFollowsEveryStart)
{
    std::shared_ptr<LiveReference<Quor>> reference;
    {
        RawQuorFilter idle(3, 2, 20000.0f, 0.05f, 0.1f, 1000.0f, nullptr, nullptr);
        EXPECT_FALSE(idle.coreReference()->hold());
    }
    {
        EncoderChain chain(3, 48000.0, 1024);
        reference = chain.encoder.coreReference();
        const Quor* first = reference->hold().get();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first, chain.encoder.core.get());
        EXPECT_EQ(first->band.size(), 426u);

        chain.source.stop(nullptr);
        chain.source.setFs(44100.0, nullptr);
        chain.source.start(nullptr);
        const Quor* second = reference->hold().get();
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second, chain.encoder.core.get());
        EXPECT_EQ(second->band.size(), 464u); // 20000 / 44100 * 1024 bins
    }
    EXPECT_FALSE(reference->hold());
}

TEST(NoiseWeighting, MatchesItsClosedForm)
{
    struct Case
    {
        double hz;
        double db;
    };
    const Case cases[] = {{100.0, 41.1}, {500.0, 14.8}, {2000.0, -17.0}, {10000.0, -69.9}};
    for (const Case& c : cases)
    {
        const double db = 20.0 * std::log10(noiseWeighting(c.hz) / noiseWeighting(1000.0));
        EXPECT_NEAR(db, c.db, 0.05) << c.hz << " Hz";
        EXPECT_NEAR(db, weightingDb(c.hz), 1e-6) << c.hz << " Hz";
    }
    for (double hz : {3.0, 50.0, 1234.5, 15000.0, 30000.0})
        EXPECT_NEAR(20.0 * std::log10(noiseWeighting(hz) / noiseWeighting(1000.0)), weightingDb(hz),
                    1e-6)
            << hz << " Hz";
    EXPECT_EQ(noiseWeighting(0.0), 0.0);
    EXPECT_EQ(noiseWeighting(-5.0), 0.0);
    EXPECT_LT(noiseWeighting(12194.0), 1e-15);
}

// The metadata thread changes the temperature while frames are encoded on the pool and while
// the chain is restarted with other formats: every frame sees one whole encoder, and after the
// last restart the encoder fits its format. The changing thread makes one change for every
// restart and every frame of the driving thread, as that step begins: changing in a tight loop it
// would take the setup lock again the moment it let it go, and a restart waiting for that lock (a
// mutex is not fair) could starve for minutes on a loaded machine.
TEST_F(RawQuorFilterTest, TemperatureChangesDuringFramesAndRestarts)
{
    ParPool pool(3, 0);
    EncoderChain chain(2, 48000.0, 512, &pool);
    // Steps begun by the driving thread; -1 ends the changing thread.
    std::atomic<int> steps{0};
    std::thread metadata(
        [&]
        {
            double celsius = 0.0;
            int seen = 0;
            for (;;)
            {
                steps.wait(seen);
                seen = steps.load();
                if (seen < 0)
                    return;
                chain.encoder.setTemperature(celsius);
                celsius = celsius > 40.0 ? 0.0 : celsius + 7.0;
            }
        });
    auto beginStep = [&]
    {
        steps.fetch_add(1);
        steps.notify_one();
    };
    const int sizes[] = {512, 1024, 512};
    for (int size : sizes)
    {
        beginStep();
        chain.source.stop(nullptr);
        chain.source.setFftSize(size, size / 4, nullptr);
        chain.source.start(nullptr);
        for (int f = 0; f < 4; ++f)
        {
            beginStep();
            chain.push(static_cast<unsigned>(size / 4), static_cast<unsigned>(f));
        }
    }
    steps.store(-1);
    steps.notify_one();
    metadata.join();
    EXPECT_EQ(chain.encoder.encoder.view.extents[0], 257);
    chain.push(128, 99);
    for (int c = 0; c < 9; ++c)
    {
        const Complex expected = chain.encoded(c, 240);
        EXPECT_NEAR(std::abs(chain.out(c, 240) - expected), 0.0, 1e-4 * (1.0 + std::abs(expected)));
    }
}

// ---------------------------------------------------------------------------------------------
// The whole encoding chain on signals of the array model: transform in, the two tone notches,
// the encoder, transform out and de-emphasis, as the input chains build it.

struct EncodingChain
{
    EncodingChain(double fs, int blockLength, int order, ParPool* pool)
        : transformIn(0.003f, pool), notch8k(8000.0, 0.1f, 4), notch16k(16000.0, 0.1f, 4),
          encoder(order, 2, 20000.0f, 0.05f, 0.1f, 1000.0f, pool, &deemphasis), transformOut(pool),
          deemphasis(5.0f, 1000.0f)
    {
        source.fs = fs;
        source.n = blockLength;
        source.nch = 84;
        connectChain({&source, &transformIn, &notch8k, &notch16k, &encoder, &transformOut,
                      &deemphasis, &sink});
        source.start(nullptr);
    }

    // The delay the chain reports, in samples.
    int latencySamples()
    {
        const Latency latency = pathLatency(&source, &sink);
        EXPECT_TRUE(latency.valid);
        return static_cast<int>(std::lround(latency.seconds * source.fs));
    }

    // Pushes capsule signals (frames x 84) block by block; before block `switchBlock` the
    // temperature is set to `switchCelsius`.
    void run(std::vector<float>& capsuleSignals, int64_t switchBlock = -1,
             double switchCelsius = 25.0)
    {
        const int64_t frames = static_cast<int64_t>(capsuleSignals.size()) / 84;
        for (int64_t first = 0, block = 0; first + source.n <= frames; first += source.n, ++block)
        {
            if (block == switchBlock)
                encoder.setTemperature(switchCelsius);
            source.process(Block{source.n, 84, capsuleSignals.data() + first * 84}, nullptr);
        }
    }

    AudioSource source;
    OverlapAddInHann transformIn;
    FFTNotchFilter notch8k;
    FFTNotchFilter notch16k;
    RawQuorFilter encoder;
    OverlapAddOutTukey transformOut;
    DeemphasisFilter deemphasis;
    test::CapturingSink sink;
};

struct ChainCase
{
    double fs;
    int blockLength;
    float celsius;
    bool sines;
    std::array<Direction, 3> directions;
};

class EncodingChainTest : public RawQuorFilterTest, public testing::WithParamInterface<ChainCase>
{
};

// Plane waves from several directions through the whole chain, with the array model's capsule
// signals at the same temperature that the encoder is given: every channel follows the harmonics
// of the wave's direction (see expectHarmonicsOfPlaneWave for the bounds).
TEST_P(EncodingChainTest, OutputIsTheHarmonicsOfEachPlaneWave)
{
    const ChainCase cc = GetParam();
    const int order = 5;
    const int channels = 36;
    const int analysisLength = 4096;
    // The notches learn for 0.1 s and the core smooths over 0.05 s. The signal starts abruptly,
    // so the core's first frame holds the onset under half a window, a poor estimate in the
    // lowest bands of the higher orders that takes a few more time constants to fade (as after
    // any onset that follows silence).
    const int64_t settle = static_cast<int64_t>(0.25 * cc.fs);
    const int64_t total = settle + analysisLength + 2 * cc.blockLength;
    // Each direction runs the same code: the sanitizers check the first one.
    const size_t directionCount = test::sanitizedBuild ? 1 : cc.directions.size();
    const std::vector<Direction> directions(cc.directions.begin(),
                                            cc.directions.begin() + directionCount);
    ParPool pool(2, 0);

    std::mt19937 rng(static_cast<unsigned>(cc.fs) + static_cast<unsigned>(cc.celsius));
    std::normal_distribution<float> gauss(0.0f, 0.1f);
    const double toneHz[] = {211.0, 613.0, 1409.0, 3203.0, 5711.0, 9403.0, 13007.0};
    for (const Direction& d : directions)
    {
        std::vector<float> signal(static_cast<size_t>(total));
        for (int64_t t = 0; t < total; ++t)
        {
            double v = 0.0;
            if (cc.sines)
                for (size_t i = 0; i < std::size(toneHz); ++i)
                    v += 0.03 * std::sin(2.0 * pi * toneHz[i] * t / cc.fs + 0.7 * i);
            else
                v = gauss(rng);
            signal[static_cast<size_t>(t)] = static_cast<float>(v);
        }
        const PlaneWaveSource wave{d, signal};
        std::vector<float> capsules =
            synthesiseCapsuleSignals(velkaronArray(), {&wave, 1}, cc.fs, cc.celsius);

        EncodingChain chain(cc.fs, cc.blockLength, order, &pool);
        chain.encoder.setTemperature(cc.celsius);
        chain.run(capsules);
        const int latency = chain.latencySamples();
        ASSERT_GE(static_cast<int64_t>(chain.sink.samples.size()),
                  (settle + analysisLength) * channels);

        // Every input block gives an output block from the first one on, so the captured output
        // is the host's time line.
        test::EncodedPlaneWave encoded;
        encoded.from = d;
        encoded.fs = cc.fs;
        encoded.source = signal.data();
        encoded.sourceFirst = settle - latency;
        encoded.output = chain.sink.samples.data();
        encoded.order = order;
        encoded.outputFirst = settle;
        encoded.length = analysisLength;
        if (cc.sines)
            encoded.toneHz = toneHz;
        test::expectHarmonicsOfPlaneWave(encoded);
    }
}

INSTANTIATE_TEST_SUITE_P(
    RatesAndTemperatures, EncodingChainTest,
    testing::Values(ChainCase{48000.0,
                              192,
                              25.0f,
                              false,
                              {test::directionOf(0, 0), test::directionOf(200, 35),
                               test::directionOf(33, 88)}},
                    ChainCase{44100.0,
                              176,
                              0.0f,
                              false,
                              {test::directionOf(90, 0), test::directionOf(-60, -50),
                               test::directionOf(145, -12)}},
                    ChainCase{48000.0,
                              192,
                              35.0f,
                              true,
                              {test::directionOf(270, 10), test::directionOf(10, -80),
                               test::directionOf(120, 45)}}),
    [](const auto& info)
    {
        return test::caseName("fs", info.param.fs, "block", info.param.blockLength, "celsius",
                              info.param.celsius, info.param.sines ? "sines" : "noise");
    });

// Directions spread evenly over the sphere (a Fibonacci lattice).
std::vector<Direction> evenDirections(int count)
{
    std::vector<Direction> directions;
    const double golden = pi * (3.0 - std::sqrt(5.0));
    for (int i = 0; i < count; ++i)
    {
        const double z = 1.0 - (2.0 * i + 1.0) / count;
        const double r = std::sqrt(1.0 - z * z);
        directions.push_back({static_cast<float>(r * std::cos(golden * i)),
                              static_cast<float>(r * std::sin(golden * i)), static_cast<float>(z)});
    }
    return directions;
}

// The omni's path is linear (the core passes channels 0 ... 3 through): for a plane wave from d
// at bin j it is the encoder's omni row applied to the array model's capsule pressures, times
// the de-emphasis filter's response. Over 80 directions the omni follows the source within
// 1 dB up to 4 kHz, and its direction-averaged (diffuse-field) level stays within 1.5 dB from
// 100 Hz to 16 kHz, at both rates and several temperatures.
TEST_F(RawQuorFilterTest, OmniFollowsEveryDirectionAndTheDiffuseField)
{
    struct Case
    {
        double fs;
        int fftSize;
        float celsius;
    };
    const Case cases[] = {{48000.0, 1024, 25.0f}, {44100.0, 512, 0.0f}, {48000.0, 1024, 35.0f}};
    const std::vector<Direction> directions = evenDirections(80);
    const ArrayModel& array = velkaronArray();
    std::vector<std::complex<double>> pressure(84);
    for (const Case& c : cases)
    {
        EncoderChain chain(1, c.fs, c.fftSize);
        chain.encoder.setTemperature(c.celsius);
        const ZeroPoleGain deemphasis =
            designRationalFilter(5.0f, 0.0f, 0, false, 1000.0f, static_cast<float>(c.fs));
        const SplitView<3>& e = chain.encoder.encoder.view;
        const double binHz = c.fs / c.fftSize;
        for (double centre : test::thirdOctaveCentres(16000.0))
        {
            double diffuse = 0.0;
            int count = 0;
            for (int j = 1; j < chain.bins(); ++j)
            {
                const double f = j * binHz;
                if (f < centre * std::pow(2.0, -1.0 / 6.0) ||
                    f >= centre * std::pow(2.0, 1.0 / 6.0))
                    continue;
                const double k = 2.0 * pi * f / speedOfSound(c.celsius);
                const Complex filter =
                    deemphasis.evaluate(std::polar(1.0, 2.0 * pi * j / c.fftSize));
                for (const Direction& d : directions)
                {
                    array.planeWaveResponse(k, toUnitVector(d), pressure);
                    Complex omni = 0.0;
                    const int64_t row = int64_t{j} * e.extents[1] * 84;
                    for (int q = 0; q < 84; ++q)
                        omni += Complex(e.re[row + q], e.im[row + q]) *
                                pressure[static_cast<size_t>(q)];
                    omni *= filter;
                    diffuse += std::norm(omni);
                    ++count;
                    if (f <= 4000.0)
                    {
                        ASSERT_NEAR(20.0 * std::log10(std::abs(omni)), 0.0, 1.0)
                            << f << " Hz from (" << d.x << ", " << d.y << ", " << d.z << ") at "
                            << c.fs << " Hz, " << c.celsius << " degrees";
                    }
                }
            }
            if (count > 0)
            {
                EXPECT_NEAR(10.0 * std::log10(diffuse / count), 0.0, 1.5)
                    << "diffuse field at " << centre << " Hz, " << c.fs << " Hz, " << c.celsius
                    << " degrees";
            }
        }
    }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
