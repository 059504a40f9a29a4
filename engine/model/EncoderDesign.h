#pragma once

#include <complex>
#include <vector>

#include "engine/model/ArrayModel.h"

namespace korvat
{

// Design of the calibrated encoder of a spherical array: per wavenumber, a complex matrix from the
// capsule spectra to the SN3D/ACN spectra of the sound field at the array's centre, and the
// encoding error of every channel.
//
// The encoder is the minimum mean-square-error (Wiener) estimate of the ideal channels under a
// diffuse-field prior (plane waves from all directions, uncorrelated, equal power) plus white
// sensor noise of the same power in every capsule:
//   E = C_ap (C_pp + noise I)^-1,
// with C_pp the capsules' diffuse cross-spectra (free-field pressure of unit power) and C_ap the
// cross-spectra between the ideal channels and the capsules, both in closed form from the rigid
// sphere's modes. The noise term is the regularisation: a channel whose modal strength falls
// below it is shrunk towards zero instead of amplifying noise, which is what limits each order at
// low wavenumbers. The term is chosen per order: small for orders 0 and 1 so that they stay
// full down to the lowest rows, and for the higher orders large enough that each order fades in
// over several rows rather than within one, which keeps the encoder's responses short in time.
//
// Orders 0 and 1 are then equalised to the diffuse field: each row is scaled so that the encoded
// channel's direction-averaged power equals the ideal one (1 / (2n + 1) in SN3D). Above the
// frequency where the array stops resolving the field this keeps their level right where a
// Wiener estimate would shrink it; below it the scale is close to 1.
struct EncoderDesign
{
    // Ambisonic order of the designed channels.
    int order = 5;
    // Per order n = 0 .. order: the white sensor-noise power per capsule, relative to the
    // free-field pressure power, assumed by the estimate of the order's channels (each channel's
    // estimate is separate, so each order may assume its own). Missing entries count as 0.
    std::vector<double> sensorNoise;
    // Orders 0 and 1 report their waveform error in the table while it is at most this (dB, the
    // array resolves the field); above it they report the diffuse-field level error.
    double resolvedLimitDb = -10.0;
    // Lower bound of every error in dB (an exact channel would give minus infinity).
    double errorFloorDb = -120.0;
};

struct EncoderRowDesign
{
    // channels x capsules, row-major.
    std::vector<std::complex<double>> gains;
    // Per channel: 10 log10 of the direction average of |encoded - ideal|^2 over that of
    // |ideal|^2 for single plane waves (exact average, in closed form).
    std::vector<double> waveformErrorDb;
    // Per channel: 20 log10 |sqrt(encoded diffuse power / ideal diffuse power) - 1|, the error of
    // the direction-averaged level.
    std::vector<double> levelErrorDb;
    // Per channel: the value for the error table. Orders above 1: the waveform error. Orders 0
    // and 1: the waveform error while it is at most resolvedLimitDb, else the level error, since
    // their level is equalised to the diffuse field and a per-bin waveform error above that point
    // does not make them less usable.
    std::vector<double> tableDb;
    // Per channel: the diffuse-field scale applied (1 for orders above 1).
    std::vector<double> diffuseGain;
};

// One wavenumber k (rad/m) of the design.
EncoderRowDesign designEncoderRow(const ArrayModel& model, double k, const EncoderDesign& design);

// Direction-averaged error of any encoder row (capsuleCount complex gains) for ACN channel acn at
// wavenumber k: 10 log10 of mean |encoded - ideal|^2 over mean |ideal|^2, in closed form.
double encoderWaveformErrorDb(const ArrayModel& model, double k, int acn,
                              const std::vector<std::complex<double>>& gains);

} // namespace korvat
