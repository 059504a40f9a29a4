#pragma once

#include <string>
#include <vector>

#include "engine/model/ArrayModel.h"
#include "engine/model/EncoderDesign.h"

namespace korvat
{

// Everything that decides the module's calibration resources. The generator (tools/calibgen)
// writes them from these parameters, and the tests regenerate them to check that the committed
// files still follow from the code.
struct CalibrationParameters
{
    double radius = 0.0625;
    int capsules = 84;
    int layoutIterations = 3000;
    int rows = 97;
    // rad/m, the table's row step.
    double wavenumberStep = 0.0;
    EncoderDesign encoder;
};

CalibrationParameters velkaronCalibration();

// The capsule layout as stored: (azimuth, elevation) float pairs in radians.
std::vector<float> designLayoutTable(const CalibrationParameters& parameters);

// One row g of the tables, for the array built from the stored layout: dbRow receives
// tableChannels floats, encoderRow tableChannels x capsules (real, imaginary) float pairs.
void designCalibrationRow(const ArrayModel& model, const CalibrationParameters& parameters, int g,
                          float* dbRow, float* encoderRow);

// The sector matrix of an order as stored: row-major floats.
std::vector<float> sectorMatrixTable(int order);

// The manifest's lines describing the design (without the checksums).
std::string calibrationDescription(const CalibrationParameters& parameters);

} // namespace korvat
