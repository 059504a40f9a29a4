#pragma once

#include <complex>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/dsp/ArrayView.h"
#include "engine/dsp/Matrix.h"
#include "engine/encoder/Wavenumbers.h"

namespace korvat
{

// One microphone-array model.
struct MicSpec
{
    std::string name;
    int32_t capsules = 0;
    // Metres.
    float radius = 0.0f;
    int32_t sampleBits = 0;
    // Pascal at digital full scale (130 dB re 20 uPa).
    double pressureScale = 0.0;
    // Capsule noise density per frequency point, entry i at i * noiseStep Hz.
    std::vector<double> noiseDensity;
    // Hz.
    double noiseStep = 0.0;
};

// The array models by model id; model 2 is the 84-capsule array of radius 0.0625 m. Built at
// module load, never changed afterwards, so every thread may read it without a lock. It is const:
// look models up with findMicSpec (or find), which never insert.
extern const std::map<int, MicSpec> micSpecs;

// The record of a model id, or null for an id the table does not hold.
const MicSpec* findMicSpec(int modelId);

// The record of a model id; throws std::invalid_argument ("<owner>: unknown microphone model")
// for an id the table does not hold.
const MicSpec& requireMicSpec(int modelId, const char* owner);

// 4 x 4 identity: the fixed sector matrix of first-order input. Built at module load right after
// micSpecs (same translation unit, so in that order) and never changed. The plane-wave estimation
// takes the equal matrix from sectorMatrix(1), which does not depend on this object's
// initialisation having run.
extern const Matrix identity4x4;

// Calibration tables, indexed by acoustic wavenumber: row g belongs to k = g * tableWavenumberStep
// (rad/m). Row 96 stands in for every wavenumber above it.
constexpr int tableRows = 97;
constexpr int tableChannels = 36;
constexpr int tableCapsules = 84;

// dbTable(g, c): encoding error of ACN channel c at row g in dB; channels above -4 dB are faded
// and treated as unusable by the encoders. Constant data carried by the module.
extern const ArrayView<2, const float> dbTable;

// encoderTable(g, c, q): complex gain from capsule q to SN3D/ACN channel c at row g; channel c's
// spectrum is the sum over q of gain times capsule spectrum (forward transforms with kernel
// e^{-i omega t}). Constant data carried by the module.
extern const ArrayView<3, const std::complex<float>> encoderTable;

} // namespace korvat
