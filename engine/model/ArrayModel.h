#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/encoder/Direction.h"

namespace korvat
{

// A point on the unit sphere in double precision, for the physics of the array model.
struct UnitVector
{
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

UnitVector toUnitVector(const Direction& d);
// (azimuth, elevation) in radians; azimuth from +x towards +y, elevation up from the xy-plane.
UnitVector fromAzimuthElevation(double azimuth, double elevation);
double dot(const UnitVector& a, const UnitVector& b);

// Number of modal orders kept for a rigid sphere of k * radius = kr: the modal terms fall off
// steeply once n exceeds kr, and ten orders beyond it are negligible at single precision.
int modalOrderCount(double kr);

// Modal coefficients b_n(kr) for n = 0 .. count-1 of a rigid sphere: the surface pressure of a
// unit plane wave is sum_n (2n + 1) i^n b_n(kr) P_n(cos gamma), gamma the angle between the
// point on the surface and the direction the wave comes from.
//
// Sign of time: spectra are those of a forward transform with kernel e^{-i omega t}, so a signal
// that arrives earlier has a phase advance e^{+i omega tau}: the free field of a wave from d is
// e^{+i k d.r} and the scattered wave is outgoing as h_n^(2) = j_n - i y_n. With the Wronskian
// the bracket j_n - j_n' h_n / h_n' reduces to b_n = -i / ((kr)^2 h_n^(2)'(kr)). b_0(0) = 1.
std::vector<std::complex<double>> rigidSphereModes(double kr, int count);

// Legendre polynomials P_0 .. P_{count-1} at x, by Bonnet's recurrence.
void legendrePolynomials(double x, std::span<double> out);

// Physical model of a spherical microphone array: omnidirectional pressure capsules flush on a
// rigid sphere. The model answers what the capsules see, at any wavenumber, for plane waves from
// any direction; it is what the calibration tables are designed from and what tests feed the
// encoders with. Immutable after construction, so any thread may use it.
class ArrayModel
{
public:
    ArrayModel(double radius, std::vector<UnitVector> capsules);

    double radius() const { return sphereRadius; }
    int capsuleCount() const { return static_cast<int>(capsuleDirections.size()); }
    const std::vector<UnitVector>& capsules() const { return capsuleDirections; }

    // Pressure at every capsule (out: capsuleCount values) for a unit plane wave from direction
    // `from` at wavenumber k (rad/m), relative to the free-field pressure at the centre.
    void planeWaveResponse(double k, const UnitVector& from,
                           std::span<std::complex<double>> out) const;

    // Diffuse-field cross-spectra of the capsules, normalised so that the free field's pressure
    // has unit power: out[q * Q + p] = sum_n (2n + 1) |b_n|^2 P_n(u_q . u_p), Q x Q Hermitian
    // (real here).
    void diffuseCovariance(double k, std::span<double> out) const;

private:
    double sphereRadius;
    std::vector<UnitVector> capsuleDirections;
};

// One plane wave for synthesis: the direction it comes from and its signal as it would be
// recorded at the centre of the array with the array absent.
struct PlaneWaveSource
{
    Direction from;
    std::span<const float> signal;
};

// The factor synthesiseCapsuleSignals applies to the capsule responses at hz: 1 up to 0.9 of
// Nyquist, then a raised-cosine fade to 0 at Nyquist, so that nothing folds over.
double nyquistFade(double hz, double sampleRate);

// Capsule signals of the array for a sum of plane waves, as frames x capsules interleaved floats
// (the layout of a Block), as many frames as the longest signal. Each capsule signal is the
// source filtered by the capsule's response, applied without delay: the centre of the array
// stays the time reference, so a wave from d reaches the capsule facing d up to radius / c
// earlier than the centre. The signals are taken as zero outside their length. The responses are
// exact up to 0.9 of the Nyquist frequency and fade to 0 above (a raised-cosine taper that keeps
// the responses short). `celsius` sets the speed of sound (speedOfSound).
//
// With statusBlockFrames > 0 the signals also carry the array's status words as its converter
// sends them: model id `arrayModelId` and `celsius`, embedded by embedStatusWords in blocks of
// statusBlockFrames frames.
std::vector<float> synthesiseCapsuleSignals(const ArrayModel& model,
                                            std::span<const PlaneWaveSource> waves,
                                            double sampleRate, float celsius,
                                            int statusBlockFrames = 0);

// The model id that the 84-capsule array sends in its first status word.
constexpr int arrayModelId = 2;

// Writes five status words into interleaved capsule signals (frames x capsules): the last frame
// of every whole block of blockFrames frames carries them in the least significant bit at 24-bit
// scale of channels 0 ... 79, each sample moved by at most two steps of 2^-23. Every other frame,
// and a partial block at the end, is left as it is.
void embedStatusWords(std::span<float> signals, int capsules, int blockFrames,
                      const std::array<uint16_t, 5>& words);

} // namespace korvat
