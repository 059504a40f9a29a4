// The engine's entry points called first thing in a fresh process. This file is the only object
// of its executable that names engine symbols, so the linker takes the library's objects in the
// order these calls need them, and their static initialisers run in that order: the plane-wave
// estimation's before the calibration data's. An initialiser that read another object's globals
// would find them still empty here.
#include <cmath>
#include <complex>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/ScaleAdd.h"
#include "engine/encoder/PlaneWaves.h"
#include "engine/filters/Gain.h"
#include "support/engine/AmbisonicPlaneWave.h"

namespace korvat
{
namespace
{

// The estimated waves of one plane wave of amplitude 1.5 e^{0.7i} from d at the given order.
int estimate(int order, const Direction& d, float amplitudes[maxPlaneWaves],
             Direction directions[maxPlaneWaves])
{
    const std::vector<std::complex<double>> channels =
        test::ambisonicPlaneWaves(order, {{std::polar(1.5, 0.7), d}});
    std::vector<float> re, im;
    for (const std::complex<double>& c : channels)
    {
        re.push_back(static_cast<float>(c.real()));
        im.push_back(static_cast<float>(c.imag()));
    }
    const SplitView<1> x{re.data(), im.data(), {static_cast<int64_t>(re.size())}, {1}};
    return planeWaveDirections(x, 0.9962f, amplitudes, directions);
}

// Declared first, so it runs first: nothing else of the engine has been called.
TEST(EngineStartup, PlaneWaveDirectionsOnAFirstOrderVectorFirst)
{
    const Direction d{0.48f, -0.6f, 0.64f};
    float amplitudes[maxPlaneWaves];
    Direction directions[maxPlaneWaves];
    ASSERT_EQ(estimate(1, d, amplitudes, directions), 1);
    EXPECT_NEAR(amplitudes[0], 1.5f, 1e-5f);
    EXPECT_LT(test::angleBetween(directions[0], d), 1e-4);
}

TEST(EngineStartup, PlaneWaveDirectionsOfEveryOrder)
{
    const Direction d{-0.36f, 0.48f, 0.8f};
    for (int order = 1; order <= 5; ++order)
    {
        SCOPED_TRACE(testing::Message() << "order " << order);
        float amplitudes[maxPlaneWaves];
        Direction directions[maxPlaneWaves];
        const int count = estimate(order, d, amplitudes, directions);
        ASSERT_GE(count, 1);
        for (int i = 0; i < count; ++i)
            EXPECT_LT(test::angleBetween(directions[i], d), 1e-4) << "wave " << i;
    }
}

// The span kernels pick their instruction set once per process.
TEST(EngineStartup, SpanKernels)
{
    std::vector<float> y(19), x(19);
    for (size_t i = 0; i < y.size(); ++i)
    {
        y[i] = static_cast<float>(i);
        x[i] = 0.5f * static_cast<float>(i);
    }
    scaleAdd({{19}, y.data()}, 2.0f, {{19}, x.data()}, 4.0f);
    for (size_t i = 0; i < y.size(); ++i)
        EXPECT_EQ(y[i], 4.0f * static_cast<float>(i)) << i;
    scaleInPlace(y.data(), 19, 0.25f);
    for (size_t i = 0; i < y.size(); ++i)
        EXPECT_EQ(y[i], static_cast<float>(i)) << i;
}

} // namespace
} // namespace korvat
