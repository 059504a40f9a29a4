#pragma once

#include <complex>
#include <vector>

namespace korvat
{

// A recursive filter in zero-pole-gain form:
//     H(z) = gain * prod(z - zero) / prod(z - pole).
// Design runs at a node's start, in double precision, for the rate then in force. Analogue
// prototypes are placed in the s-plane in radians per sample and mapped with z = e^s (the
// matched z-transform); zeros at z = +-1 are placed directly in the z-plane.
struct ZeroPoleGain
{
    // Appends e^s of every zero, then e^s of every pole (s-plane values, radians per sample).
    void addMapped(std::vector<std::complex<double>> poles,
                   std::vector<std::complex<double>> zeros);
    // Appends z-plane values unchanged, zeros first.
    void add(std::vector<std::complex<double>> poles, std::vector<std::complex<double>> zeros);
    void scale(double factor);
    // Appends the other record's roots and multiplies the gains: the series connection.
    void cascade(const ZeroPoleGain& other);

    // H(z). The quotient is formed by Smith's method, so it neither overflows nor underflows
    // needlessly. At a pole the result is not finite (infinite, or NaN where a zero coincides
    // with the pole or an input is NaN); callers that use it must test it.
    std::complex<double> evaluate(std::complex<double> z) const;

    // Single-polynomial form, highest power first: a[0] = 1 and b carries the gain. Sorts the
    // roots and cancels equal pole-zero pairs in place.
    void toPolynomials(std::vector<double>& a, std::vector<double>& b);

    std::vector<std::complex<double>> poles;
    std::vector<std::complex<double>> zeros;
    double gain = 1.0;
};

// One second-order (or first-order, a2 = b2 = 0) section of a cascade:
//     y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2], with a0 = 1.
struct IirSection
{
    std::vector<double> a;
    std::vector<double> b;
};

// Butterworth low- or high-pass of the given order; cutoff in radians per sample (> 0).
// Unity gain at 0 Hz for a low-pass, at the Nyquist frequency for a high-pass.
// Throws std::invalid_argument for a cutoff that is not a positive finite number or a negative
// order, and std::domain_error when the normalisation point is not a usable value.
ZeroPoleGain butterworth(double cutoff, int order, bool highPass);

// Zeros e^{+-ia}, poles e^{-b/2 +- ia}, gain 1.
ZeroPoleGain resonator(double a, double b);

// The de-emphasis design: an optional third-order Butterworth high-pass at highPassHz, an
// optional first-order term that rises by 6 dB per octave below deemphasisHz (a pole at z = 1),
// normalised to unity gain at the Nyquist frequency, and an optional squared Butterworth stage
// of order 2 * (stageOrder / 2) at stageHz (low-pass stages 10 dB down) outside that
// normalisation. A frequency of 0 leaves its term out.
// Throws std::invalid_argument for a rate that is not a positive finite number when a term needs
// it, and std::domain_error when the result cannot be normalised.
ZeroPoleGain designRationalFilter(float highPassHz, float stageHz, int stageOrder, bool lowPass,
                                  float deemphasisHz, float fs);

// Splits a design into a cascade of sections with a0 = 1. Equal pole-zero pairs cancel; the last
// section holds the poles nearest the unit circle and carries the gain. A record without roots
// (or whose roots all cancel) gives one section of its gain alone.
// Throws std::invalid_argument for a record with unequal pole and zero counts, or whose non-real
// roots do not come in conjugate pairs that the sections can hold (their coefficients would be
// wrong).
std::vector<IirSection> toSections(const ZeroPoleGain& design);

// Coefficients of prod(z - root), highest power first (leading 1), real parts only.
std::vector<double> polynomialFromRoots(std::vector<std::complex<double>> roots);

// Product of two polynomials given by their coefficients; empty when either is empty.
std::vector<std::complex<double>> multiplyPolynomials(const std::vector<std::complex<double>>& p,
                                                      const std::vector<std::complex<double>>& q);

} // namespace korvat
