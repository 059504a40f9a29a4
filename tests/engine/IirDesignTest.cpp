/*
 * Tests the IIR design routines through their frequency responses and root positions. Butterworth
 * designs are checked against the analogue prototype mapped by z = e^s, with their zeros at plus
 * or minus one. ZeroPoleGain's evaluate, add, addMapped, scale and cascade are checked against the
 * product formula. designRationalFilter, toSections and toPolynomials are checked by comparing
 * their responses on the unit circle with evaluate. Two local helpers serve as independent
 * references: cascadeResponse works from section coefficients alone, and expectSameRoots compares
 * root lists regardless of order. Parameterised suites run the same checks over many orders and
 * designs.
 */
#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/IirDesign.h"
#include "support/CaseName.h"

namespace korvat
{
namespace KORVAT_TEST_UNIT
{
namespace
{

using Complex = std::complex<double>;
constexpr double pi = std::numbers::pi;

// Returns e^{i omega}, with omega in radians per sample, so omega = pi is the Nyquist frequency.
Complex onUnitCircle(double omega)
{
    return std::polar(1.0, omega);
}

// A magnitude of 2 gives about 6.02 dB; a magnitude of 0 gives minus infinity.
double decibels(double magnitude)
{
    return 20.0 * std::log10(magnitude);
}

// Response of a cascade of sections, straight from the difference equation's coefficients.
Complex cascadeResponse(const std::vector<IirSection>& sections, Complex z)
{
    // Starting from 1 makes an empty section list a unity response.
    Complex h = 1.0;
    // Coefficients multiply powers of z^{-1}, so each term uses zi^k rather than z^k.
    const Complex zi = 1.0 / z;
    for (const IirSection& s : sections)
    {
        Complex num = 0.0;
        Complex den = 0.0;
        Complex power = 1.0;
        // The loop runs to the longer of the two coefficient lists, so a and b may differ in
        // length; power holds zi^k.
        for (size_t k = 0; k < std::max(s.a.size(), s.b.size()); ++k, power *= zi)
        {
            if (k < s.b.size())
                num += s.b[k] * power;
            if (k < s.a.size())
                den += (k == 0 ? 1.0 : s.a[k]) * power;
        }
        // A zero denominator makes the product non-finite rather than throwing.
        h *= num / den;
    }
    return h;
}

// Textbook analogue Butterworth poles of order n and radius wc:
// s_k = wc * exp(i pi (2k + n + 1) / (2n)), k = 0 .. n-1, all in the left half-plane.
std::vector<Complex> analogueButterworthPoles(double wc, int n)
{
    // For n = 3 the angles are 2pi/3, pi and 4pi/3, giving one real pole at -wc between a
    // conjugate pair.
    std::vector<Complex> poles;
    for (int k = 0; k < n; ++k)
        poles.push_back(std::polar(wc, pi * (2.0 * k + n + 1.0) / (2.0 * n)));
    return poles;
}

// Matches two root lists as multisets: every expected root has a distinct partner within tol.
void expectSameRoots(std::vector<Complex> expected, std::vector<Complex> actual, double tol)
{
    // ASSERT returns from this helper on a size mismatch, so the matching below can rely on equal
    // sizes.
    ASSERT_EQ(expected.size(), actual.size());
    std::vector<bool> used(actual.size(), false);
    for (const Complex e : expected)
    {
        // actual.size() serves as a sentinel meaning no candidate has been found yet.
        size_t best = actual.size();
        for (size_t i = 0; i < actual.size(); ++i)
            if (!used[i] &&
                (best == actual.size() || std::abs(actual[i] - e) < std::abs(actual[best] - e)))
                best = i;
        // Because the sizes are equal and one root is used per expected root, an unused candidate
        // always remains.
        ASSERT_LT(best, actual.size());
        EXPECT_LT(std::abs(actual[best] - e), tol) << "root " << e << " matched " << actual[best];
        // Marking the root as used keeps repeated expected roots, such as multiple poles in one
        // place, from all claiming the same actual root; the matching is greedy, taking the
        // nearest free root each time.
        used[best] = true;
    }
}

// --- Butterworth ------------------------------------------------------------------------------

struct ButterworthCase
{
    // The number of analogue poles and therefore of digital poles and zeros.
    int order;
    // Selects zeros at z = 1 instead of z = -1.
    bool highPass;
};

class ButterworthTest : public ::testing::TestWithParam<ButterworthCase>
{
};

TEST_P(ButterworthTest, PolesAreTheMatchedAnaloguePrototypeAndZerosSitAtTheStopBandEdge)
{
    const auto [order, highPass] = GetParam();
    // 700 Hz at 48 kHz in radians per sample, about 0.0916.
    const double cutoff = 2.0 * pi * 700.0 / 48000.0;
    const ZeroPoleGain design = butterworth(cutoff, order, highPass);

    std::vector<Complex> expectedPoles;
    // With the cutoff in radians per sample the sample period is 1, so each analogue pole s maps
    // to e^s.
    for (const Complex s : analogueButterworthPoles(cutoff, order))
        expectedPoles.push_back(std::exp(s));
    // Only the set of poles is compared here; their order is pinned by separate tests.
    expectSameRoots(expectedPoles, design.poles, 1e-12);
    ASSERT_EQ(design.zeros.size(), static_cast<size_t>(order));
    // Zeros are compared exactly, so they must be placed as literal plus or minus one, not
    // computed.
    for (const Complex z : design.zeros)
        EXPECT_EQ(z, Complex(highPass ? 1.0 : -1.0, 0.0));
}

TEST_P(ButterworthTest, UnityGainInThePassBandAndTheAnalogueShapeNearTheCutoff)
{
    const auto [order, highPass] = GetParam();
    // A cutoff far below the Nyquist frequency, where the matched transform follows the
    // analogue magnitude 1 / sqrt(1 + (w/wc)^(2n)) (low-pass) closely.
    const double cutoff = 1e-3;
    const ZeroPoleGain design = butterworth(cutoff, order, highPass);

    // The gain is normalised to exactly 1 at DC for low-pass and at Nyquist for high-pass.
    EXPECT_NEAR(std::abs(design.evaluate(highPass ? -1.0 : 1.0)), 1.0, 1e-12);
    for (const double ratio : {0.25, 0.5, 1.0, 2.0, 4.0})
    {
        const double omega = ratio * cutoff;
        // A high-pass design inverts the ratio: at ratio 0.25, x = 4, so the expected magnitude is
        // 1/sqrt(1 + 4^(2n)); at ratio 1 it is 1/sqrt(2) for every order.
        const double x = highPass ? cutoff / omega : omega / cutoff;
        const double analogue = 1.0 / std::sqrt(1.0 + std::pow(x, 2.0 * order));
        EXPECT_NEAR(std::abs(design.evaluate(onUnitCircle(omega))), analogue, 2e-3)
            << "omega/cutoff " << ratio;
    }
}

// Orders 1 to 6 in each direction: twelve cases.
INSTANTIATE_TEST_SUITE_P(Orders, ButterworthTest,
                         ::testing::Values(ButterworthCase{1, false}, ButterworthCase{2, false},
                                           ButterworthCase{3, false}, ButterworthCase{4, false},
                                           ButterworthCase{5, false}, ButterworthCase{6, false},
                                           ButterworthCase{1, true}, ButterworthCase{2, true},
                                           ButterworthCase{3, true}, ButterworthCase{4, true},
                                           ButterworthCase{5, true}, ButterworthCase{6, true}),
                         [](const auto& info) {
                             // The test name is built from the direction and the order.
                             return test::caseName(info.param.highPass ? "highPass" : "lowPass",
                                                   info.param.order);
                         });

TEST(Butterworth, ThirdOrderHighPassListsTheRealPoleFirstThenThePairUpperFirst)
{
    const double x = 0.01;
    const ZeroPoleGain design = butterworth(x, 3, true);
    ASSERT_EQ(design.poles.size(), 3u);
    // Order-3 analogue poles at radius x have angles pi, 2pi/3 and 4pi/3, which give -x and -x/2
    // plus or minus i x sqrt(3)/2; the indices below pin the output order.
    const double r = std::sqrt(3.0) / 2.0;
    EXPECT_NEAR(std::abs(design.poles[0] - std::exp(Complex(-x, 0.0))), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(design.poles[1] - std::exp(Complex(-x / 2.0, x * r))), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(design.poles[2] - std::exp(Complex(-x / 2.0, -x * r))), 0.0, 1e-15);
    EXPECT_EQ(design.zeros, std::vector<Complex>(3, Complex(1.0, 0.0)));
}

TEST(Butterworth, SecondOrderLowPassHasUnityGainAtZeroHertz)
{
    const double x = 0.2;
    const ZeroPoleGain design = butterworth(x, 2, false);
    ASSERT_EQ(design.poles.size(), 2u);
    // For order 2 the angles are 3pi/4 and 5pi/4, so the poles are x(-c plus or minus i c) with c
    // = sqrt(2)/2.
    const double c = std::cos(pi / 4.0);
    EXPECT_NEAR(std::abs(design.poles[0] - std::exp(x * Complex(-c, c))), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(design.poles[1] - std::exp(x * Complex(-c, -c))), 0.0, 1e-15);
    EXPECT_EQ(design.zeros, std::vector<Complex>(2, Complex(-1.0, 0.0)));
    // The real and imaginary parts are checked separately, so the DC value must be real, not
    // merely of magnitude 1.
    EXPECT_NEAR(design.evaluate(1.0).real(), 1.0, 1e-14);
    EXPECT_NEAR(design.evaluate(1.0).imag(), 0.0, 1e-14);
}

TEST(Butterworth, RefusesCutoffsOutsideItsDomain)
{
    // Zero, negative, NaN and infinite cutoffs all raise invalid_argument, as does a negative
    // order.
    for (const double cutoff : {0.0, -0.1, std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity()})
        EXPECT_THROW(butterworth(cutoff, 2, false), std::invalid_argument) << cutoff;
    EXPECT_THROW(butterworth(0.1, -1, false), std::invalid_argument);
}

// --- Evaluation -------------------------------------------------------------------------------

TEST(ZeroPoleGainEvaluate, MatchesTheProductFormulaAndFlagsPoles)
{
    // With no roots both products are 1, so evaluate returns the gain everywhere; scale multiplies
    // a gain that starts at 1.
    ZeroPoleGain empty;
    empty.scale(2.5);
    EXPECT_EQ(empty.evaluate(Complex(0.3, -7.0)), Complex(2.5, 0.0));

    ZeroPoleGain design;
    // The first list holds poles and the second zeros, as the expected formula below shows.
    design.add({Complex(0.5, 0.25), Complex(0.5, -0.25)}, {Complex(-1.0, 0.0), Complex(0.0, 2.0)});
    design.scale(-3.0);
    for (const Complex z : {Complex(1.0, 0.0), Complex(0.0, 1.0), Complex(-0.7, 0.1),
                            Complex(1e3, -2e3), Complex(1e-8, 1e-9)})
    {
        const Complex expected = -3.0 * (z + 1.0) * (z - Complex(0.0, 2.0)) /
                                 ((z - Complex(0.5, 0.25)) * (z - Complex(0.5, -0.25)));
        // The tolerance is relative, so the far point 1e3 - 2e3i and the near-origin point are
        // judged alike.
        EXPECT_NEAR(std::abs(design.evaluate(z) - expected), 0.0, 1e-12 * std::abs(expected)) << z;
    }

    // On a pole the value is not finite, so a caller that tests it cannot mistake it for a gain.
    const Complex atPole = design.evaluate(Complex(0.5, 0.25));
    // A zero denominator yields an infinite or NaN value.
    EXPECT_FALSE(std::isfinite(atPole.real()) && std::isfinite(atPole.imag()));
    ZeroPoleGain cancelling;
    // A zero on a pole is not cancelled: evaluating there gives 0 times infinity, which is NaN.
    cancelling.add({Complex(0.5, 0.0)}, {Complex(0.5, 0.0)});
    EXPECT_TRUE(std::isnan(cancelling.evaluate(0.5).real()));
    const Complex nan(std::numeric_limits<double>::quiet_NaN(), 0.0);
    ZeroPoleGain nanPole;
    // A NaN pole spreads NaN into both parts of the result.
    nanPole.add({nan}, {});
    EXPECT_TRUE(std::isnan(nanPole.evaluate(0.0).real()));
    EXPECT_TRUE(std::isnan(nanPole.evaluate(0.0).imag()));
}

TEST(ZeroPoleGain, AddMappedTakesExponentialsAndCascadeMultipliesTheGains)
{
    ZeroPoleGain first;
    // Each entry s becomes e^s: the zero 0.5i becomes cos 0.5 + i sin 0.5, the zero -2 becomes
    // e^{-2}, and the pole becomes e^{-0.1}(cos 0.2 + i sin 0.2).
    first.addMapped({Complex(-0.1, 0.2)}, {Complex(0.0, 0.5), Complex(-2.0, 0.0)});
    ASSERT_EQ(first.zeros.size(), 2u);
    ASSERT_EQ(first.poles.size(), 1u);
    EXPECT_NEAR(std::abs(first.zeros[0] - Complex(std::cos(0.5), std::sin(0.5))), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(first.zeros[1] - std::exp(-2.0)), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(first.poles[0] - std::exp(-0.1) * Complex(std::cos(0.2), std::sin(0.2))),
                0.0, 1e-15);
    first.scale(2.0);

    ZeroPoleGain second;
    second.add({Complex(0.3, 0.0)}, {Complex(0.9, 0.0)});
    second.scale(-0.5);
    // A copy is taken so that first keeps its own response for comparison.
    ZeroPoleGain both = first;
    both.cascade(second);
    // 2 times -0.5 is exactly -1 in binary, so the comparison can be exact.
    EXPECT_EQ(both.gain, -1.0);
    for (const double omega : {0.1, 1.0, 2.5})
    {
        const Complex z = onUnitCircle(omega);
        EXPECT_NEAR(std::abs(both.evaluate(z) - first.evaluate(z) * second.evaluate(z)), 0.0,
                    1e-12);
    }
}

// --- The de-emphasis design -------------------------------------------------------------------

TEST(DesignRationalFilter, WithoutTermsIsUnity)
{
    // With every term zero the design has no roots and unity gain.
    const ZeroPoleGain design = designRationalFilter(0.0f, 0.0f, 0, false, 0.0f, 48000.0f);
    EXPECT_TRUE(design.poles.empty());
    EXPECT_TRUE(design.zeros.empty());
    EXPECT_EQ(design.gain, 1.0);
}

TEST(DesignRationalFilter, DeemphasisResponseAtItsLandmarks)
{
    const double fs = 48000.0;
    const ZeroPoleGain design = designRationalFilter(5.0f, 0.0f, 0, false, 1000.0f, 48000.0f);
    auto levelAt = [&](double hz)
    { return decibels(std::abs(design.evaluate(onUnitCircle(2.0 * pi * hz / fs)))); };
    // The gain is normalised to exactly 0 dB at Nyquist.
    EXPECT_NEAR(levelAt(24000.0), 0.0, 1e-9);
    // At the 1000 Hz corner the shelf is 3 dB up; at 5 Hz, roughly 20 log10(1000/5), about 46 dB,
    // less the 3 dB of the high-pass corner gives 43 dB.
    EXPECT_NEAR(levelAt(1000.0), 3.0, 0.05);
    EXPECT_NEAR(levelAt(5.0), 43.0, 0.1);
    // About 6 dB per octave between the two corners.
    EXPECT_NEAR(levelAt(50.0) - levelAt(100.0), 6.0, 0.1);
    // Falls off below the high-pass corner.
    EXPECT_LT(levelAt(1.0), levelAt(5.0) - 20.0);
    // The pole at z = 1 sits on a high-pass zero, so evaluate() cannot tell the value at 0 Hz;
    // the sections, where the pair cancels, have a double zero there.
    EXPECT_EQ(std::abs(cascadeResponse(toSections(design), 1.0)), 0.0);
}

TEST(DesignRationalFilter, DeemphasisRootsInTheirOrder)
{
    const double fs = 48000.0;
    const ZeroPoleGain design = designRationalFilter(5.0f, 0.0f, 0, false, 1000.0f, 48000.0f);
    // s0 is the real pole of the third-order 5 Hz prototype, and s1 is its upper pole at angle
    // 2pi/3.
    const double s0 = -2.0 * pi * 5.0 / fs;
    const Complex s1 = 2.0 * pi * 5.0 / fs * Complex(-0.5, std::sqrt(3.0) / 2.0);
    // The expected order is the real pole, the upper pole, the lower pole, and finally the pole at
    // exactly 1.
    const std::vector<Complex> poles{std::exp(Complex(s0, 0.0)), std::exp(s1),
                                     std::exp(std::conj(s1)), 1.0};
    // Three high-pass zeros at 1 are followed by the shelf zero at e^{-2pi 1000/fs}.
    const std::vector<Complex> zeros{1.0, 1.0, 1.0,
                                     std::exp(Complex(-2.0 * pi * 1000.0 / fs, 0.0))};
    ASSERT_EQ(design.poles.size(), 4u);
    ASSERT_EQ(design.zeros.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_NEAR(std::abs(design.poles[i] - poles[i]), 0.0, 1e-15) << i;
        EXPECT_NEAR(std::abs(design.zeros[i] - zeros[i]), 0.0, 1e-15) << i;
    }
    // An exact 1 is what lets toSections cancel this pole against a zero at 1.
    EXPECT_EQ(design.poles[3], Complex(1.0, 0.0));
}

TEST(DesignRationalFilter, StageIsASquaredButterworthOutsideTheNormalisation)
{
    const double fs = 48000.0;
    const double cutoff = 2.0 * pi * 2000.0 / fs;
    // The DC gain carries float rounding of sqrt(0.1), hence the cast in the expected value.
    const ZeroPoleGain low = designRationalFilter(0.0f, 2000.0f, 5, true, 0.0f, 48000.0f);
    const ZeroPoleGain reference = butterworth(cutoff, 2, false);
    EXPECT_EQ(low.poles.size(), 4u);
    EXPECT_NEAR(std::abs(low.evaluate(1.0)), static_cast<float>(std::sqrt(0.1)), 1e-9);
    for (const double omega : {0.01, 0.3, 1.0, 3.0})
    {
        const Complex z = onUnitCircle(omega);
        // std::norm gives |H|^2, so the stage's magnitude is the squared second-order Butterworth
        // magnitude scaled by that gain.
        EXPECT_NEAR(std::abs(low.evaluate(z)),
                    std::norm(reference.evaluate(z)) * static_cast<float>(std::sqrt(0.1)), 1e-12);
    }

    // The high-pass form is normalised to unity at Nyquist and puts all four zeros at 1.
    const ZeroPoleGain high = designRationalFilter(0.0f, 2000.0f, 4, false, 0.0f, 48000.0f);
    EXPECT_NEAR(std::abs(high.evaluate(-1.0)), 1.0, 1e-12);
    EXPECT_EQ(high.zeros, std::vector<Complex>(4, Complex(1.0, 0.0)));
}

TEST(DesignRationalFilter, RefusesARateThatCannotPlaceItsRoots)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Zero, negative, NaN and infinite rates raise invalid_argument.
    for (const float fs : {0.0f, -48000.0f, nan, std::numeric_limits<float>::infinity()})
        EXPECT_THROW(designRationalFilter(5.0f, 0.0f, 0, false, 1000.0f, fs), std::invalid_argument)
            << fs;
    // A NaN in the fifth argument raises domain_error, not invalid_argument.
    EXPECT_THROW(designRationalFilter(0.0f, 0.0f, 0, false, nan, 48000.0f), std::domain_error);
    EXPECT_THROW(designRationalFilter(-5.0f, 0.0f, 0, false, 0.0f, 48000.0f),
                 std::invalid_argument);
    // Nothing to place: the rate is not needed.
    EXPECT_NO_THROW(designRationalFilter(0.0f, 0.0f, 0, false, 0.0f, 0.0f));
}

// --- Sections ---------------------------------------------------------------------------------

TEST(ToSections, DeemphasisSplitsIntoAFirstOrderAndASecondOrderSection)
{
    const double fs = 48000.0;
    const ZeroPoleGain design = designRationalFilter(5.0f, 0.0f, 0, false, 1000.0f, 48000.0f);
    // The pole at 1 cancels one zero at 1, which leaves three poles and three zeros to split.
    const std::vector<IirSection> sections = toSections(design);
    ASSERT_EQ(sections.size(), 2u);

    const double p0 = std::exp(-2.0 * pi * 5.0 / fs);
    // A first-order section is padded to three coefficients, holding the real pole and one zero at
    // 1 with unit gain.
    const std::vector<double> firstA{1.0, -p0, 0.0};
    const std::vector<double> firstB{1.0, -1.0, 0.0};
    ASSERT_EQ(sections[0].a.size(), 3u);
    ASSERT_EQ(sections[0].b.size(), 3u);
    for (size_t k = 0; k < 3; ++k)
    {
        EXPECT_NEAR(sections[0].a[k], firstA[k], 1e-15);
        EXPECT_NEAR(sections[0].b[k], firstB[k], 1e-15);
    }

    // Second: gain (z - 1)(z - e^{-w}) / ((z - p1)(z - conj p1)).
    const Complex p1 = std::exp(2.0 * pi * 5.0 / fs * Complex(-0.5, std::sqrt(3.0) / 2.0));
    const double zd = std::exp(-2.0 * pi * 1000.0 / fs);
    // A conjugate pair expands to z^2 - 2 Re(p) z + |p|^2.
    const std::vector<double> secondA{1.0, -2.0 * p1.real(), std::norm(p1)};
    // The whole gain sits in the last section.
    const std::vector<double> secondB{design.gain, -design.gain * (1.0 + zd), design.gain * zd};
    for (size_t k = 0; k < 3; ++k)
    {
        EXPECT_NEAR(sections[1].a[k], secondA[k], 1e-14);
        EXPECT_NEAR(sections[1].b[k], secondB[k], 1e-14);
    }
}

// Designs that toSections must turn into cascades with the same response.
struct SectionCase
{
    // Used as the suffix of the test name.
    const char* name;
    // Builds the design afresh for each test.
    ZeroPoleGain (*make)();
};

const SectionCase sectionCases[] = {
    {"deemphasis48k", [] { return designRationalFilter(5.0f, 0.0f, 0, false, 1000.0f, 48000.0f); }},
    {"deemphasis44k", [] { return designRationalFilter(20.0f, 0.0f, 0, false, 500.0f, 44100.0f); }},
    {"highPassOnly", [] { return designRationalFilter(40.0f, 0.0f, 0, false, 0.0f, 96000.0f); }},
    {"encoderTerm", [] { return designRationalFilter(0.0f, 0.0f, 0, false, 1000.0f, 39191.9f); }},
    {"stageLow", [] { return designRationalFilter(0.0f, 3000.0f, 4, true, 0.0f, 48000.0f); }},
    {"stageHigh", [] { return designRationalFilter(0.0f, 200.0f, 2, false, 0.0f, 48000.0f); }},
    {"lowPass1", [] { return butterworth(0.3, 1, false); }},
    {"lowPass4", [] { return butterworth(0.05, 4, false); }},
    {"lowPass5", [] { return butterworth(1.2, 5, false); }},
    {"highPass2", [] { return butterworth(0.7, 2, true); }},
    {"highPass6", [] { return butterworth(0.02, 6, true); }},
    {"resonator", [] { return resonator(0.8, 0.05); }},
    {"gainOnly",
     []
     {
         // A design with no roots and a gain of -2.
         ZeroPoleGain g;
         g.scale(-2.0);
         return g;
     }},
    {"allCancel",
     []
     {
         // A coincident pole and zero are harmless on the circle, where the samples stay away from
         // 0.5.
         ZeroPoleGain g;
         g.add({Complex(0.5, 0.0)}, {Complex(0.5, 0.0)});
         g.scale(3.0);
         return g;
     }},
};

class ToSectionsResponse : public ::testing::TestWithParam<SectionCase>
{
};

TEST_P(ToSectionsResponse, CascadeMatchesEvaluateAcrossTheCircle)
{
    const ZeroPoleGain design = GetParam().make();
    const std::vector<IirSection> sections = toSections(design);
    ASSERT_FALSE(sections.empty());
    for (const IirSection& s : sections)
    {
        // Every section has three coefficients and a0 = 1, including first-order ones.
        ASSERT_EQ(s.a.size(), 3u);
        ASSERT_EQ(s.b.size(), 3u);
        EXPECT_EQ(s.a[0], 1.0);
    }
    // The bins cover (0, pi) and leave out z = 1 and z = -1, where a pole at 1 sitting on a zero
    // makes evaluate return NaN.
    for (int k = 1; k < 400; ++k)
    {
        const Complex z = onUnitCircle(pi * k / 400.0);
        const Complex expected = design.evaluate(z);
        const Complex actual = cascadeResponse(sections, z);
        // The tolerance is relative for large responses and absolute below magnitude 1.
        EXPECT_NEAR(std::abs(actual - expected), 0.0, 1e-9 * std::max(1.0, std::abs(expected)))
            << "bin " << k;
    }
}

TEST_P(ToSectionsResponse, SinglePolynomialFormMatchesEvaluateAcrossTheCircle)
{
    ZeroPoleGain design = GetParam().make();
    // toPolynomials is called on a non-const object, so the reference response comes from an
    // untouched copy.
    const ZeroPoleGain original = design;
    std::vector<double> a;
    std::vector<double> b;
    design.toPolynomials(a, b);
    ASSERT_EQ(a[0], 1.0);
    for (int k = 1; k < 100; ++k)
    {
        const Complex z = onUnitCircle(pi * k / 100.0);
        Complex num = 0.0;
        Complex den = 0.0;
        // Horner's rule in z: the coefficients run from the highest power down, with the monic
        // term first.
        for (const double c : b)
            num = num * z + c;
        for (const double c : a)
            den = den * z + c;
        const Complex actual = num / den;
        const Complex expected = original.evaluate(z);
        // The expanded polynomials of high-order designs are ill-conditioned; this checks the
        // form, not the rounding.
        EXPECT_NEAR(std::abs(actual - expected), 0.0, 1e-5 * std::max(1.0, std::abs(expected)));
    }
}

INSTANTIATE_TEST_SUITE_P(Designs, ToSectionsResponse, ::testing::ValuesIn(sectionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ToSections, LastSectionHoldsThePolesNearestTheUnitCircle)
{
    // A sixth-order low-pass has three conjugate pairs and no real pole.
    const ZeroPoleGain design = butterworth(0.1, 6, false);
    const std::vector<IirSection> sections = toSections(design);
    ASSERT_EQ(sections.size(), 3u);
    // a2 of a conjugate-pair section is |p|^2: increasing towards the last section.
    EXPECT_LT(sections[0].a[2], sections[1].a[2]);
    EXPECT_LT(sections[1].a[2], sections[2].a[2]);
    // The largest |p|^2 belongs to the pole nearest the unit circle.
    double nearest = 0.0;
    for (const Complex p : design.poles)
        nearest = std::max(nearest, std::norm(p));
    EXPECT_NEAR(sections[2].a[2], nearest, 1e-14);
}

TEST(ToSections, RefusesRecordsItCannotSplit)
{
    // Two poles against one zero.
    ZeroPoleGain morePoles;
    morePoles.add({0.5, 0.25}, {1.0});
    EXPECT_THROW(toSections(morePoles), std::invalid_argument);

    ZeroPoleGain moreZeros;
    // One pole against three zeros.
    moreZeros.add({0.5}, {1.0, -1.0, 0.3});
    EXPECT_THROW(toSections(moreZeros), std::invalid_argument);

    ZeroPoleGain lonelyComplexPole;
    // A complex pole whose conjugate is missing cannot form a real section.
    lonelyComplexPole.add({Complex(0.5, 0.3), 0.2}, {1.0, -1.0});
    EXPECT_THROW(toSections(lonelyComplexPole), std::invalid_argument);

    // One real pole nearer the unit circle than a conjugate pair would share a section with one
    // member of the pair.
    ZeroPoleGain mixed;
    mixed.add({0.99, Complex(0.2, 0.3), Complex(0.2, -0.3)}, {1.0, -1.0, 0.0});
    EXPECT_THROW(toSections(mixed), std::invalid_argument);
}

// --- Polynomials ------------------------------------------------------------------------------

TEST(Polynomials, FromRootsEvaluatesToTheRootProduct)
{
    // The conjugate pair and the real roots keep every coefficient real.
    const std::vector<Complex> roots{Complex(0.5, 0.5), Complex(0.5, -0.5), -0.25, 2.0};
    const std::vector<double> c = polynomialFromRoots(roots);
    ASSERT_EQ(c.size(), 5u);
    // The polynomial is monic, with the highest power first.
    EXPECT_EQ(c[0], 1.0);
    for (const Complex z : {Complex(0.1, 0.0), Complex(-1.3, 0.4), Complex(0.0, 2.0)})
    {
        Complex horner = 0.0;
        for (const double k : c)
            horner = horner * z + k;
        Complex product = 1.0;
        for (const Complex r : roots)
            product *= z - r;
        EXPECT_NEAR(std::abs(horner - product), 0.0, 1e-12);
    }
    // No roots give the constant polynomial 1.
    EXPECT_EQ(polynomialFromRoots({}), std::vector<double>{1.0});
}

TEST(Polynomials, MultiplyIsTheConvolutionOfTheCoefficients)
{
    const std::vector<Complex> p{1.0, Complex(0.0, 2.0), -3.0};
    const std::vector<Complex> q{Complex(2.0, 1.0), 4.0};
    const std::vector<Complex> r = multiplyPolynomials(p, q);
    // Lengths 3 and 2 give 3 + 2 - 1 = 4 coefficients.
    ASSERT_EQ(r.size(), 4u);
    for (const Complex z : {Complex(0.3, 0.0), Complex(-1.0, 0.7)})
    {
        auto eval = [z](const std::vector<Complex>& c)
        {
            Complex v = 0.0;
            for (const Complex k : c)
                v = v * z + k;
            return v;
        };
        EXPECT_NEAR(std::abs(eval(r) - eval(p) * eval(q)), 0.0, 1e-12);
    }
    // An empty factor yields an empty list, not a zero polynomial.
    EXPECT_TRUE(multiplyPolynomials({}, q).empty());
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
