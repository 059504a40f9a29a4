// The simulated array's capsule signals: a seamless loop of the array model's plane wave plus
// the two stationary tones, on a 24-bit converter's grid.
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/Graph.h"
#include "engine/graph/StreamLimits.h"
#include "engine/metadata/MetadataExtract.h"
#include "engine/metadata/StepEstimator.h"
#include "engine/model/ArrayModel.h"
#include "engine/model/SimulatedArraySignal.h"
#include "engine/model/VelkaronArray.h"
#include "support/CaseName.h"
#include "support/engine/DeadlockWatchdog.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

constexpr double lsb = 1.0 / 8388608.0;

struct QuantiseCase
{
    double x;
    double expected;
};

void PrintTo(const QuantiseCase& c, std::ostream* out)
{
    *out << c.x;
}

class QuantiseTo24Bit : public ::testing::TestWithParam<QuantiseCase> {};

TEST_P(QuantiseTo24Bit, GivesTheNearestConverterValue)
{
    EXPECT_EQ(quantiseTo24Bit(GetParam().x), static_cast<float>(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuantiseTo24Bit,
    ::testing::Values(QuantiseCase{0.0, 0.0}, QuantiseCase{0.25, 0.25},
                      QuantiseCase{0.4 * lsb, 0.0}, QuantiseCase{0.6 * lsb, lsb},
                      QuantiseCase{0.5 * lsb, lsb}, QuantiseCase{-0.5 * lsb, -lsb},
                      QuantiseCase{3.2 * lsb, 3.0 * lsb}, QuantiseCase{-3.7 * lsb, -4.0 * lsb},
                      QuantiseCase{1.0, 1.0 - lsb}, QuantiseCase{7.0, 1.0 - lsb},
                      QuantiseCase{-1.0, -1.0}, QuantiseCase{-7.0, -1.0},
                      QuantiseCase{std::nan(""), 0.0}),
    [](const auto& info) { return test::caseName(info.index, "x", info.param.x); });

// Amplitude of the sinusoid at hz in x[0 ... count - 1], by a single-bin DFT (count spans whole
// periods).
double amplitudeAt(const SimulatedArraySignal& signal, int channel, double hz, double rate)
{
    std::complex<double> sum = 0.0;
    const int64_t count = signal.loopFrames();
    for (int64_t i = 0; i < count; ++i)
        sum += static_cast<double>(signal.sample(i, channel)) *
               std::polar(1.0, -2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate);
    return 2.0 * std::abs(sum) / static_cast<double>(count);
}

TEST(SimulatedArraySignal, IsALoopOfATenthOfASecondOnTheConvertersGrid)
{
    const SimulatedArraySignal signal(SimulatedArrayScene{}, 44100.0, 84);
    ASSERT_EQ(signal.loopFrames(), 4410);
    for (int c = 0; c < 84; c += 7)
        for (int64_t i = 0; i < 4410; i += 13)
        {
            const float x = signal.sample(i, c);
            ASSERT_EQ(x, signal.sample(i + 4410, c));
            ASSERT_EQ(x, signal.sample(i + 3 * 4410, c));
            ASSERT_EQ(std::round(x / lsb), x / lsb);
            ASSERT_LE(std::abs(x), 1.0f);
        }
}

TEST(SimulatedArraySignal, MovesTheWaveToAWholeNumberOfPeriodsOfTheLoop)
{
    SimulatedArrayScene scene;
    scene.frequencyHz = 1234.0;
    EXPECT_EQ(SimulatedArraySignal(scene, 48000.0, 84).waveFrequency(), 1230.0);
    scene.frequencyHz = 1000.0;
    EXPECT_EQ(SimulatedArraySignal(scene, 48000.0, 84).waveFrequency(), 1000.0);
}

struct WaveCase
{
    const char* name;
    double hz;
    double rendered;
};

void PrintTo(const WaveCase& c, std::ostream* out)
{
    *out << c.name;
}

class SimulatedWaveFrequency : public ::testing::TestWithParam<WaveCase> {};

// At 48 kHz the loop's fundamental is 10 Hz: a wave at or beyond Nyquist, however far beyond,
// plays at the highest multiple below it; a value that is no frequency plays no wave. The signal
// is made in the time any other takes, whatever the value.
TEST_P(SimulatedWaveFrequency, StaysBelowNyquist)
{
    const test::DeadlockWatchdog watchdog(std::string("a simulated wave of ") + GetParam().name);
    SimulatedArrayScene scene;
    scene.frequencyHz = GetParam().hz;
    EXPECT_EQ(SimulatedArraySignal(scene, 48000.0, 84).waveFrequency(), GetParam().rendered);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimulatedWaveFrequency,
    ::testing::Values(WaveCase{"23994 Hz", 23994.0, 23990.0},
                      WaveCase{"23996 Hz", 23996.0, 23990.0}, WaveCase{"Nyquist", 24000.0, 23990.0},
                      WaveCase{"1 MHz", 1e6, 23990.0}, WaveCase{"9e16 Hz", 9e16, 23990.0},
                      WaveCase{"1e308 Hz", 1e308, 23990.0},
                      WaveCase{"infinity", std::numeric_limits<double>::infinity(), 23990.0},
                      WaveCase{"NaN", std::numeric_limits<double>::quiet_NaN(), 0.0},
                      WaveCase{"-440 Hz", -440.0, 0.0}),
    [](const auto& info) { return test::caseName(info.param.name); });

// A rate beyond the highest any chain runs at makes no loop: the signal is silent.
TEST(SimulatedArraySignal, IsSilentAboveTheHighestRate)
{
    for (const double rate : {maxSampleRate + 1.0, 1e308, std::numeric_limits<double>::infinity()})
    {
        SimulatedArraySignal signal(SimulatedArrayScene{}, rate, 84);
        EXPECT_EQ(signal.loopFrames(), 0) << rate;
        std::vector<float> channel(16, 1.0f);
        float* out[] = {channel.data()};
        signal.render(out, 1, 16);
        EXPECT_EQ(channel, std::vector<float>(16, 0.0f)) << rate;
    }
}

// The loop is what the array model records from an endless wave: compared with a long
// synthesis, across the point where the loop joins.
TEST(SimulatedArraySignal, JoinsWithoutASeam)
{
    SimulatedArrayScene scene;
    scene.azimuthDegrees = -60.0;
    scene.elevationDegrees = 25.0;
    scene.frequencyHz = 2500.0;
    scene.level = 0.3;
    scene.toneLevel = 0.002;
    scene.noiseLevel = 0.0;
    const double rate = 48000.0;
    const SimulatedArraySignal signal(scene, rate, 84);
    const int64_t loop = signal.loopFrames();

    std::vector<float> source(static_cast<size_t>(6 * loop));
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<float>(
            scene.level * std::sin(2.0 * std::numbers::pi * 2500.0 * static_cast<double>(i) / rate));
    const double degrees = std::numbers::pi / 180.0;
    const UnitVector from = fromAzimuthElevation(scene.azimuthDegrees * degrees,
                                                 scene.elevationDegrees * degrees);
    const PlaneWaveSource wave{
        Direction{static_cast<float>(from.x), static_cast<float>(from.y), static_cast<float>(from.z)},
        source};
    const std::vector<float> recording =
        synthesiseCapsuleSignals(velkaronArray(), {&wave, 1}, rate, scene.celsius);

    double worst = 0.0;
    for (int64_t i = loop - 300; i < loop + 300; ++i)
    {
        double tones = 0.0;
        for (const double hz : {8000.0, 16000.0})
            tones += scene.toneLevel *
                     std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate);
        for (int c = 0; c < 84; ++c)
        {
            const double expected = recording[static_cast<size_t>((3 * loop + i) * 84 + c)] + tones;
            worst = std::max(worst, std::abs(signal.sample(i, c) - expected));
        }
    }
    EXPECT_LT(worst, 1e-5);
}

TEST(SimulatedArraySignal, CarriesBothTonesOnEveryCapsule)
{
    SimulatedArrayScene scene;
    scene.level = 0.0;
    scene.toneLevel = 0.01;
    scene.noiseLevel = 0.0;
    const SimulatedArraySignal signal(scene, 48000.0, 84);
    for (int c = 0; c < 84; c += 11)
    {
        EXPECT_NEAR(amplitudeAt(signal, c, 8000.0, 48000.0), 0.01, 1e-6);
        EXPECT_NEAR(amplitudeAt(signal, c, 16000.0, 48000.0), 0.01, 1e-6);
        EXPECT_NEAR(amplitudeAt(signal, c, 1000.0, 48000.0), 0.0, 1e-6);
    }
}

struct StatusCase
{
    float celsius;
    uint16_t temperatureWord;
};

void PrintTo(const StatusCase& c, std::ostream* out)
{
    *out << c.celsius << " degrees";
}

class SimulatedArrayStatus : public ::testing::TestWithParam<StatusCase> {};

// Blocks of any length, cut anywhere, end with a frame that carries the model id and the
// temperature in degrees Celsius times 256 (signed).
TEST_P(SimulatedArrayStatus, RidesInTheLastFrameOfAnyBlock)
{
    SimulatedArrayScene scene;
    scene.celsius = GetParam().celsius;
    scene.level = 0.5;
    const SimulatedArraySignal signal(scene, 48000.0, 84);

    AudioSource source;
    MetadataExtract extract(2, 8388608.0f, false);
    connect(&source, &extract);
    source.setNch(84, nullptr);
    source.setN(256, nullptr);
    source.setFs(48000.0, nullptr);
    source.start(nullptr);
    std::vector<float> block;
    int64_t frame = 0;
    for (const int frames : {1, 192, 256, 77})
    {
        block.resize(static_cast<size_t>(frames) * 84);
        for (int j = 0; j < frames; ++j)
            for (int c = 0; c < 84; ++c)
                block[static_cast<size_t>(j * 84 + c)] = signal.sample(frame + j, c);
        frame += frames;
        source.process(Block{frames, 84, block.data()}, nullptr);
        EXPECT_EQ(extract.decodeWord(0), 2);
        EXPECT_EQ(extract.decodeWord(1), GetParam().temperatureWord);
        for (int k = 2; k < 5; ++k)
            EXPECT_EQ(extract.decodeWord(k), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SimulatedArrayStatus,
                         ::testing::Values(StatusCase{25.0f, 6400}, StatusCase{31.5f, 8064},
                                           StatusCase{0.0f, 0},
                                           StatusCase{-10.25f, static_cast<uint16_t>(-2624)}),
                         [](const auto& info)
                         { return test::caseName("celsius", info.param.celsius); });

// The scale at which the metadata thread reads the status words: measured from 2048 samples of
// channel 0 (whose carrier bit is always 0, a grid of 2^-22), or the 24-bit default when the
// measurement finds no clear grid.
double decodeScale(const SimulatedArraySignal& signal)
{
    std::vector<float> channel0(2048);
    for (int64_t i = 0; i < 2048; ++i)
        channel0[static_cast<size_t>(i)] = signal.sample(1000 + i, 0);
    StepEstimator estimator(1024);
    const double step = estimateQuantisationStep(estimator, channel0);
    return step == 0.0 || std::isnan(step) ? 8388608.0 : 2.0 / step;
}

// A sine that fits the 0.1 s loop takes only a few dozen values per capsule, on which the step
// measurement finds a wrong grid; the capsules' own noise fills the grid, as on the array, so that
// the words are read at the converter's scale, whether the wave is loud or quiet.
TEST(SimulatedArraySignal, CapsuleNoiseLetsTheStatusWordsBeReadAtTheConvertersScale)
{
    for (const double level : {0.5, 0.01, 0.0})
    {
        SimulatedArrayScene scene;
        scene.level = level;
        const SimulatedArraySignal signal(scene, 48000.0, 84);
        EXPECT_NEAR(decodeScale(signal) / 8388608.0, 1.0, 1e-3) << "wave at " << level;

        // The noise: the signal less the same scene without it, about noiseLevel on every capsule.
        SimulatedArrayScene quiet = scene;
        quiet.noiseLevel = 0.0;
        const SimulatedArraySignal clean(quiet, 48000.0, 84);
        for (int c = 0; c < 84; c += 9)
        {
            double sum = 0.0;
            for (int64_t i = 0; i < signal.loopFrames(); ++i)
            {
                const double d = double(signal.sample(i, c)) - clean.sample(i, c);
                sum += d * d;
            }
            EXPECT_NEAR(std::sqrt(sum / double(signal.loopFrames())), scene.noiseLevel,
                        0.05 * scene.noiseLevel)
                << "capsule " << c;
        }
    }
}

TEST(SimulatedArraySignal, RendersChunksThatContinueOneAnotherAndSilencesExtraChannels)
{
    const SimulatedArraySignal reference(SimulatedArrayScene{}, 48000.0, 86);
    SimulatedArraySignal signal(SimulatedArrayScene{}, 48000.0, 86);
    const int outChannels = 88;
    std::vector<std::vector<float>> storage(outChannels, std::vector<float>(5000, 123.0f));
    std::vector<float*> out;
    for (auto& channel : storage)
        out.push_back(channel.data());

    int64_t frame = 0;
    for (const int count : {1, 7, 4799, 5000, 17, 3000})
    {
        signal.render(out.data(), outChannels, count);
        for (int c = 0; c < outChannels; ++c)
            for (int j = 0; j < count; ++j)
            {
                const float expected = c < 84 ? reference.sample(frame + j, c) : 0.0f;
                ASSERT_EQ(storage[static_cast<size_t>(c)][static_cast<size_t>(j)], expected)
                    << "channel " << c << " frame " << frame + j;
            }
        frame += count;
        EXPECT_EQ(signal.position(), frame);
    }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
