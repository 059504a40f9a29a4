#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "engine/encoder/CalibrationData.h"
#include "engine/encoder/ShTable.h"
#include "engine/model/CalibrationDesign.h"
#include "engine/model/CapsuleLayout.h"
#include "engine/model/EncoderDesign.h"
#include "engine/model/VelkaronArray.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using Complex = std::complex<double>;
constexpr double pi = std::numbers::pi;

double wavenumber(double hertz)
{
    return 2.0 * pi * hertz / speedOfSound(25.0f);
}

Direction toDirection(const UnitVector& u)
{
    return {static_cast<float>(u.x), static_cast<float>(u.y), static_cast<float>(u.z)};
}

// Encoded channels of a unit plane wave from d.
std::vector<Complex> encode(const EncoderRowDesign& row, const ArrayModel& model, double k,
                            const UnitVector& d, int channels = 36)
{
    const int capsules = model.capsuleCount();
    std::vector<Complex> p(capsules);
    model.planeWaveResponse(k, d, p);
    std::vector<Complex> out(channels, 0.0);
    for (int c = 0; c < channels; ++c)
        for (int q = 0; q < capsules; ++q)
            out[c] += row.gains[c * capsules + q] * p[q];
    return out;
}

struct GridAverages
{
    std::vector<double> error; // mean |encoded - ideal|^2
    std::vector<double> power; // mean |encoded|^2
    std::vector<double> ideal; // mean |ideal|^2
};

GridAverages averageOverGrid(const EncoderRowDesign& row, const ArrayModel& model, double k,
                             int points, int channels = 36)
{
    GridAverages a{std::vector<double>(channels), std::vector<double>(channels),
                   std::vector<double>(channels)};
    const std::vector<UnitVector> grid = fibonacciPoints(points);
    for (const UnitVector& d : grid)
    {
        const std::vector<Complex> encoded = encode(row, model, k, d, channels);
        for (int c = 0; c < channels; ++c)
        {
            const double ideal = realSphericalHarmonic(toDirection(d), c);
            a.error[c] += std::norm(encoded[c] - ideal) / points;
            a.power[c] += std::norm(encoded[c]) / points;
            a.ideal[c] += ideal * ideal / points;
        }
    }
    return a;
}

const EncoderDesign& design()
{
    static const EncoderDesign d = velkaronCalibration().encoder;
    return d;
}

// The closed-form waveform error is the direction average over single plane waves, checked here
// on a dense grid through the array model's own plane-wave responses.
TEST(EncoderDesign, ErrorIsTheDirectionAverage)
{
    const ArrayModel& model = velkaronArray();
    for (double hertz : {400.0, 2500.0, 9000.0})
    {
        const double k = wavenumber(hertz);
        const EncoderRowDesign row = designEncoderRow(model, k, design());
        const GridAverages a = averageOverGrid(row, model, k, 2000);
        for (int c = 0; c < 36; ++c)
        {
            const double gridDb = 10.0 * std::log10(a.error[c] / a.ideal[c]);
            // Close to the floor the grid's own quadrature error dominates.
            if (row.waveformErrorDb[c] > -60.0)
                EXPECT_NEAR(gridDb, row.waveformErrorDb[c], 0.3) << hertz << " Hz, channel " << c;
            else
                EXPECT_LT(gridDb, -55.0) << hertz << " Hz, channel " << c;
            EXPECT_NEAR(
                encoderWaveformErrorDb(model, k, c,
                                       std::vector<Complex>(row.gains.begin() + c * 84,
                                                            row.gains.begin() + c * 84 + 84)),
                row.waveformErrorDb[c], 1e-6 + (row.waveformErrorDb[c] <= -120.0 ? 1e3 : 0.0));
        }
    }
}

// Where the array resolves an order, single plane waves come out as their SN3D harmonics.
TEST(EncoderDesign, PlaneWavesBecomeTheirHarmonics)
{
    struct Case
    {
        double hertz;
        int order;        // orders up to this one are checked
        double tolerance; // per channel, absolute
    };
    const Case cases[] = {{300.0, 1, 1e-3}, {1500.0, 2, 0.05}, {3000.0, 5, 0.05}, {6000.0, 5, 0.1}};
    const ArrayModel& model = velkaronArray();
    const std::vector<UnitVector> directions = fibonacciPoints(40);
    for (const Case& c : cases)
    {
        const double k = wavenumber(c.hertz);
        const EncoderRowDesign row = designEncoderRow(model, k, design());
        for (const UnitVector& d : directions)
        {
            const std::vector<Complex> encoded = encode(row, model, k, d);
            for (int acn = 0; acn < (c.order + 1) * (c.order + 1); ++acn)
                EXPECT_NEAR(std::abs(encoded[acn] - realSphericalHarmonic(toDirection(d), acn)),
                            0.0, c.tolerance)
                    << c.hertz << " Hz, channel " << acn;
        }
    }
}

TEST(EncoderDesign, OmniFollowsEveryDirectionUpToFourKilohertz)
{
    const ArrayModel& model = velkaronArray();
    for (double hertz : {100.0, 1000.0, 2000.0, 4000.0})
    {
        const double k = wavenumber(hertz);
        const EncoderRowDesign row = designEncoderRow(model, k, design());
        for (const UnitVector& d : fibonacciPoints(300))
        {
            const double level = 20.0 * std::log10(std::abs(encode(row, model, k, d, 1)[0]));
            EXPECT_NEAR(level, 0.0, 0.1) << hertz << " Hz";
        }
    }
}

// Orders 0 and 1 keep their diffuse-field power at every wavenumber, also far above the point
// where single plane waves are no longer encoded faithfully.
TEST(EncoderDesign, LowOrdersKeepTheirDiffuseFieldLevel)
{
    const ArrayModel& model = velkaronArray();
    for (double hertz : {150.0, 5000.0, 11000.0, 16000.0, 19500.0})
    {
        const double k = wavenumber(hertz);
        const EncoderRowDesign row = designEncoderRow(model, k, design());
        const GridAverages a = averageOverGrid(row, model, k, 2500, 4);
        for (int c = 0; c < 4; ++c)
        {
            EXPECT_NEAR(10.0 * std::log10(a.power[c] / a.ideal[c]), 0.0, 0.1)
                << hertz << " Hz, channel " << c;
            EXPECT_LE(row.tableDb[c], -4.0) << hertz << " Hz, channel " << c;
        }
    }
}

// The usable orders of the module's table: error below -4 dB from the lowest rows for orders 0
// and 1, the higher orders entering one after another as the frequency rises, all of them in the
// middle of the band, and the higher orders leaving again at the top where the capsules alias.
TEST(EncoderDesign, UsableOrdersRiseAndFallAcrossTheBand)
{
    std::vector<int> firstUsable(6, -1), lastUsable(6, -1);
    for (int g = 1; g < tableRows; ++g)
        for (int n = 0; n <= 5; ++n)
        {
            float worst = -1e9f;
            for (int c = n * n; c < (n + 1) * (n + 1); ++c)
                worst = std::max(worst, dbTable(g, c));
            if (worst <= -4.0f)
            {
                if (firstUsable[n] < 0)
                    firstUsable[n] = g;
                lastUsable[n] = g;
            }
        }
    EXPECT_EQ(firstUsable[0], 1);
    EXPECT_EQ(firstUsable[1], 1);
    EXPECT_EQ(lastUsable[0], 96);
    EXPECT_EQ(lastUsable[1], 96);
    for (int n = 2; n <= 5; ++n)
    {
        EXPECT_GT(firstUsable[n], 1) << n;
        EXPECT_GE(firstUsable[n], firstUsable[n - 1]) << n;
        EXPECT_LT(lastUsable[n], 96) << n;
        EXPECT_LE(lastUsable[n], lastUsable[n - 1]) << n;
        // Once usable, usable without gaps until it leaves.
        for (int g = firstUsable[n]; g <= lastUsable[n]; ++g)
            for (int c = n * n; c < (n + 1) * (n + 1); ++c)
                EXPECT_LE(dbTable(g, c), -4.0f) << "row " << g << " channel " << c;
    }
    // Order 5 in the middle of the band: usable from below 2.5 kHz to above 8 kHz (rows are
    // 202 Hz apart at 25 degrees Celsius).
    EXPECT_LE(firstUsable[5], 12);
    EXPECT_GE(lastUsable[5], 40);
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
