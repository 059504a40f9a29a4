/*
 * Tests the estimation of plane waves from complex ambisonic channels, first on single first-order
 * groups of four values (W, Y, Z, X), then on whole vectors of orders 1 to 5. The group solvers
 * either split a group into two waves or fall back to one intensity wave, and each group case runs
 * through both the split (re, im) layout and the interleaved layout. The whole-vector estimation
 * projects the channels through sectorMatrix into groups of four rows, and is checked against the
 * group solver applied group by group, bit for bit. Test inputs come from ambisonicPlaneWaves,
 * random noise, or hand-built edge values. Output buffers are pre-filled with a sentinel so the
 * tests can see which slots the estimation writes.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/encoder/PlaneWaves.h"
#include "engine/encoder/SectorMatrices.h"
#include "support/engine/AmbisonicPlaneWave.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

using test::ambisonicPlaneWaves;
using test::angleBetween;
using test::PlaneWave;
using test::randomDirection;
using cd = std::complex<double>;

// Cosine of the separation threshold passed to the solvers. SeparationThresholdDecides shows its
// effect: two waves 4 degrees apart split in two at a 3-degree threshold, but come back as one
// wave at this one.
constexpr float cos5Degrees = 0.9962f;
constexpr double pi = std::numbers::pi;

// A first-order group (W, Y, Z, X) as separate real and imaginary parts.
struct Group
{
    float re[4];
    float im[4];

    // W, Y, Z, X as (real, imaginary) pairs.
    void interleave(float out[8]) const
    {
        // Channel c goes to out[2c] and out[2c + 1]; for example Z (c = 2) fills out[4] and
        // out[5].
        for (int c = 0; c < 4; ++c)
        {
            out[2 * c] = re[c];
            out[2 * c + 1] = im[c];
        }
    }
};

// Synthesises the four first-order channels of the summed waves in double and rounds each part to
// float. The solvers therefore see the same single-precision input that the tolerances below allow
// for.
Group firstOrderGroup(const std::vector<PlaneWave>& waves)
{
    const std::vector<cd> channels = ambisonicPlaneWaves(1, waves);
    Group g;
    for (int c = 0; c < 4; ++c)
    {
        g.re[c] = static_cast<float>(channels[c].real());
        g.im[c] = static_cast<float>(channels[c].imag());
    }
    return g;
}

Direction fromAngles(double azimuthDegrees, double elevationDegrees)
{
    // Azimuth turns from +x toward +y and elevation rises toward +z. For example (90, 0) gives
    // about (0, 1, 0) and (0, 90) about (0, 0, 1), up to the rounding of cos(pi/2).
    const double az = azimuthDegrees * pi / 180.0, el = elevationDegrees * pi / 180.0;
    return {static_cast<float>(std::cos(el) * std::cos(az)),
            static_cast<float>(std::cos(el) * std::sin(az)), static_cast<float>(std::sin(el))};
}

double norm(const Direction& d)
{
    // Computed in double so that the 1e-6 unit-length checks measure the solver's output rather
    // than rounding in this sum.
    return std::sqrt(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z);
}

// The per-group step in both input layouts, so every case runs through both.
struct GroupResult
{
    // Number of waves the solver reports for the group; the tests expect 0, 1 or 2.
    int count;
    float amplitudes[2];
    Direction directions[2];
};

GroupResult splitGroup(const Group& g)
{
    // Zero-initialised, so any amplitude slot the solver leaves unwritten reads as zero.
    GroupResult r{};
    r.count = planeWaveGroup(g.re, g.im, cos5Degrees, r.amplitudes, r.directions);
    return r;
}

GroupResult interleavedGroup(const Group& g)
{
    float in[8];
    g.interleave(in);
    // The interleaved solver returns directions as flat x, y, z triples; they are repacked into
    // Direction so that both layouts go through the same checks.
    float directions[6] = {};
    GroupResult r{};
    r.count = planeWaveGroupInterleaved(in, cos5Degrees, r.amplitudes, directions);
    r.directions[0] = {directions[0], directions[1], directions[2]};
    r.directions[1] = {directions[3], directions[4], directions[5]};
    return r;
}

struct Layout
{
    const char* name;
    GroupResult (*run)(const Group&);
};

// Every group test loops over this table and names the layout with SCOPED_TRACE, so a failure
// shows which input form went wrong.
const Layout layouts[] = {{"split", splitGroup}, {"interleaved", interleavedGroup}};

// Two waves of distinct directions and phases come apart exactly: the amplitudes are
// |a| |sin(phase difference)| (the part of each wave in quadrature with the other).
// Some phase pairs put one coefficient pair near (0, 1), where rounding would scale
// an amplitude by tens of percent unless the pairs are kept of unit length; the
// 2000 cases include such pairs.
TEST(PlaneWaveGroup, RandomPairsAreRecovered)
{
    // A fixed seed keeps the 2000 accepted cases the same on every run.
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<double> magnitude(0.2, 2.0), phase(-pi, pi);
    int checked = 0;
    while (checked < 2000)
    {
        const Direction d1 = randomDirection(rng), d2 = randomDirection(rng);
        const double a1 = magnitude(rng), a2 = magnitude(rng);
        const double p1 = phase(rng), p2 = phase(rng);
        const double separation = angleBetween(d1, d2);
        const double quadrature = std::fabs(std::sin(p1 - p2));
        // Pairs closer than 20 degrees, or with |sin(phase difference)| below 0.3, are drawn
        // again. For example phases 0 and 0.2 give 0.199 and are skipped: their amplitudes would
        // shrink toward zero, and near-in-phase pairs come back as one wave (see Cases).
        if (separation < 20.0 * pi / 180.0 || quadrature < 0.3)
            continue;
        ++checked;
        const Group g = firstOrderGroup({{std::polar(a1, p1), d1}, {std::polar(a2, p2), d2}});
        for (const Layout& layout : layouts)
        {
            SCOPED_TRACE(layout.name);
            const GroupResult r = layout.run(g);
            ASSERT_EQ(r.count, 2) << "case " << checked;
            // The two waves come back in either order.
            const bool swapped =
                angleBetween(r.directions[0], d1) > angleBetween(r.directions[1], d1);
            const Direction& r1 = r.directions[swapped ? 1 : 0];
            const Direction& r2 = r.directions[swapped ? 0 : 1];
            const float g1 = r.amplitudes[swapped ? 1 : 0], g2 = r.amplitudes[swapped ? 0 : 1];
            EXPECT_LT(angleBetween(r1, d1), 1e-3) << "case " << checked;
            EXPECT_LT(angleBetween(r2, d2), 1e-3) << "case " << checked;
            // Single precision: the worst of many thousand cases is a few parts in 1e3.
            EXPECT_NEAR(g1, a1 * quadrature, 5e-3 * a1) << "case " << checked;
            EXPECT_NEAR(g2, a2 * quadrature, 5e-3 * a2) << "case " << checked;
            EXPECT_NEAR(norm(r1), 1.0, 1e-6);
            EXPECT_NEAR(norm(r2), 1.0, 1e-6);
        }
    }
}

TEST(PlaneWaveGroup, AnyGroupIsTwoPlaneWaves)
{
    // Four complex values have as many degrees of freedom as two plane waves, so a
    // generic group is a sum of two; where the split succeeds, the group must be
    // rebuilt from the found directions (complex amplitudes fitted by least squares
    // in double), and each amplitude must be |c| |sin(phase difference)|. Both
    // solvers make the same decision, except where their two separation constants
    // straddle the determinant (not met with this seed).
    std::mt19937 rng(99);
    // Unit normal values for all eight floats give generic groups, which need not come from any
    // real pair of waves.
    std::normal_distribution<float> normal;
    int rebuilt = 0;
    for (int i = 0; i < 2000; ++i)
    {
        Group g;
        for (int c = 0; c < 4; ++c)
        {
            g.re[c] = normal(rng);
            g.im[c] = normal(rng);
        }
        float amplitudes[2], interleavedAmplitudes[2];
        Direction found[2];
        float interleavedDirections[2][3];
        float in[8];
        g.interleave(in);
        // Both solvers must agree on success and then return identical floats (EXPECT_EQ, not
        // NEAR), so they must round the same way.
        const bool split = solveTwoPlaneWaves(g.re, g.im, amplitudes, found);
        const bool interleaved =
            solveTwoPlaneWavesInterleaved(in, interleavedAmplitudes, interleavedDirections);
        ASSERT_EQ(split, interleaved) << i;
        if (!split)
            continue;
        for (int w = 0; w < 2; ++w)
        {
            EXPECT_EQ(amplitudes[w], interleavedAmplitudes[w]);
            EXPECT_EQ(found[w].x, interleavedDirections[w][0]);
            EXPECT_EQ(found[w].y, interleavedDirections[w][1]);
            EXPECT_EQ(found[w].z, interleavedDirections[w][2]);
            EXPECT_NEAR(norm(found[w]), 1.0, 1e-5);
        }
        // Directions closer than 20 degrees give nearly equal columns (1, y, z, x) below. The 2x2
        // Gram determinant then nears zero and the least-squares fit would be ill-conditioned, so
        // such cases are skipped.
        if (angleBetween(found[0], found[1]) < 20.0 * pi / 180.0)
            continue;

        // Least squares for c in g = c0 b0 + c1 b1 with the real columns b = (1, y, z, x).
        double b[2][4];
        for (int w = 0; w < 2; ++w)
        {
            b[w][0] = 1.0;
            b[w][1] = found[w].y;
            b[w][2] = found[w].z;
            b[w][3] = found[w].x;
        }
        // Normal equations: gram = B^T B and rhs = B^T g, with each group value taken as one
        // complex number.
        double gram[2][2] = {};
        cd rhs[2] = {};
        for (int r = 0; r < 4; ++r)
            for (int u = 0; u < 2; ++u)
            {
                rhs[u] += b[u][r] * cd(g.re[r], g.im[r]);
                for (int v = 0; v < 2; ++v)
                    gram[u][v] += b[u][r] * b[v][r];
            }
        // Cramer's rule for the 2x2 system gives the two complex amplitudes c0 and c1.
        const double det = gram[0][0] * gram[1][1] - gram[0][1] * gram[1][0];
        const cd c0 = (gram[1][1] * rhs[0] - gram[0][1] * rhs[1]) / det;
        const cd c1 = (gram[0][0] * rhs[1] - gram[1][0] * rhs[0]) / det;
        double residual = 0.0, energy = 0.0;
        for (int r = 0; r < 4; ++r)
        {
            const cd value(g.re[r], g.im[r]);
            residual += std::norm(value - c0 * b[0][r] - c1 * b[1][r]);
            energy += std::norm(value);
        }
        // A relative residual below 1e-4 means the two found directions alone rebuild the group to
        // within single-precision error.
        EXPECT_LT(std::sqrt(residual / energy), 1e-4) << i;
        const double quadrature = std::fabs(std::sin(std::arg(c0) - std::arg(c1)));
        EXPECT_NEAR(amplitudes[0], std::abs(c0) * quadrature, 2e-3 * std::abs(c0)) << i;
        EXPECT_NEAR(amplitudes[1], std::abs(c1) * quadrature, 2e-3 * std::abs(c1)) << i;
        ++rebuilt;
    }
    // At least 800 of the 2000 groups must pass both the solve and the 20-degree filter, so the
    // rebuild checks are not vacuous.
    EXPECT_GT(rebuilt, 800);
}

enum class Expect
{
    none,
    one,
    two
};

struct GroupCase
{
    const char* name;
    std::vector<PlaneWave> waves;
    Expect expect;
};

std::vector<GroupCase> groupCases()
{
    // Three perpendicular reference directions plus one oblique direction below the horizon, so
    // that no component is zero.
    const Direction front = fromAngles(0, 0), left = fromAngles(90, 0), up = fromAngles(0, 90);
    const Direction oblique = fromAngles(-140, -35);
    return {
        {"silence", {}, Expect::none},
        {"one wave, real", {{cd(1.0, 0.0), front}}, Expect::one},
        {"one wave, complex",
         {
             {std::polar(0.7, 2.0), oblique},
         },
         Expect::one},
        {"one wave, overhead", {{std::polar(3.0, -0.4), up}}, Expect::one},
        {"pair in phase", {{cd(1.0, 0.0), front}, {cd(0.5, 0.0), left}}, Expect::one},
        {"pair in opposite phase",
         {{std::polar(1.0, 1.0), front}, {std::polar(0.6, 1.0 + pi), up}},
         Expect::one},
        {"pair 90 degrees apart in quadrature",
         {{cd(1.0, 0.0), front}, {cd(0.0, 0.5), left}},
         Expect::two},
        {"pair 90 degrees apart in quadrature, off axis",
         {{std::polar(0.8, 0.3), fromAngles(30, 20)},
          {std::polar(1.3, 0.3 + pi / 2), fromAngles(120, 20)}},
         Expect::two},
        {"pair 3 degrees apart",
         {{cd(1.0, 0.0), front}, {cd(0.0, 1.0), fromAngles(3, 0)}},
         Expect::one},
    };
}

TEST(PlaneWaveGroup, Cases)
{
    for (const GroupCase& c : groupCases())
    {
        const Group g = firstOrderGroup(c.waves);
        for (const Layout& layout : layouts)
        {
            SCOPED_TRACE(std::string(c.name) + ", " + layout.name);
            GroupResult r = layout.run(g);
            // The expected outcome is set per case: none for silence, one for single waves,
            // in-phase or opposite-phase pairs and pairs closer than the threshold, and two for
            // pairs in quadrature.
            switch (c.expect)
            {
            case Expect::none:
                EXPECT_EQ(r.count, 0);
                EXPECT_EQ(r.amplitudes[0], 0.0f);
                EXPECT_EQ(r.amplitudes[1], 0.0f);
                break;
            case Expect::one:
            {
                // When only one wave comes back, its second amplitude slot must still be written
                // as zero.
                ASSERT_EQ(r.count, 1);
                EXPECT_EQ(r.amplitudes[1], 0.0f);
                EXPECT_NEAR(norm(r.directions[0]), 1.0, 1e-6);
                // Intensity of the sum: Re(conj(W) V) with W = sum a_i and V = sum a_i d_i.
                cd w = 0.0;
                cd v[3] = {};
                for (const PlaneWave& p : c.waves)
                {
                    w += p.amplitude;
                    v[0] += p.amplitude * double(p.direction.x);
                    v[1] += p.amplitude * double(p.direction.y);
                    v[2] += p.amplitude * double(p.direction.z);
                }
                // Worked example for "pair in phase": W = 1.5 and V = (1, 0.5, 0), so the
                // intensity is (1.5, 0.75, 0) with length sqrt(2.8125) = 1.677. The expected
                // amplitude is then sqrt(1.677) = 1.295.
                const double intensity[3] = {(std::conj(w) * v[0]).real(),
                                             (std::conj(w) * v[1]).real(),
                                             (std::conj(w) * v[2]).real()};
                const double length =
                    std::sqrt(intensity[0] * intensity[0] + intensity[1] * intensity[1] +
                              intensity[2] * intensity[2]);
                const Direction expected{float(intensity[0] / length), float(intensity[1] / length),
                                         float(intensity[2] / length)};
                EXPECT_LT(angleBetween(r.directions[0], expected), 1e-5);
                // The amplitude is the square root of the intensity length. For a single wave this
                // is |a|, since the length is |a|^2, which the block below checks directly.
                EXPECT_NEAR(r.amplitudes[0], std::sqrt(length), 1e-5 * std::sqrt(length));
                if (c.waves.size() == 1)
                {
                    EXPECT_LT(angleBetween(r.directions[0], c.waves[0].direction), 1e-5);
                    EXPECT_NEAR(r.amplitudes[0], std::abs(c.waves[0].amplitude), 1e-5);
                }
                break;
            }
            case Expect::two:
            {
                ASSERT_EQ(r.count, 2);
                // The quadrature pairs here are 90 degrees apart, so a 0.5-radian test tells which
                // found direction belongs to the first wave.
                const bool swapped = angleBetween(r.directions[0], c.waves[0].direction) > 0.5;
                for (int i = 0; i < 2; ++i)
                {
                    const PlaneWave& p = c.waves[swapped ? 1 - i : i];
                    EXPECT_LT(angleBetween(r.directions[i], p.direction), 1e-5);
                    // In quadrature the amplitudes are the waves' own magnitudes.
                    EXPECT_NEAR(r.amplitudes[i], std::abs(p.amplitude), 1e-5);
                }
                break;
            }
            }
        }
    }
}

TEST(PlaneWaveGroup, SeparationThresholdDecides)
{
    // Two waves in quadrature, 4 degrees apart: split at a 3-degree threshold, one
    // intensity wave at 5 degrees.
    const Direction d1 = fromAngles(10, 5), d2 = fromAngles(14, 5);
    const Group g = firstOrderGroup({{cd(1.0, 0.0), d1}, {cd(0.0, 1.0), d2}});
    float amplitudes[2];
    Direction directions[2];
    EXPECT_EQ(
        planeWaveGroup(g.re, g.im, std::cos(3.0f * float(pi) / 180.0f), amplitudes, directions), 2);
    EXPECT_EQ(planeWaveGroup(g.re, g.im, cos5Degrees, amplitudes, directions), 1);
}

TEST(PlaneWaveGroup, NonFiniteInputYieldsNoWave)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The first three groups hold a NaN or an infinity in a real or imaginary part. The last holds
    // only finite values whose squares exceed float's range.
    const Group groups[] = {
        {{nan, 0.1f, 0.2f, 0.3f}, {0.5f, 0.1f, 0.0f, 0.2f}},
        {{1.0f, 0.1f, 0.2f, 0.3f}, {0.5f, nan, 0.0f, 0.2f}},
        {{inf, 0.1f, 0.2f, 0.3f}, {0.5f, 0.1f, 0.0f, 0.2f}},
        {{1e30f, 1e30f, 0.0f, 0.0f}, {0.0f, 0.0f, 1e30f, 0.0f}},
    };
    for (const Group& g : groups)
    {
        float amplitudes[2];
        Direction directions[2];
        // The double-output two-wave solver must fail on these, and both layouts of planeWaveGroup
        // must report no wave with zeroed amplitudes.
        EXPECT_FALSE(solveTwoPlaneWaves(g.re, g.im, amplitudes, directions));
        for (const Layout& layout : layouts)
        {
            SCOPED_TRACE(layout.name);
            const GroupResult r = layout.run(g);
            EXPECT_EQ(r.count, 0);
            EXPECT_EQ(r.amplitudes[0], 0.0f);
            EXPECT_EQ(r.amplitudes[1], 0.0f);
        }
    }
}

// ---- Whole vectors of orders 1 to 5 -------------------------------------------

const int orders[] = {1, 2, 3, 4, 5};

int sectorsOf(int order)
{
    // Number of four-row groups in sectorMatrix(order), as checked by rows() == 4 *
    // sectorsOf(order). Only orders 1 to 5 are used as indices.
    static const int sectors[6] = {0, 1, 4, 6, 6, 8};
    return sectors[order];
}

struct Waves
{
    // Count of waves written; the arrays hold at most maxPlaneWaves entries.
    int count = 0;
    float amplitudes[maxPlaneWaves];
    Direction directions[maxPlaneWaves];
};

// Pre-filled into every output slot. A slot still holding it after a call was not written, which
// LengthsOutsideOrdersOneToFiveAreRefused relies on.
constexpr float sentinel = -7.0f;

// Runs the estimation on an input held in buffers of exactly its own length.
Waves estimate(const std::vector<cd>& channels, float cosThreshold = cos5Degrees)
{
    std::vector<float> re(channels.size()), im(channels.size());
    for (size_t c = 0; c < channels.size(); ++c)
    {
        re[c] = static_cast<float>(channels[c].real());
        im[c] = static_cast<float>(channels[c].imag());
    }
    Waves w;
    std::fill(std::begin(w.amplitudes), std::end(w.amplitudes), sentinel);
    std::fill(std::begin(w.directions), std::end(w.directions), Direction{sentinel, 0, 0});
    // A one-dimensional view: real and imaginary pointers, the channel count as the only extent,
    // and stride 1. planeWaveDirections takes the order from this length.
    const SplitView<1> x{re.data(), im.data(), {static_cast<int64_t>(channels.size())}, {1}};
    w.count = planeWaveDirections(x, cosThreshold, w.amplitudes, w.directions);
    return w;
}

// planeWaveDirectionsPair on two inputs of one length, each held in buffers of its own length.
std::array<Waves, 2> estimatePair(const std::vector<cd>& first, const std::vector<cd>& second)
{
    // Each input gets its own pair of vectors, and each view points into them. The vectors must
    // outlive the call below.
    std::vector<float> re[2], im[2];
    SplitView<1> x[2];
    const std::vector<cd>* channels[2] = {&first, &second};
    for (int i = 0; i < 2; ++i)
    {
        for (const cd& c : *channels[i])
        {
            re[i].push_back(static_cast<float>(c.real()));
            im[i].push_back(static_cast<float>(c.imag()));
        }
        x[i] = {re[i].data(), im[i].data(), {static_cast<int64_t>(channels[i]->size())}, {1}};
    }
    float amplitudes[2][maxPlaneWaves];
    Direction directions[2][maxPlaneWaves];
    for (int i = 0; i < 2; ++i)
    {
        std::fill(std::begin(amplitudes[i]), std::end(amplitudes[i]), sentinel);
        std::fill(std::begin(directions[i]), std::end(directions[i]), Direction{sentinel, 0, 0});
    }
    // Pre-set to -1 so that a count the pair call fails to write cannot look like zero waves.
    int counts[2] = {-1, -1};
    // Both inputs are estimated in one call. Each result is copied into a Waves so it can be
    // compared with a single estimate slot by slot.
    planeWaveDirectionsPair(x, cos5Degrees, amplitudes, directions, counts);
    std::array<Waves, 2> waves;
    for (int i = 0; i < 2; ++i)
    {
        waves[i].count = counts[i];
        std::copy(std::begin(amplitudes[i]), std::end(amplitudes[i]), waves[i].amplitudes);
        std::copy(std::begin(directions[i]), std::end(directions[i]), waves[i].directions);
    }
    return waves;
}

// The second-order sector patterns s_g(t) = 1/4 + 0.5634396 (d_g . t) around the
// corners of a tetrahedron.
const double tetrahedron[4][3] = {{-1, -1, -1}, {1, 1, -1}, {1, -1, 1}, {-1, 1, 1}};

double orderTwoPattern(int g, double x, double y, double z)
{
    // The tetrahedron corners have length sqrt(3), so multiplying by r3 turns d_g into a unit
    // vector before the dot product with t.
    const double r3 = 1.0 / std::sqrt(3.0);
    return 0.25 +
           0.5634396 * r3 * (tetrahedron[g][0] * x + tetrahedron[g][1] * y + tetrahedron[g][2] * z);
}

TEST(PlaneWaveDirections, EverySectorSeesAPlaneWaveAsAWeightedPlaneWave)
{
    // A plane wave from d projects onto s_g(d) (1, d_y, d_z, d_x) in every sector;
    // the weight s_g(d) is the W value.
    std::mt19937 rng(5);
    for (int order : orders)
    {
        const ArrayView<2> m = sectorMatrix(order).view();
        // Every sector contributes exactly four rows, so the loop below can take rows 4g to 4g + 3
        // as group g.
        ASSERT_EQ(m.rows(), 4 * sectorsOf(order));
        for (int trial = 0; trial < 50; ++trial)
        {
            const Direction d = randomDirection(rng);
            const std::vector<cd> y = ambisonicPlaneWaves(order, {{1.0, d}});
            for (int g = 0; g < m.rows() / 4; ++g)
            {
                double z[4] = {};
                for (int r = 0; r < 4; ++r)
                    for (int c = 0; c < m.cols(); ++c)
                        z[r] += m(4 * g + r, c) * y[c].real();
                SCOPED_TRACE(::testing::Message() << "order " << order << " sector " << g);
                // The Y, Z and X rows must equal W times d_y, d_z and d_x. That makes each group a
                // single plane wave from d with weight z[0].
                EXPECT_NEAR(z[1], z[0] * d.y, 1e-5);
                EXPECT_NEAR(z[2], z[0] * d.z, 1e-5);
                EXPECT_NEAR(z[3], z[0] * d.x, 1e-5);
                if (order == 1)
                {
                    EXPECT_NEAR(z[0], 1.0, 1e-6);
                }
                if (order == 2)
                {
                    EXPECT_NEAR(z[0], orderTwoPattern(g, d.x, d.y, d.z), 1e-6);
                }
            }
        }
    }
}

// The sector projection is a plain float sum in column order (a product, then a sum) per row;
// the waves must be exactly those the group solver finds in groups projected that way, at every
// order, also for inputs with channels of very different sizes.
TEST(PlaneWaveDirections, EqualsTheGroupsOfTheSectorProjectionBitForBit)
{
    std::mt19937 rng(23);
    std::normal_distribution<float> gauss;
    std::uniform_real_distribution<float> exponent(-6.0f, 6.0f);
    for (int order = 1; order <= 5; ++order)
        for (int trial = 0; trial < 50; ++trial)
        {
            SCOPED_TRACE(testing::Message() << "order " << order << " trial " << trial);
            // Channel count of a full order: for example order 3 gives 16.
            const int n = (order + 1) * (order + 1);
            std::vector<float> re(static_cast<size_t>(n)), im(static_cast<size_t>(n));
            for (int c = 0; c < n; ++c)
            {
                // Even trials use unit scale; odd trials give each channel its own scale between
                // 1e-6 and 1e6, to test sums of very unequal terms.
                const float size = trial % 2 == 0 ? 1.0f : std::pow(10.0f, exponent(rng));
                re[c] = size * gauss(rng);
                im[c] = size * gauss(rng);
            }
            float amplitudes[maxPlaneWaves];
            Direction directions[maxPlaneWaves];
            const int count = planeWaveDirections({re.data(), im.data(), {n}, {1}}, cos5Degrees,
                                                  amplitudes, directions);

            const Matrix& m = sectorMatrix(order);
            std::vector<float> projectedRe(static_cast<size_t>(m.rows)),
                projectedIm(projectedRe.size());
            for (int64_t r = 0; r < m.rows; ++r)
            {
                // Declaring the sums volatile forces every partial sum to be stored as a float.
                // The compiler then cannot fuse the multiply into a multiply-add or reorder the
                // sum, so the result is exactly one rounded product and one rounded addition per
                // column.
                volatile float sumRe = 0.0f, sumIm = 0.0f; // kept apart from any fusing
                for (int64_t c = 0; c < m.cols; ++c)
                {
                    const float productRe = m.data[r * m.cols + c] * re[c];
                    const float productIm = m.data[r * m.cols + c] * im[c];
                    sumRe = sumRe + productRe;
                    sumIm = sumIm + productIm;
                }
                projectedRe[r] = sumRe;
                projectedIm[r] = sumIm;
            }
            float expectedAmplitudes[maxPlaneWaves];
            Direction expectedDirections[maxPlaneWaves];
            int expectedCount = 0;
            // Each group's waves are written right after those of the earlier groups, so the
            // expected arrays stay packed in sector order.
            for (int64_t g = 0; g < m.rows / 4; ++g)
                expectedCount += planeWaveGroup(&projectedRe[4 * g], &projectedIm[4 * g],
                                                cos5Degrees, expectedAmplitudes + expectedCount,
                                                expectedDirections + expectedCount);
            // The counts must match, and each amplitude and direction component must be equal as a
            // float.
            ASSERT_EQ(count, expectedCount);
            for (int l = 0; l < count; ++l)
            {
                EXPECT_EQ(amplitudes[l], expectedAmplitudes[l]) << "wave " << l;
                EXPECT_EQ(directions[l].x, expectedDirections[l].x) << "wave " << l;
                EXPECT_EQ(directions[l].y, expectedDirections[l].y) << "wave " << l;
                EXPECT_EQ(directions[l].z, expectedDirections[l].z) << "wave " << l;
            }
        }
}

// The groups of the sector projection, found one after the other by planeWaveGroup: the
// straightforward form of the estimation, with the projection kept apart from any fusing.
Waves groupByGroup(int order, const std::vector<float>& re, const std::vector<float>& im)
{
    // The reference form of the estimation: the same strictly ordered float projection as above,
    // followed by planeWaveGroup on each group.
    const Matrix& m = sectorMatrix(order);
    std::vector<float> projectedRe(static_cast<size_t>(m.rows)), projectedIm(projectedRe.size());
    for (int64_t r = 0; r < m.rows; ++r)
    {
        volatile float sumRe = 0.0f, sumIm = 0.0f;
        for (int64_t c = 0; c < m.cols; ++c)
        {
            const float productRe = m.data[r * m.cols + c] * re[size_t(c)];
            const float productIm = m.data[r * m.cols + c] * im[size_t(c)];
            sumRe = sumRe + productRe;
            sumIm = sumIm + productIm;
        }
        projectedRe[size_t(r)] = sumRe;
        projectedIm[size_t(r)] = sumIm;
    }
    Waves w;
    std::fill(std::begin(w.amplitudes), std::end(w.amplitudes), sentinel);
    std::fill(std::begin(w.directions), std::end(w.directions), Direction{sentinel, 0, 0});
    // w.count starts at zero by its member initialiser. Each group appends its waves at that
    // offset, and slots after the final count keep the sentinel unless a group writes them.
    for (int64_t g = 0; g < m.rows / 4; ++g)
        w.count += planeWaveGroup(&projectedRe[size_t(4 * g)], &projectedIm[size_t(4 * g)],
                                  cos5Degrees, w.amplitudes + w.count, w.directions + w.count);
    return w;
}

bool sameBits(float a, float b)
{
    // Compares bit patterns. Two identical NaNs count as equal and +0 differs from -0, unlike
    // float ==.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The whole output, every amplitude slot included, bit for bit.
void expectSameWaves(const Waves& got, const Waves& expected)
{
    ASSERT_EQ(got.count, expected.count);
    // All maxPlaneWaves amplitude slots are compared, the unused ones included, so zeros and
    // sentinels beyond the count must also match. Directions are compared only up to the count.
    for (int l = 0; l < maxPlaneWaves; ++l)
        ASSERT_TRUE(sameBits(got.amplitudes[l], expected.amplitudes[l]))
            << "slot " << l << ": " << got.amplitudes[l] << " against " << expected.amplitudes[l];
    for (int l = 0; l < got.count; ++l)
    {
        ASSERT_TRUE(sameBits(got.directions[l].x, expected.directions[l].x)) << l;
        ASSERT_TRUE(sameBits(got.directions[l].y, expected.directions[l].y)) << l;
        ASSERT_TRUE(sameBits(got.directions[l].z, expected.directions[l].z)) << l;
    }
}

// Inputs that take every exit of the two-wave split and of the intensity fallback (silence,
// single waves, waves in phase, waves close together, sizes near the thresholds, values that are
// not finite): the whole output, every amplitude slot included, equals the group-by-group form
// bit for bit at every order; so does each input's output when it is estimated together with
// another of its order (planeWaveDirectionsPair, paired with the previous input of the order).
TEST(PlaneWaveDirections, EdgeInputsGiveExactlyTheGroupByGroupWaves)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        const char* name;
        std::function<std::vector<cd>(int order, std::mt19937& rng)> input;
    };
    auto waves = [](std::vector<PlaneWave> w, double scale)
    {
        // Returns an input maker that synthesises the given waves at any order and then scales
        // every channel, so one list of waves covers tiny to overflowing sizes.
        return [w, scale](int order, std::mt19937&)
        {
            std::vector<cd> channels = ambisonicPlaneWaves(order, w);
            for (cd& c : channels)
                c *= scale;
            return channels;
        };
    };
    // Complex Gaussian noise with the channel count of the order, drawn from the shared generator.
    auto noise = [](int order, std::mt19937& rng)
    {
        std::normal_distribution<double> gauss;
        std::vector<cd> channels(size_t((order + 1) * (order + 1)));
        for (cd& v : channels)
            v = cd(gauss(rng), gauss(rng));
        return channels;
    };
    // Direction c lies about 2 degrees from a, inside the 5-degree threshold, so the "two waves
    // two degrees apart" case is not split.
    const Direction a = fromAngles(30, 10), b = fromAngles(-100, -40), c = fromAngles(32, 11);
    const Case cases[] = {
        {"silence", [](int order, std::mt19937&)
         { return std::vector<cd>(size_t((order + 1) * (order + 1))); }},
        {"one wave", waves({{cd(0.7, -0.3), a}}, 1.0)},
        {"two waves in quadrature", waves({{cd(1, 0), a}, {cd(0, 0.5), b}}, 1.0)},
        {"two waves in phase", waves({{cd(1, 0), a}, {cd(-0.5, 0), b}}, 1.0)},
        {"two waves two degrees apart", waves({{cd(1, 0), a}, {cd(0, 1), c}}, 1.0)},
        {"three waves", waves({{cd(1, 0), a}, {cd(0, 1), b}, {cd(0.3, 0.3), c}}, 1.0)},
        {"tiny", waves({{cd(1, 0), a}, {cd(0, 0.5), b}}, 1e-9)},
        {"near the intensity floor", waves({{cd(1, 0), a}}, 3e-8)},
        {"huge", waves({{cd(1, 0), a}, {cd(0, 0.5), b}}, 1e18)},
        {"overflowing", waves({{cd(1, 0), a}, {cd(0, 0.5), b}}, 1e30)},
        {"only the first channel", [](int order, std::mt19937&)
         {
             std::vector<cd> channels(size_t((order + 1) * (order + 1)));
             channels[0] = cd(0.5, 0.25);
             return channels;
         }},
        {"noise with a NaN", [noise, nan](int order, std::mt19937& rng)
         {
             std::vector<cd> channels = noise(order, rng);
             channels[channels.size() / 2] = cd(nan, 0);
             return channels;
         }},
        {"noise with an infinity", [noise, inf](int order, std::mt19937& rng)
         {
             std::vector<cd> channels = noise(order, rng);
             channels[1] = cd(0, -inf);
             return channels;
         }},
        {"noise", noise},
    };
    std::mt19937 rng(29);
    // Per order the previous input and its expected waves.
    std::vector<cd> previous[6];
    // Holds the last input of each order and its expected waves, so each new input can be
    // estimated in a pair with the one before it.
    Waves previousExpected[6];
    for (const Case& k : cases)
        for (int order = 1; order <= 5; ++order)
            for (int trial = 0; trial < 20; ++trial)
            {
                SCOPED_TRACE(testing::Message() << k.name << ", order " << order << ", trial " << trial);
                const std::vector<cd> channels = k.input(order, rng);
                std::vector<float> re(channels.size()), im(channels.size());
                for (size_t i = 0; i < channels.size(); ++i)
                {
                    re[i] = float(channels[i].real());
                    im[i] = float(channels[i].imag());
                }
                const Waves got = estimate(channels);
                const Waves expected = groupByGroup(order, re, im);
                expectSameWaves(got, expected);
                // The first input of each order has no partner yet, so the pair check starts with
                // the second trial.
                if (!previous[order].empty())
                {
                    const std::array<Waves, 2> pair = estimatePair(previous[order], channels);
                    SCOPED_TRACE("in a pair");
                    expectSameWaves(pair[0], previousExpected[order]);
                    expectSameWaves(pair[1], expected);
                }
                previous[order] = channels;
                previousExpected[order] = expected;
            }
}

TEST(PlaneWaveDirections, LengthsOutsideOrdersOneToFiveAreRefused)
{
    // Lengths next to and between the squares 4, 9, 16, 25 and 36, together with 1, 49 and 64
    // (orders 0, 6 and 7); each must be refused.
    for (int length : {0, 1, 2, 3, 5, 8, 10, 15, 17, 24, 26, 35, 37, 49, 64})
    {
        SCOPED_TRACE(length);
        std::vector<cd> channels(static_cast<size_t>(length), cd(0.3, -0.2));
        // The first channel is made nonzero so that a refusal cannot come from silence.
        if (length > 0)
            channels[0] = cd(1.0, 0.5);
        // The refusal must leave every slot untouched: count 0 and every amplitude and direction
        // still holding the sentinel.
        const Waves w = estimate(channels);
        EXPECT_EQ(w.count, 0);
        for (int i = 0; i < maxPlaneWaves; ++i)
        {
            EXPECT_EQ(w.amplitudes[i], sentinel) << i;
            EXPECT_EQ(w.directions[i].x, sentinel) << i;
        }
    }
}

TEST(PlaneWaveDirections, SilenceGivesNoWaves)
{
    for (int order : orders)
    {
        SCOPED_TRACE(order);
        const Waves w = estimate(std::vector<cd>(size_t((order + 1) * (order + 1))));
        // Every sector writes its (empty) result at the still-empty front.
        EXPECT_EQ(w.count, 0);
        // Slots 0 and 1 must read zero rather than the sentinel, which shows that silent sectors
        // still write zeros at the front.
        EXPECT_EQ(w.amplitudes[0], 0.0f);
        EXPECT_EQ(w.amplitudes[1], 0.0f);
    }
}

TEST(PlaneWaveDirections, OneWaveComesBackFromEverySector)
{
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> magnitude(0.1, 3.0), phase(-pi, pi);
    for (int order : orders)
        for (int trial = 0; trial < 40; ++trial)
        {
            const Direction d = randomDirection(rng);
            const cd a = std::polar(magnitude(rng), phase(rng));
            const Waves w = estimate(ambisonicPlaneWaves(order, {{a, d}}));
            SCOPED_TRACE(::testing::Message() << "order " << order << " trial " << trial);
            // Sectors where the wave's weight is too small may report nothing, so above order 1
            // the count ranges from 1 to the number of sectors. Every reported direction must
            // point at d.
            ASSERT_GE(w.count, 1);
            ASSERT_LE(w.count, sectorsOf(order));
            for (int i = 0; i < w.count; ++i)
                EXPECT_LT(angleBetween(w.directions[i], d), 1e-4) << i;
            if (order == 1)
            {
                // Order 1 has a single sector, whose pattern is constant (z[0] = 1 above), so
                // exactly one wave comes back with amplitude |a|.
                ASSERT_EQ(w.count, 1);
                EXPECT_NEAR(w.amplitudes[0], std::abs(a), 1e-5 * std::abs(a));
            }
            if (order == 2)
            {
                // Each sector reports the wave weighted by its pattern.
                ASSERT_EQ(w.count, 4);
                for (int g = 0; g < 4; ++g)
                    EXPECT_NEAR(w.amplitudes[g],
                                std::abs(a) * std::fabs(orderTwoPattern(g, d.x, d.y, d.z)),
                                1e-5 * std::abs(a))
                        << g;
            }
        }
}

TEST(PlaneWaveDirections, TwoWavesAreBothFound)
{
    std::mt19937 rng(31);
    std::uniform_real_distribution<double> magnitude(0.3, 2.0), phase(-pi, pi);
    for (int order : orders)
    {
        int trials = 0;
        while (trials < 100)
        {
            const Direction d1 = randomDirection(rng), d2 = randomDirection(rng);
            const double p1 = phase(rng), p2 = phase(rng);
            // Same rejection as in RandomPairsAreRecovered: at least 20 degrees apart and
            // |sin(phase difference)| at least 0.3.
            if (angleBetween(d1, d2) < 20.0 * pi / 180.0 || std::fabs(std::sin(p1 - p2)) < 0.3)
                continue;
            ++trials;
            const std::vector<PlaneWave> waves = {{std::polar(magnitude(rng), p1), d1},
                                                  {std::polar(magnitude(rng), p2), d2}};
            const Waves w = estimate(ambisonicPlaneWaves(order, waves));
            SCOPED_TRACE(::testing::Message() << "order " << order << " trial " << trials);
            ASSERT_GE(w.count, 2);
            // Each sector reports at most two waves. The tolerance below only asks that some
            // reported wave lies near each source.
            ASSERT_LE(w.count, 2 * sectorsOf(order));
            // Starts at pi, the largest possible angle, so any found direction lowers it.
            double nearest[2] = {pi, pi};
            for (int i = 0; i < w.count; ++i)
            {
                EXPECT_NEAR(norm(w.directions[i]), 1.0, 1e-5);
                nearest[0] = std::min(nearest[0], angleBetween(w.directions[i], d1));
                nearest[1] = std::min(nearest[1], angleBetween(w.directions[i], d2));
            }
            EXPECT_LT(nearest[0], 1e-3);
            EXPECT_LT(nearest[1], 1e-3);
        }
    }
}

TEST(PlaneWaveDirections, WavesThreeDegreesApartGiveOneWavePerSector)
{
    const Direction d1 = fromAngles(40, 10), d2 = fromAngles(43, 10);
    for (int order : orders)
    {
        SCOPED_TRACE(order);
        const Waves w =
            estimate(ambisonicPlaneWaves(order, {{cd(1.0, 0.0), d1}, {cd(0.0, 0.8), d2}}));
        ASSERT_GE(w.count, 1);
        ASSERT_LE(w.count, sectorsOf(order));
        for (int i = 0; i < w.count; ++i)
        {
            // The pair is 3 degrees apart, below the threshold. Each found direction must lie
            // within 3.5 degrees of both sources, so between them rather than beside one.
            EXPECT_LT(angleBetween(w.directions[i], d1), 3.5 * pi / 180.0) << i;
            EXPECT_LT(angleBetween(w.directions[i], d2), 3.5 * pi / 180.0) << i;
        }
    }
}

TEST(PlaneWaveDirections, NeverMoreThanTwoWavesPerSector)
{
    // Arbitrary fields, mostly not made of plane waves at all.
    std::mt19937 rng(77);
    std::normal_distribution<double> normal;
    for (int order : orders)
    {
        const size_t length = size_t((order + 1) * (order + 1));
        int most = 0;
        for (int trial = 0; trial < 300; ++trial)
        {
            std::vector<cd> channels(length);
            for (cd& c : channels)
                c = cd(normal(rng), normal(rng));
            const Waves w = estimate(channels);
            SCOPED_TRACE(::testing::Message() << "order " << order << " trial " << trial);
            ASSERT_GE(w.count, 0);
            // Noise is generally not made of plane waves, yet each sector still reports at most
            // two waves, each with a positive, finite amplitude and a unit direction.
            ASSERT_LE(w.count, 2 * sectorsOf(order));
            // Records the largest count seen, which must reach two per sector, so that the upper
            // bound is actually exercised.
            most = std::max(most, w.count);
            for (int i = 0; i < w.count; ++i)
            {
                EXPECT_GT(w.amplitudes[i], 0.0f) << i;
                EXPECT_TRUE(std::isfinite(w.amplitudes[i])) << i;
                EXPECT_NEAR(norm(w.directions[i]), 1.0, 1e-5) << i;
            }
        }
        // Random fields split in two often enough that the bound is reached.
        EXPECT_EQ(most, 2 * sectorsOf(order)) << order;
    }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
