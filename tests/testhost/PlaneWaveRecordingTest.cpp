#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/model/VelkaronArray.h"
#include "tools/testhost/IntensityDirection.h"
#include "tools/testhost/PlaneWaveRecording.h"

using namespace korvat;

namespace KORVAT_TEST_UNIT
{
namespace
{

constexpr int capsules = 84;

double channelPower(const std::vector<float>& recording, int capsule, size_t from)
{
    const size_t frames = recording.size() / capsules;
    double sum = 0.0;
    for (size_t f = from; f < frames; ++f)
    {
        const double v = recording[f * capsules + capsule];
        sum += v * v;
    }
    return sum / static_cast<double>(frames - from);
}

} // namespace

TEST(PlaneWaveRecordingTest, LengthFollowsSecondsAndRate)
{
    struct Case
    {
        double seconds, rate;
        int64_t frames;
    };
    const Case cases[] = {{0.5, 48000, 24000}, {0.01, 44100, 441}, {0.1, 96000, 9600}};
    for (const Case& c : cases)
    {
        PlaneWaveRecording wave;
        wave.seconds = c.seconds;
        wave.sampleRate = c.rate;
        EXPECT_EQ(wave.frames(), c.frames);
        EXPECT_EQ(wave.synthesise().size(), static_cast<size_t>(c.frames) * capsules);
    }
}

TEST(PlaneWaveRecordingTest, LowSineReachesEveryCapsuleAtTheSourceLevel)
{
    // Far below the sphere's first resonance the capsules all see the free-field pressure:
    // a sine of peak `level`, power level^2 / 2.
    PlaneWaveRecording wave;
    wave.frequency = 100.0;
    wave.level = 0.2;
    wave.seconds = 0.5;
    const std::vector<float> recording = wave.synthesise();
    const double expected = wave.level * wave.level / 2.0;
    for (int q = 0; q < capsules; ++q)
        EXPECT_NEAR(channelPower(recording, q, 4800), expected, 0.01 * expected) << q;
}

TEST(PlaneWaveRecordingTest, CapsulesFacingTheWaveHearItLoudest)
{
    // A rigid sphere shadows high frequencies: the power-weighted mean of the capsule directions
    // leans towards the wave. The angles go in as degrees, azimuth from +x towards +y.
    struct Case
    {
        double azimuth, elevation;
    };
    const Case cases[] = {{0, 0}, {90, 0}, {-120, 30}, {45, -60}, {200, 10}};
    const auto& layout = velkaronArray().capsules();
    for (const Case& c : cases)
    {
        PlaneWaveRecording wave;
        wave.azimuthDegrees = c.azimuth;
        wave.elevationDegrees = c.elevation;
        wave.frequency = 8000.0;
        wave.seconds = 0.1;
        const std::vector<float> recording = wave.synthesise();
        UnitVector lean;
        for (int q = 0; q < capsules; ++q)
        {
            const double power = channelPower(recording, q, 960);
            lean.x += power * layout[q].x;
            lean.y += power * layout[q].y;
            lean.z += power * layout[q].z;
        }
        const double length = std::sqrt(dot(lean, lean));
        lean = {lean.x / length, lean.y / length, lean.z / length};
        const UnitVector truth = fromAzimuthElevation(c.azimuth * std::numbers::pi / 180.0,
                                                      c.elevation * std::numbers::pi / 180.0);
        EXPECT_LT(angleBetweenDegrees(lean, truth), 15.0) << c.azimuth << ", " << c.elevation;
    }
}

TEST(PlaneWaveRecordingTest, NoiseHasTheRequestedLevelAndFollowsItsSeed)
{
    PlaneWaveRecording wave;
    wave.level = 0.05;
    wave.seconds = 0.5;
    const std::vector<float> first = wave.synthesise();
    EXPECT_EQ(first, wave.synthesise());
    wave.seed = 2;
    EXPECT_NE(first, wave.synthesise());

    // The capsules' mean power over the sphere is the free field's up to the rigid sphere's
    // gain at high frequencies, which white noise includes: within a factor 2.
    double mean = 0.0;
    for (int q = 0; q < capsules; ++q)
        mean += channelPower(first, q, 2400) / capsules;
    EXPECT_GT(mean, 0.5 * 0.05 * 0.05);
    EXPECT_LT(mean, 2.0 * 0.05 * 0.05);
}

TEST(PlaneWaveRecordingTest, StatusWordsRideInTheLastFrameOfEveryBlock)
{
    // Bit b of word w is the least significant bit, at 24-bit scale, of channel 16 w + b.
    auto word = [](const std::vector<float>& recording, size_t frame, int w)
    {
        int value = 0;
        for (int b = 0; b < 16; ++b)
        {
            const double scaled = recording[frame * capsules + 16 * w + b] * 8388608.0;
            value |= (static_cast<int64_t>(std::floor(scaled + 0.5)) & 1) << b;
        }
        return value;
    };
    struct Case
    {
        int block;
        float celsius;
    };
    const Case cases[] = {{480, 25.0f}, {64, -3.5f}, {1000, 31.25f}};
    for (const Case& c : cases)
    {
        PlaneWaveRecording wave;
        wave.seconds = 0.1;
        wave.celsius = c.celsius;
        wave.statusBlockFrames = c.block;
        const std::vector<float> recording = wave.synthesise();
        const size_t frames = recording.size() / capsules;
        for (size_t end = c.block; end <= frames; end += c.block)
        {
            EXPECT_EQ(word(recording, end - 1, 0), 2) << end;
            EXPECT_EQ(static_cast<int16_t>(word(recording, end - 1, 1)),
                      static_cast<int16_t>(std::lround(c.celsius * 256.0f)))
                << end;
        }
    }
}

TEST(PlaneWaveRecordingTest, FurtherWavesAddSignalsOfTheirOwn)
{
    // Noise: the recording of two waves is the sum of the two single-wave recordings, the second
    // with noise of its own seed.
    PlaneWaveRecording both;
    both.seconds = 0.1;
    both.moreWaves = {{-110.0, -35.0}};
    PlaneWaveRecording first = both;
    first.moreWaves.clear();
    PlaneWaveRecording second = first;
    second.azimuthDegrees = -110.0;
    second.elevationDegrees = -35.0;
    second.seed = both.seed + 2;
    const std::vector<float> sum = both.synthesise();
    const std::vector<float> a = first.synthesise(), b = second.synthesise();
    ASSERT_EQ(sum.size(), a.size());
    double difference = 0.0, power = 0.0;
    for (size_t i = 0; i < sum.size(); ++i)
    {
        difference = std::max(difference, std::abs(double(sum[i]) - a[i] - b[i]));
        power += double(b[i]) * b[i];
    }
    EXPECT_LT(difference, 1e-6);
    EXPECT_GT(power / static_cast<double>(sum.size()), 0.25 * both.level * both.level);

    const std::vector<Direction> directions = both.directions();
    ASSERT_EQ(directions.size(), 2u);
    const UnitVector d{directions[1].x, directions[1].y, directions[1].z};
    EXPECT_NEAR(azimuthDegrees(d), -110.0, 1e-4);
    EXPECT_NEAR(elevationDegrees(d), -35.0, 1e-4);
}
} // namespace KORVAT_TEST_UNIT
