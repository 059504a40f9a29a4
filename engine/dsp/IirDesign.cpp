#include "engine/dsp/IirDesign.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace korvat
{

using Complex = std::complex<double>;
using Roots = std::vector<Complex>;

namespace
{

bool lexicographicLess(Complex p, Complex q)
{
    return p.real() < q.real() || (p.real() == q.real() && p.imag() < q.imag());
}

// | |p| - 1 |: how near a root lies to the unit circle.
double closerToUnitCircle(Complex p)
{
    return std::abs(std::abs(p) - 1.0);
}

bool isReal(Complex p)
{
    return p.imag() == 0.0;
}

// Walks both lists from the front with one index each and drops a pole and a zero when they meet
// with equal values. The lists are not sorted first, so only pairs that meet in this walk cancel.
void cancelCommonRoots(Roots& poles, Roots& zeros)
{
    Roots keptPoles;
    Roots keptZeros;
    size_t p = 0;
    size_t z = 0;
    while (p < poles.size() || z < zeros.size())
    {
        if (p < poles.size() && z < zeros.size() && poles[p] == zeros[z])
        {
            ++p;
            ++z;
        }
        else if (z >= zeros.size() || (p < poles.size() && lexicographicLess(poles[p], zeros[z])))
        {
            keptPoles.push_back(poles[p++]);
        }
        else
        {
            keptZeros.push_back(zeros[z++]);
        }
    }
    poles = std::move(keptPoles);
    zeros = std::move(keptZeros);
}

// Keeps one root of every conjugate pair: each non-real root claims the later unclaimed root
// nearest its conjugate. A non-real root whose partner is missing, or is not its conjugate, has
// no place in a real-coefficient section.
Roots conjugateRepresentatives(const Roots& roots)
{
    std::vector<bool> taken(roots.size(), false);
    Roots representatives;
    for (size_t i = 0; i < roots.size(); ++i)
    {
        if (taken[i])
            continue;
        representatives.push_back(roots[i]);
        if (isReal(roots[i]))
            continue;
        const Complex conjugate = std::conj(roots[i]);
        size_t partner = roots.size();
        double nearest = std::numeric_limits<double>::infinity();
        for (size_t k = i + 1; k < roots.size(); ++k)
        {
            const double distance = std::abs(roots[k] - conjugate);
            if (!taken[k] && distance < nearest)
            {
                nearest = distance;
                partner = k;
            }
        }
        // The design functions build exact conjugates; allow for a caller's rounding.
        const double tolerance = 1e-9 * std::max(1.0, std::abs(roots[i]));
        if (partner == roots.size() || !(nearest <= tolerance))
            throw std::invalid_argument("toSections: a non-real root has no conjugate partner");
        taken[partner] = true;
    }
    return representatives;
}

Roots expandConjugates(const Roots& roots)
{
    Roots expanded;
    for (const Complex r : roots)
    {
        if (isReal(r))
        {
            expanded.push_back(r);
        }
        else
        {
            expanded.emplace_back(r.real(), std::abs(r.imag()));
            expanded.emplace_back(r.real(), -std::abs(r.imag()));
        }
    }
    return expanded;
}

// At every scan position holding a real root, the next real root further on moves to the scan
// position and the roots in between shift back by one. The real roots end up contiguous from
// where the first one stood; conjugate pairs stay adjacent.
void gatherRealRoots(Roots& roots)
{
    for (size_t pos = 0; pos < roots.size(); ++pos)
    {
        if (!isReal(roots[pos]))
            continue;
        auto later =
            std::find_if(roots.begin() + static_cast<std::ptrdiff_t>(pos) + 1, roots.end(), isReal);
        if (later != roots.end())
            std::rotate(roots.begin() + static_cast<std::ptrdiff_t>(pos), later, later + 1);
    }
}

// A section's roots must be one real root, two real roots or an exact conjugate pair; anything
// else would lose the imaginary parts when the coefficients are formed.
bool formsRealSection(const Roots& roots)
{
    if (roots.size() < 2)
        return roots.empty() || isReal(roots[0]);
    if (isReal(roots[0]) && isReal(roots[1]))
        return true;
    return roots[0] == std::conj(roots[1]);
}

// Unity gain at z0, or a design error when the response there is zero or not finite.
void normaliseAt(ZeroPoleGain& design, Complex z0, const char* what)
{
    const double magnitude = std::abs(design.evaluate(z0));
    if (!(magnitude > 0.0) || !std::isfinite(magnitude))
        throw std::domain_error(what);
    design.scale(1.0 / magnitude);
}

} // namespace

void ZeroPoleGain::addMapped(Roots newPoles, Roots newZeros)
{
    for (const Complex s : newZeros)
        zeros.push_back(std::exp(s));
    for (const Complex s : newPoles)
        poles.push_back(std::exp(s));
}

void ZeroPoleGain::add(Roots newPoles, Roots newZeros)
{
    zeros.insert(zeros.end(), newZeros.begin(), newZeros.end());
    poles.insert(poles.end(), newPoles.begin(), newPoles.end());
}

void ZeroPoleGain::scale(double factor)
{
    gain *= factor;
}

void ZeroPoleGain::cascade(const ZeroPoleGain& other)
{
    poles.insert(poles.end(), other.poles.begin(), other.poles.end());
    zeros.insert(zeros.end(), other.zeros.begin(), other.zeros.end());
    gain *= other.gain;
}

Complex ZeroPoleGain::evaluate(Complex z) const
{
    Complex numerator = 1.0;
    for (const Complex zero : zeros)
        numerator *= z - zero;
    Complex denominator = 1.0;
    for (const Complex pole : poles)
        denominator *= z - pole;

    const double nr = numerator.real();
    const double ni = numerator.imag();
    const double dr = denominator.real();
    const double di = denominator.imag();
    if (dr == 0.0 && di == 0.0)
    {
        // On a pole: infinite, or indeterminate where a zero sits on it too.
        const double inf = std::numeric_limits<double>::infinity();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return (nr == 0.0 && ni == 0.0) || std::isnan(nr) || std::isnan(ni) ? Complex(nan, nan)
                                                                            : Complex(inf, inf);
    }

    // Smith's method: divide by the larger of |Re D| and |Im D| first. A NaN in D takes the
    // second branch and makes both parts NaN.
    Complex quotient;
    if (std::abs(dr) >= std::abs(di))
    {
        const double r = di / dr;
        const double d = dr + di * r;
        quotient = Complex((nr + ni * r) / d, (ni - nr * r) / d);
    }
    else
    {
        const double r = dr / di;
        const double d = di + dr * r;
        quotient = Complex((nr * r + ni) / d, (ni * r - nr) / d);
    }
    return quotient * gain;
}

void ZeroPoleGain::toPolynomials(std::vector<double>& a, std::vector<double>& b)
{
    std::sort(poles.begin(), poles.end(), lexicographicLess);
    std::sort(zeros.begin(), zeros.end(), lexicographicLess);
    cancelCommonRoots(poles, zeros);
    a = polynomialFromRoots(poles);
    b = polynomialFromRoots(zeros);
    const double a0 = a[0];
    for (double& coefficient : a)
        coefficient /= a0;
    for (double& coefficient : b)
        coefficient *= gain / a0;
}

ZeroPoleGain butterworth(double cutoff, int order, bool highPass)
{
    if (!(cutoff > 0.0) || !std::isfinite(cutoff) || order < 0)
        throw std::invalid_argument("butterworth: cutoff must be positive and finite, order >= 0");

    const double pi = std::numbers::pi;
    Roots analogPoles;
    if (order % 2 == 1)
        analogPoles.emplace_back(-cutoff, 0.0);
    const double offset = order % 2 == 1 ? pi / order : pi / (2.0 * std::max(order, 1));
    for (int i = 0; i < order / 2; ++i)
    {
        const double theta = i * pi / order + offset;
        analogPoles.emplace_back(-cutoff * std::cos(theta), cutoff * std::sin(theta));
        analogPoles.emplace_back(-cutoff * std::cos(theta), -cutoff * std::sin(theta));
    }

    ZeroPoleGain design;
    design.addMapped(analogPoles, {});
    design.add({}, Roots(static_cast<size_t>(order), Complex(highPass ? 1.0 : -1.0, 0.0)));
    normaliseAt(design, Complex(highPass ? -1.0 : 1.0, 0.0),
                "butterworth: the response cannot be normalised");
    return design;
}

ZeroPoleGain resonator(double a, double b)
{
    ZeroPoleGain design;
    design.addMapped({Complex(-b / 2.0, a), Complex(-b / 2.0, -a)},
                     {Complex(0.0, a), Complex(0.0, -a)});
    return design;
}

ZeroPoleGain designRationalFilter(float highPassHz, float stageHz, int stageOrder, bool lowPass,
                                  float deemphasisHz, float fs)
{
    const bool usesRate =
        highPassHz != 0.0f || deemphasisHz != 0.0f || (stageHz != 0.0f && stageOrder != 0);
    if (usesRate && (!(fs > 0.0f) || !std::isfinite(fs)))
        throw std::invalid_argument("designRationalFilter: the sample rate must be positive");

    // Radians per sample.
    const double toAngular = 2.0 * std::numbers::pi / static_cast<double>(fs);
    ZeroPoleGain design;
    if (highPassHz != 0.0f)
        design.cascade(butterworth(toAngular * highPassHz, 3, true));
    if (deemphasisHz != 0.0f)
        design.addMapped({Complex(0.0, 0.0)}, {Complex(-toAngular * deemphasisHz, 0.0)});
    normaliseAt(design, Complex(-1.0, 0.0),
                "designRationalFilter: the response cannot be normalised");

    if (stageHz != 0.0f && stageOrder != 0)
    {
        const ZeroPoleGain stage = butterworth(toAngular * stageHz, stageOrder / 2, !lowPass);
        design.cascade(stage);
        design.cascade(stage);
        if (lowPass)
            design.scale(static_cast<double>(static_cast<float>(std::sqrt(0.1))));
    }
    return design;
}

std::vector<IirSection> toSections(const ZeroPoleGain& design)
{
    if (design.poles.size() != design.zeros.size())
        throw std::invalid_argument("toSections: the pole and zero counts differ");

    Roots poles = design.poles;
    Roots zeros = design.zeros;
    cancelCommonRoots(poles, zeros);

    Roots poleRepresentatives = conjugateRepresentatives(poles);
    Roots zeroRepresentatives = conjugateRepresentatives(zeros);
    std::stable_sort(poleRepresentatives.begin(), poleRepresentatives.end(),
                     [](Complex p, Complex q)
                     { return closerToUnitCircle(p) < closerToUnitCircle(q); });
    poles = expandConjugates(poleRepresentatives);
    zeros = expandConjugates(zeroRepresentatives);
    gatherRealRoots(poles);
    gatherRealRoots(zeros);

    // Pair every pole position 0, 2, 4, ... with the nearest free zero position (the lower one on
    // a tie); a zero entry may be absent when the zero list has an odd length.
    struct ZeroEntry
    {
        Complex value;
        bool present;
    };
    std::vector<ZeroEntry> matched;
    std::vector<bool> taken(zeros.size(), false);
    auto appendZeroPair = [&](size_t v)
    {
        taken[v] = true;
        matched.push_back({zeros[v], true});
        matched.push_back(v + 1 < zeros.size() ? ZeroEntry{zeros[v + 1], true}
                                               : ZeroEntry{Complex(), false});
    };
    for (size_t q = 0; q < poles.size(); q += 2)
    {
        size_t chosen = zeros.size();
        double nearest = 0.0;
        for (size_t v = 0; v < zeros.size(); v += 2)
        {
            const double distance = std::abs(zeros[v] - poles[q]);
            if (!taken[v] && (chosen == zeros.size() || distance < nearest))
            {
                chosen = v;
                nearest = distance;
            }
        }
        if (chosen != zeros.size())
            appendZeroPair(chosen);
    }
    for (size_t v = 0; v < zeros.size(); v += 2)
        if (!taken[v])
            appendZeroPair(v);

    // A record whose roots all cancelled still carries its gain.
    if (matched.empty())
        return {IirSection{{1.0, 0.0, 0.0}, {design.gain, 0.0, 0.0}}};

    // Filled from the back, so the first section gets the last poles and the last section the
    // poles nearest the unit circle together with the gain.
    std::vector<IirSection> sections(matched.size() / 2);
    for (size_t w = matched.size(); w >= 2; w -= 2)
    {
        Roots sectionPoles{poles[w - 2]};
        if (w - 1 < poles.size())
            sectionPoles.push_back(poles[w - 1]);
        Roots sectionZeros{matched[w - 2].value};
        if (matched[w - 1].present)
            sectionZeros.push_back(matched[w - 1].value);
        if (!formsRealSection(sectionPoles) || !formsRealSection(sectionZeros))
            throw std::invalid_argument("toSections: roots cannot be grouped into real sections");

        const std::vector<double> a = polynomialFromRoots(sectionPoles);
        const std::vector<double> b = polynomialFromRoots(sectionZeros);
        IirSection& section = sections[(matched.size() - w) / 2];
        section.a.assign(3, 0.0);
        section.b.assign(3, 0.0);
        std::copy(a.begin(), a.end(), section.a.begin());
        std::copy(b.begin(), b.end(), section.b.begin());
        const double a0 = section.a[0];
        const double numeratorFactor = w == 2 ? design.gain / a0 : 1.0 / a0;
        for (double& coefficient : section.a)
            coefficient /= a0;
        for (double& coefficient : section.b)
            coefficient *= numeratorFactor;
    }
    return sections;
}

std::vector<double> polynomialFromRoots(Roots roots)
{
    std::vector<Complex> product{Complex(1.0, 0.0)};
    for (const Complex r : roots)
        product = multiplyPolynomials(product, {Complex(1.0, 0.0), -r});
    std::vector<double> coefficients(product.size());
    for (size_t i = 0; i < product.size(); ++i)
        coefficients[i] = product[i].real();
    return coefficients;
}

std::vector<Complex> multiplyPolynomials(const std::vector<Complex>& p,
                                         const std::vector<Complex>& q)
{
    if (p.empty() || q.empty())
        return {};
    std::vector<Complex> product(p.size() + q.size() - 1, Complex(0.0, 0.0));
    for (size_t i = 0; i < p.size(); ++i)
        for (size_t k = 0; k < q.size(); ++k)
            product[i + k] += p[i] * q[k];
    return product;
}

} // namespace korvat
