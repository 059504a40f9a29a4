#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "engine/encoder/CalibrationData.h"
#include "engine/encoder/EmbeddedResources.h"
#include "engine/model/CalibrationDesign.h"
#include "engine/model/CapsuleLayout.h"
#include "engine/model/VelkaronArray.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

std::vector<float> embeddedFloats(EmbeddedResource resource)
{
    const std::span<const std::byte> bytes = embeddedResource(resource);
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// The committed resources must follow from the generator's code. The comparison allows for a
// maths library whose last bits differ (layout to 1e-6 rad, gains to 1e-5 of the row's largest,
// errors to 0.01 dB); on the machine that generated them they agree bit for bit.
TEST(CalibrationDesign, RegeneratesTheCapsuleLayout)
{
    const std::vector<float> layout = designLayoutTable(velkaronCalibration());
    const std::vector<float> embedded = embeddedFloats(EmbeddedResource::capsuleLayout);
    ASSERT_EQ(layout.size(), embedded.size());
    for (size_t i = 0; i < layout.size(); ++i)
        EXPECT_NEAR(layout[i], embedded[i], 1e-6) << i;
}

// Every row takes a few tens of milliseconds in an optimised build; under the sanitizers the whole
// table would take too long, so every fourth row and the last one are regenerated.
TEST(CalibrationDesign, RegeneratesTheTables)
{
    const CalibrationParameters parameters = velkaronCalibration();
    const ArrayModel& model = velkaronArray();
    const int rowFloats = tableChannels * tableCapsules * 2;
    std::vector<float> db(tableChannels), encoder(rowFloats);
    for (int g = 0; g < tableRows; g += (g == 96 ? 1 : (g + 4 > 96 ? 96 - g : 4)))
    {
        designCalibrationRow(model, parameters, g, db.data(), encoder.data());
        float largest = 0.0f;
        for (float v : encoder)
            largest = std::max(largest, std::abs(v));
        for (int c = 0; c < tableChannels; ++c)
        {
            EXPECT_NEAR(db[c], dbTable(g, c), 0.01) << "row " << g << " channel " << c;
            for (int q = 0; q < tableCapsules; ++q)
            {
                const std::complex<float> stored = encoderTable(g, c, q);
                EXPECT_NEAR(encoder[2 * (c * tableCapsules + q)], stored.real(), 1e-5f * largest);
                EXPECT_NEAR(encoder[2 * (c * tableCapsules + q) + 1], stored.imag(),
                            1e-5f * largest);
            }
        }
        if (g == 96)
            break;
    }
}

TEST(CalibrationDesign, RegeneratesTheSectorMatrices)
{
    const EmbeddedResource files[] = {EmbeddedResource::sectorMatrix3,
                                      EmbeddedResource::sectorMatrix4,
                                      EmbeddedResource::sectorMatrix5};
    for (int order = 3; order <= 5; ++order)
    {
        const std::vector<float> designed = sectorMatrixTable(order);
        const std::vector<float> embedded = embeddedFloats(files[order - 3]);
        ASSERT_EQ(designed.size(), embedded.size()) << order;
        for (size_t i = 0; i < designed.size(); ++i)
            EXPECT_NEAR(designed[i], embedded[i], 1e-6) << "order " << order << " entry " << i;
    }
}

// The encoder filters read the table between its rows through the time domain: each gain's
// spectrum over the rows (row 0 as the filters rebuild it, rows beyond 96 equal to row 96) is
// turned into 512 samples, of which the filters keep the middle half untouched and taper the rest.
// Nearly all of every response's energy must lie in that middle half.
TEST(CalibrationTables, GainResponsesAreShortInTime)
{
    constexpr int n = 512;
    std::vector<std::complex<double>> twiddle(n);
    for (int t = 0; t < n; ++t)
        twiddle[t] = std::polar(1.0, 2.0 * std::numbers::pi * t / n);
    for (int c = 0; c < tableChannels; ++c)
    {
        double worst = 0.0;
        for (int q = 0; q < tableCapsules; q += 7)
        {
            std::vector<std::complex<double>> spectrum(n / 2 + 1);
            for (int i = 0; i <= n / 2; ++i)
            {
                if (i == 0)
                    spectrum[0] = c == 0 ? 0.0 : double(encoderTable(1, c, q).real());
                else
                    spectrum[i] = std::complex<double>(encoderTable(std::min(i, 96), c, q));
            }
            double total = 0.0, outer = 0.0;
            for (int t = 0; t < n; ++t)
            {
                // Real inverse DFT of a Hermitian spectrum, written out.
                double x = spectrum[0].real() + spectrum[n / 2].real() * (t % 2 ? -1.0 : 1.0);
                for (int i = 1; i < n / 2; ++i)
                    x += 2.0 * (spectrum[i] * twiddle[(i * t) % n]).real();
                x /= n;
                total += x * x;
                const int time = t < n / 2 ? t : t - n;
                if (std::abs(time) >= n / 4)
                    outer += x * x;
            }
            worst = std::max(worst, outer / total);
        }
        EXPECT_LT(10.0 * std::log10(worst), -20.0) << "channel " << c;
    }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
