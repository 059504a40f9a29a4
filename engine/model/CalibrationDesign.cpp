/*
 * Turns the calibration parameters into the stored resources: a layout table from the
 * Coulomb-minimised capsule layout, one row of the dB and encoder tables per call, the sector
 * matrices narrowed to float, and the manifest text. velkaronCalibration fixes the one parameter
 * set that all of these read. designCalibrationRow works on an ArrayModel that the caller builds
 * from the stored layout, so the layout table comes first and every row after it. All design work
 * runs in double precision, and values are rounded to float only when they are written into the
 * output.
 */
#include "engine/model/CalibrationDesign.h"

#include <cstdio>

#include "engine/encoder/Wavenumbers.h"
#include "engine/model/CapsuleLayout.h"
#include "engine/model/SectorMatrixDesign.h"

namespace korvat
{

// Sets every field explicitly instead of relying on the struct's defaults, which matters most for
// the wavenumber step (0 by default) and the encoder's noise terms, which have no useful default.
CalibrationParameters velkaronCalibration()
{
    CalibrationParameters parameters;
    parameters.radius = 0.0625;
    parameters.capsules = 84;
    parameters.layoutIterations = 3000;
    parameters.rows = 97;
    // Row g is designed at k = g * step, so row 0 is the k = 0 row and the last of 97 rows sits at
    // 96 steps.
    parameters.wavenumberStep = tableWavenumberStep;
    // Order 5 gives (5 + 1)^2 = 36 channels, the 36 in the encoder and dB table shapes of the
    // description.
    parameters.encoder.order = 5;
    // Sensor-noise terms per order. Orders 0 and 1: -40 dB, so that they are unshrunk down to the
    // first row. Orders 2 to 5: each order enters where its modal strength reaches the term,
    // here at about 0.6, 1.0, 1.2 and 1.8 kHz (error below -4 dB), over several rows, which keeps
    // every gain's response in time within a quarter of the interpolation's period; the noise
    // gain stays within about 3.3 (order 5) against 0.11 for the omni.
    parameters.encoder.sensorNoise = {1e-4, 1e-4, 0.1, 0.03, 5e-3, 2e-3};
    // With -10 dB, an order-1 channel whose waveform error is -8 dB reports its level error in the
    // table instead.
    parameters.encoder.resolvedLimitDb = -10.0;
    // An exact channel reports -120 dB rather than minus infinity.
    parameters.encoder.errorFloorDb = -120.0;
    return parameters;
}

std::vector<float> designLayoutTable(const CalibrationParameters& parameters)
{
    // The layout is redesigned from the Fibonacci start on every call, and designCapsuleLayout is
    // deterministic, so the same parameters reproduce the same table.
    return layoutTable(designCapsuleLayout(parameters.capsules, parameters.layoutIterations));
}

void designCalibrationRow(const ArrayModel& model, const CalibrationParameters& parameters, int g,
                          float* dbRow, float* encoderRow)
{
    // The channel count comes from the row itself, (order + 1)^2, so dbRow must hold that many
    // floats and encoderRow twice channels x capsules.
    const EncoderRowDesign row =
        designEncoderRow(model, g * parameters.wavenumberStep, parameters.encoder);
    const int channels = static_cast<int>(row.tableDb.size());
    const int capsules = model.capsuleCount();
    for (int c = 0; c < channels; ++c)
    {
        dbRow[c] = static_cast<float>(row.tableDb[c]);
        for (int q = 0; q < capsules; ++q)
        {
            // Real and imaginary parts are interleaved: channel c, capsule q land at floats 2 (c Q
            // + q) and the one after; with Q = 84, c = 1, q = 2 gives 172 and 173.
            encoderRow[2 * (c * capsules + q)] =
                static_cast<float>(row.gains[c * capsules + q].real());
            encoderRow[2 * (c * capsules + q) + 1] =
                static_cast<float>(row.gains[c * capsules + q].imag());
        }
    }
}

std::vector<float> sectorMatrixTable(int order)
{
    // The matrix is designed in double precision and each entry is rounded to float once, here.
    const std::vector<double> matrix = designSectorMatrix(sectorLayout(order));
    return std::vector<float>(matrix.begin(), matrix.end());
}

std::string calibrationDescription(const CalibrationParameters& parameters)
{
    // Joins the per-order noise terms with ", " and no separator before the first; %.6g prints
    // 1e-4 as 0.0001 and 5e-3 as 0.005.
    std::string noiseTerms;
    for (double term : parameters.encoder.sensorNoise)
    {
        char number[32];
        std::snprintf(number, sizeof number, "%s%.6g", noiseTerms.empty() ? "" : ", ", term);
        noiseTerms += number;
    }
    // snprintf truncates the text to this fixed 4096-byte buffer.
    char text[4096];
    // The arguments follow the order of the conversions: the capsule count three times (sentence,
    // layout shape, encoder shape), the row count three times (row line, encoder table, dB table),
    // and the error floor before the resolved limit.
    std::snprintf(
        text, sizeof text,
        "array: rigid sphere, radius %.4f m, %d omnidirectional pressure capsules\n"
        "layout: capsuleLayout.f32, float[%d][2] (azimuth, elevation) in radians; Coulomb energy\n"
        "  minimum by %d projected gradient steps from a Fibonacci spiral\n"
        "physics: surface pressure sum_n (2n+1) i^n b_n(kR) P_n(cos gamma),\n"
        "  b_n = -i / ((kR)^2 h_n^(2)'(kR)), orders up to ceil(kR) + 10; spectra of forward\n"
        "  transforms with kernel e^{-i omega t} (a wave from d reaches the capsule facing d "
        "first)\n"
        "rows: %d, row g at wavenumber k = g * %.5f rad/m\n"
        "encoderTable: encoderTable.f32, float[%d][36][%d][2] (real, imaginary); SN3D, ACN, no\n"
        "  Condon-Shortley phase; channel = sum over capsules of gain * capsule spectrum\n"
        "encoder: minimum mean-square-error estimate of the sound field's SN3D channels at the\n"
        "  centre under a diffuse-field prior (uncorrelated plane waves from all directions,\n"
        "  unit free-field pressure power) plus white sensor noise per capsule, its power chosen\n"
        "  per order (one estimate per channel): %s for orders 0 to 5; orders 0 and 1\n"
        "  then scaled per row so that their diffuse-field power equals the ideal 1/(2n+1)\n"
        "dbTable: dbTable.f32, float[%d][36], dB, floor %.1f dB; orders 2 to 5: 10 log10 of the\n"
        "  direction average of |encoded - ideal|^2 over that of |ideal|^2 for single plane waves\n"
        "  (exact average, in closed form); orders 0 and 1: that waveform error while it is at "
        "most\n"
        "  %.1f dB, above it the diffuse-field level error 20 log10 |sqrt(P_encoded / P_ideal) - "
        "1|\n"
        "sectorMatrices: sectorMatrix3.f32 float[24][16], sectorMatrix4.f32 float[24][25],\n"
        "  sectorMatrix5.f32 float[32][36]; rows W, Y, Z, X per sector of the SN3D coefficients "
        "of\n"
        "  s_g and s_g * (y, z, x), s_g = sum_m a_m P_m(d_g . theta); a = (1/6, 0.389, 0.452),\n"
        "  (1/6, 0.399, 0.451, 0.304), (0.125, 0.321, 0.401, 0.340, 0.184)\n",
        parameters.radius, parameters.capsules, parameters.capsules, parameters.layoutIterations,
        parameters.rows, parameters.wavenumberStep, parameters.rows, parameters.capsules,
        noiseTerms.c_str(), parameters.rows, parameters.encoder.errorFloorDb,
        parameters.encoder.resolvedLimitDb);
    // The std::string takes the text up to its terminating null.
    return text;
}

} // namespace korvat
