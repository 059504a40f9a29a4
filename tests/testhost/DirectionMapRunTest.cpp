#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <vector>

#include "analysis/DirectionMap.h"
#include "engine/dsp/Blas.h"
#include "engine/encoder/PlaneWaves.h"
#include "engine/platform/OpenBlasLibrary.h"
#include "tools/testhost/DirectionMapPicture.h"
#include "tools/testhost/DirectionMapRun.h"
#include "tools/testhost/OutputFile.h"
#include "tools/testhost/PlaneWaveRecording.h"

using namespace korvat;

namespace KORVAT_TEST_UNIT
{
namespace
{

constexpr int capsules = 84;

juce::AudioBuffer<float> capsuleBuffer(const PlaneWaveRecording& wave)
{
    const std::vector<float> interleaved = wave.synthesise();
    const int frames = static_cast<int>(interleaved.size() / capsules);
    juce::AudioBuffer<float> buffer(capsules, frames);
    for (int c = 0; c < capsules; ++c)
        for (int f = 0; f < frames; ++f)
            buffer.setSample(c, f, interleaved[static_cast<size_t>(f) * capsules + c]);
    return buffer;
}

// Saves a picture under the test's working directory (the build tree), in map-snapshots/, for
// people to look at.
void saveSnapshot(const juce::Image& image, const juce::String& name)
{
    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile("map-snapshots");
    ASSERT_TRUE(folder.createDirectory());
    writePng(image, folder.getChildFile(name + ".png"));
}

Direction direction(double azimuthDegrees, double elevationDegrees)
{
    const double a = azimuthDegrees * std::numbers::pi / 180.0;
    const double e = elevationDegrees * std::numbers::pi / 180.0;
    return {static_cast<float>(std::cos(e) * std::cos(a)),
            static_cast<float>(std::cos(e) * std::sin(a)), static_cast<float>(std::sin(e))};
}

using Ring = DirectionMap::Ring;

// A ring of one entry holding the given waves (one per bin), and a flat map that has read it.
std::unique_ptr<DirectionMap> mapOf(const std::vector<std::pair<Direction, float>>& waves,
                                    int s = 64)
{
    const int bins = static_cast<int>(waves.size());
    const auto ring = std::make_shared<Ring>(4, CaptureEntry(bins));
    auto map = std::make_unique<DirectionMap>(ring, 0.01f, 1e-30f, 0.0f, 1.0f, 1.0f, s, 1);
    for (int j = 0; j < bins; ++j)
    {
        float amplitudes[maxPlaneWaves] = {waves[size_t(j)].second};
        Direction directions[maxPlaneWaves] = {waves[size_t(j)].first};
        ring->current().store(j, amplitudes, directions, 1);
    }
    ring->advance();
    map->update();
    return map;
}

class DirectionMapRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(openBlas().isLoaded()) << "OpenBLAS is needed here";
        openblas_set_num_threads(1);
    }
};

// Two plane waves of independent noise from known directions, one in each hemisphere, through
// the plug-in's order-5 chain: the map's two brightest spots lie within one pixel of them.
TEST_F(DirectionMapRunTest, TwoSimulatedWavesAreTheBrightestSpots)
{
    PlaneWaveRecording scene;
    scene.azimuthDegrees = 30.0;
    scene.elevationDegrees = 20.0;
    scene.moreWaves.push_back({-110.0, -35.0});
    scene.seconds = 1.5;
    scene.statusBlockFrames = 512;
    const std::vector<Direction> truth = scene.directions();

    MapRunSettings settings;
    const MapRun run = runWithDirectionMap(capsuleBuffer(scene), scene.sampleRate, settings);
    // The core's range ends at 20 kHz; every frame of the 1.5 s reached the ring (the last ones
    // of the last block may wait for the next).
    EXPECT_NEAR(run.format.bins * run.format.binHz, 20000.0, run.format.binHz);
    EXPECT_GE(run.entries, std::lround(1.5 / run.format.entrySeconds) - 8);
    const DirectionMap& map = *run.map;
    const std::vector<MapSpot> spots = brightestSpots(map, 2, 20.0);
    ASSERT_EQ(spots.size(), 2u);
    for (const Direction& d : truth)
    {
        const MapPixel expected = map.directionPixel(d.x, d.y, d.z);
        bool found = false;
        for (const MapSpot& spot : spots)
            found = found || (spot.pixel.hemisphere == expected.hemisphere &&
                              std::abs(spot.pixel.row - expected.row) <= 1 &&
                              std::abs(spot.pixel.column - expected.column) <= 1);
        EXPECT_TRUE(found) << "no spot within a pixel of (" << expected.hemisphere << ", "
                           << expected.row << ", " << expected.column << "); spots at ("
                           << spots[0].pixel.hemisphere << ", " << spots[0].pixel.row << ", "
                           << spots[0].pixel.column << ") and (" << spots[1].pixel.hemisphere
                           << ", " << spots[1].pixel.row << ", " << spots[1].pixel.column << ")";
    }
    EXPECT_FLOAT_EQ(spots[0].decibels, 0.0f); // the level is the peak: no decay, instant attack

    MapPicture picture;
    picture.caption.add("Simulated: 2 plane waves of white noise, 1.5 s at 48000 Hz");
    picture.marks = {{truth[0], "1"}, {truth[1], "2"}};
    picture.spots = spots;
    saveSnapshot(drawDirectionMap(map, picture), "two-waves-order-5");
}

// The picture puts a wave's energy where it marks the wave: front up, left to the left, the
// upper hemisphere on the left.
TEST_F(DirectionMapRunTest, PictureShowsEnergyWhereItMarksTheDirection)
{
    const Direction upper = direction(30.0, 20.0), lower = direction(-110.0, -35.0);
    const auto map = mapOf({{upper, 1.0f}, {lower, 1.0f}});
    MapPicture picture;
    picture.marks = {{upper, "1"}, {lower, "2"}};
    const juce::Image image = drawDirectionMap(*map, picture);
    saveSnapshot(image, "marks-and-energy");

    EXPECT_LT(picturePoint(upper).x, picturePoint(lower).x);
    // Front is up and left is left: azimuth 0 above the centre of its disc, 90 degrees to the left.
    const juce::Point<float> centre = picturePoint(Direction{0, 0, 1});
    EXPECT_LT(picturePoint(direction(0, 10)).y, centre.y);
    EXPECT_NEAR(picturePoint(direction(0, 10)).x, centre.x, 1e-3f);
    EXPECT_LT(picturePoint(direction(90, 10)).x, centre.x);
    EXPECT_NEAR(picturePoint(direction(90, 10)).y, centre.y, 1e-3f);

    // The brightest screen pixels of each disc lie at the marks.
    const juce::Colour top = mapColour(0.0f, picture.rangeDb);
    for (const Direction& d : {upper, lower})
    {
        const juce::Point<float> mark = picturePoint(d);
        int bright = 0;
        for (int y = -40; y <= 40; ++y)
            for (int x = -40; x <= 40; ++x)
            {
                const int px = static_cast<int>(mark.x) + x, py = static_cast<int>(mark.y) + y;
                const juce::Colour c = image.getPixelAt(px, py);
                if (std::abs(c.getRed() - top.getRed()) < 24 &&
                    std::abs(c.getGreen() - top.getGreen()) < 24 &&
                    std::abs(c.getBlue() - top.getBlue()) < 40)
                {
                    ++bright;
                    // Within a pixel of the map (460 / 64 = 7.2 screen pixels) of the mark.
                    EXPECT_LT(std::hypot(x, y), 11.0) << x << ", " << y;
                }
            }
        EXPECT_GT(bright, 4);
    }
}

TEST_F(DirectionMapRunTest, ColourScaleRunsFromBlackToPaleYellow)
{
    const juce::Colour bottom = mapColour(-30.0f, 30.0f), top = mapColour(0.0f, 30.0f);
    EXPECT_LT(bottom.getBrightness(), 0.05f);
    EXPECT_GT(top.getBrightness(), 0.95f);
    EXPECT_EQ(mapColour(-50.0f, 30.0f), bottom);
    EXPECT_EQ(mapColour(3.0f, 30.0f), top);
    EXPECT_EQ(mapColour(-std::numeric_limits<float>::infinity(), 30.0f), bottom);
    // Brighter at every step up.
    float previous = -1.0f;
    for (float db = -30.0f; db <= 0.0f; db += 1.0f)
    {
        const juce::Colour c = mapColour(db, 30.0f);
        const float luminance =
            0.2126f * c.getFloatRed() + 0.7152f * c.getFloatGreen() + 0.0722f * c.getFloatBlue();
        EXPECT_GT(luminance, previous) << db;
        previous = luminance;
    }
}

// Spots come strongest first, each at least the separation from those before it.
TEST_F(DirectionMapRunTest, SpotsComeStrongestFirstAndApart)
{
    const Direction a = direction(30, 20), nearA = direction(35, 22), b = direction(-90, -10),
                    c = direction(150, 60);
    const auto map = mapOf({{a, 2.0f}, {nearA, 1.9f}, {b, 1.0f}, {c, 0.5f}});
    const std::vector<MapSpot> spots = brightestSpots(*map, 5, 20.0);
    ASSERT_EQ(spots.size(), 3u);
    const MapPixel pa = map->directionPixel(a.x, a.y, a.z), pb = map->directionPixel(b.x, b.y, b.z),
                   pc = map->directionPixel(c.x, c.y, c.z);
    EXPECT_EQ(spots[0].pixel.row, pa.row);
    EXPECT_EQ(spots[0].pixel.column, pa.column);
    EXPECT_EQ(spots[1].pixel.row, pb.row);
    EXPECT_EQ(spots[2].pixel.row, pc.row);
    EXPECT_FLOAT_EQ(spots[0].decibels, 0.0f);
    EXPECT_NEAR(spots[1].decibels, 10.0 * std::log10(1.0 / 4.0), 1e-4);
    EXPECT_NEAR(spots[2].decibels, 10.0 * std::log10(0.25 / 4.0), 1e-4);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
