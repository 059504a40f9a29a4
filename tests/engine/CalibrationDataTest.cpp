/*
 * Checks the fixed calibration data against known values: the single microphone spec, the
 * speed-of-sound formula, how transform bins map to table rows, the 4x4 identity matrix, and the
 * embedded tables. The table tests cover byte sizes, finite entries, a physical check of the omni
 * weights on row 1, and the SHA-256 sums listed in the embedded manifest.
 */
#include <cmath>
#include <complex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/encoder/CalibrationData.h"
#include "engine/encoder/EmbeddedResources.h"
#include "engine/model/ArrayModel.h"
#include "engine/model/Sha256.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

TEST(MicSpecs, ModelTwoIsTheVelkaronArray)
{
    ASSERT_EQ(micSpecs.size(), 1u);
    const MicSpec* spec = findMicSpec(2);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->name, "velkaron");
    EXPECT_EQ(spec->capsules, 84);
    EXPECT_EQ(spec->radius, 0.0625f);
    EXPECT_EQ(spec->sampleBits, 24);
    // sqrt(4000) is about 63.25, and the next line turns it into dB: 20 log10(63.25 / 20e-6) =
    // 130.
    EXPECT_DOUBLE_EQ(spec->pressureScale, std::sqrt(4000.0));
    // 130 dB re 20 uPa.
    EXPECT_NEAR(20.0 * std::log10(spec->pressureScale / 20e-6), 130.0, 1e-9);
    // 41 entries at a step of 500 reach index 40 at 40 * 500 = 20000 in the step's units.
    ASSERT_EQ(spec->noiseDensity.size(), 41u);
    EXPECT_EQ(spec->noiseDensity[0], 0.0);
    EXPECT_EQ(spec->noiseDensity[1], 6.26377e-6);
    EXPECT_EQ(spec->noiseDensity[10], 3.16228e-6);
    EXPECT_EQ(spec->noiseDensity[40], 2.13796e-6);
    EXPECT_EQ(spec->noiseStep, 500.0);
    // Starts at 1 because entry 0 is exactly zero.
    for (size_t i = 1; i < spec->noiseDensity.size(); ++i)
        EXPECT_GT(spec->noiseDensity[i], 1e-6) << i;
}

TEST(MicSpecs, UnknownModelIsRefusedWithoutInserting)
{
    for (int id : {-1, 0, 1, 3, 1000})
        EXPECT_EQ(findMicSpec(id), nullptr) << id;
    // The failed lookups must leave the spec list at one entry, so a lookup that inserts on a miss
    // would fail here.
    EXPECT_EQ(micSpecs.size(), 1u);
}

TEST(SpeedOfSound, NamedTemperatures)
{
    struct Case
    {
        float celsius;
        double expected;
    };
    // 331.3 sqrt(1 + T / 273.15), from the ideal-gas dependence on absolute temperature.
    const Case cases[] = {{0.0f, 331.3},
                          {25.0f, 346.129},
                          {-20.0f, 331.3 * std::sqrt(253.15 / 273.15)},
                          {40.0f, 331.3 * std::sqrt(313.15 / 273.15)}};
    for (const Case& c : cases)
        EXPECT_NEAR(speedOfSound(c.celsius), c.expected, 2e-3) << c.celsius;
}

TEST(TableRows, BinPositions)
{
    // A bin at exactly 202.02 Hz at 25 degrees Celsius lies on row 1: 48000 Hz, 48000 / 202.02
    // points does not give an integer size, so use the equivalent rate for a 1024-point transform.
    const double rate = 202.02 * 1024.0;
    EXPECT_NEAR(tableRowOfBin(1, rate, 1024, 25.0f), 1.0, 2e-5);
    EXPECT_NEAR(tableRowOfBin(96, rate, 1024, 25.0f), 96.0, 2e-3);
    // Bin 0 is zero frequency, so its row is exactly 0.
    EXPECT_EQ(tableRowOfBin(0, 48000.0, 1024, 25.0f), 0.0);
    // Warmer air is faster, so a bin moves down the rows.
    EXPECT_LT(tableRowOfBin(100, 48000.0, 1024, 35.0f), tableRowOfBin(100, 48000.0, 1024, 5.0f));
    const double step = binWavenumberStep(48000.0, 1024, 20.0f);
    // Wavenumber per bin is 2 pi fs / (c N); at 20 degrees c is about 343.21, giving about 0.858
    // per bin.
    EXPECT_NEAR(step, 2.0 * 3.14159265358979 * 48000.0 / (speedOfSound(20.0f) * 1024.0), 1e-12);
}

TEST(Identity4x4, LeavesVectorsUnchanged)
{
    ASSERT_EQ(identity4x4.rows, 4);
    ASSERT_EQ(identity4x4.cols, 4);
    const float vectors[][4] = {{1, 2, 3, 4}, {-0.5f, 0, 1e-20f, 7e10f}};
    for (const auto& v : vectors)
        for (int r = 0; r < 4; ++r)
        {
            float sum = 0.0f;
            for (int c = 0; c < 4; ++c)
                sum += identity4x4.row(r)[c] * v[c];
            // Exact equality holds because multiplying by 0 or 1 and adding zeros is exact in
            // float, even for 1e-20 and 7e10.
            EXPECT_EQ(sum, v[r]);
        }
}

TEST(CalibrationTables, ViewsCoverTheEmbeddedFiles)
{
    EXPECT_EQ(dbTable.extents[0], 97);
    EXPECT_EQ(dbTable.extents[1], 36);
    EXPECT_EQ(encoderTable.extents[0], 97);
    EXPECT_EQ(encoderTable.extents[1], 36);
    EXPECT_EQ(encoderTable.extents[2], 84);
    // 97 * 36 * 4 = 13968 and 97 * 36 * 84 * 8 = 2346624, which fits 4-byte real and 8-byte
    // complex entries.
    EXPECT_EQ(embeddedResource(EmbeddedResource::dbTable).size(), 13968u);
    EXPECT_EQ(embeddedResource(EmbeddedResource::encoderTable).size(), 2346624u);
    EXPECT_EQ(embeddedResource(EmbeddedResource::capsuleLayout).size(), 84u * 2 * 4);
    EXPECT_EQ(embeddedResource(EmbeddedResource::sectorMatrix3).size(), 24u * 16 * 4);
    EXPECT_EQ(embeddedResource(EmbeddedResource::sectorMatrix4).size(), 24u * 25 * 4);
    EXPECT_EQ(embeddedResource(EmbeddedResource::sectorMatrix5).size(), 32u * 36 * 4);
    // ASSERT stops at the first non-finite index instead of listing every failure.
    for (int64_t i = 0; i < dbTable.count(); ++i)
        ASSERT_TRUE(std::isfinite(dbTable.data[i])) << i;
    for (int64_t i = 0; i < encoderTable.count(); ++i)
        ASSERT_TRUE(std::isfinite(encoderTable.data[i].real()) &&
                    std::isfinite(encoderTable.data[i].imag()))
            << i;
}

// Near the lowest rows every capsule sees nearly the free-field pressure times the sphere's
// monopole mode b_0 (about -0.2 dB at row 1), so the omni is the capsule mean divided by b_0.
TEST(CalibrationTables, OmniOfTheFirstRowIsTheCapsuleMean)
{
    std::complex<double> sum = 0.0;
    // Sums the 84 capsule weights of row 1 at index 0 of the second axis.
    for (int q = 0; q < 84; ++q)
        sum += std::complex<double>(encoderTable(1, 0, q));
    // A coarse check first, since b_0 is close to 1 at this row.
    EXPECT_NEAR(std::abs(sum - 1.0), 0.0, 0.05);
    // Row 1's wavenumber times the 0.0625 sphere radius gives kr.
    const double kr = tableWavenumberStep * 0.0625;
    const std::complex<double> expected = 1.0 / rigidSphereModes(kr, 1)[0];
    EXPECT_NEAR(std::abs(sum - expected), 0.0, 2e-3);
}

// The manifest names every resource with its SHA-256 sum; the module must carry exactly those
// bytes.
TEST(CalibrationTables, EmbeddedFilesMatchTheirManifest)
{
    const std::span<const std::byte> manifestBytes = embeddedResource(EmbeddedResource::manifest);
    std::istringstream manifest(
        std::string(reinterpret_cast<const char*>(manifestBytes.data()), manifestBytes.size()));
    const EmbeddedResource files[] = {
        EmbeddedResource::capsuleLayout, EmbeddedResource::dbTable,
        EmbeddedResource::encoderTable,  EmbeddedResource::sectorMatrix3,
        EmbeddedResource::sectorMatrix4, EmbeddedResource::sectorMatrix5};
    int checked = 0;
    std::string line;
    while (std::getline(manifest, line))
    {
        std::istringstream words(line);
        std::string keyword, name, sum;
        // Lines that do not split into three words, or whose first word is not sha256, are
        // skipped.
        if (!(words >> keyword >> name >> sum) || keyword != "sha256")
            continue;
        bool known = false;
        for (EmbeddedResource file : files)
            if (name == embeddedResourceName(file))
            {
                EXPECT_EQ(sha256Hex(embeddedResource(file)), sum) << name;
                known = true;
                ++checked;
            }
        // A manifest name that matches no listed resource fails.
        EXPECT_TRUE(known) << name;
    }
    // Six means each resource was matched once; a repeated manifest line would push the count past
    // six.
    EXPECT_EQ(checked, 6);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
