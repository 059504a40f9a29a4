/*
 * Defines the constant calibration data the header declares: the model table with its one record,
 * a 4 x 4 identity, and typed views over the embedded dB and encoder tables. The views are built
 * by casting pointers to the module's read-only resource bytes.
 */
#include "engine/encoder/CalibrationData.h"

#include <stdexcept>

#include "engine/encoder/EmbeddedResources.h"

namespace korvat
{

namespace
{

// The noise table has 41 entries, running from 0 Hz to 40 * 500 = 20000 Hz in the noiseStep set
// below.
MicSpec velkaronSpec()
{
    MicSpec spec;
    spec.name = "velkaron";
    spec.capsules = 84;
    spec.radius = 0.0625f;
    spec.sampleBits = 24;
    spec.pressureScale = 63.2455532033676;
    // Pa / sqrt(Hz) from 0 Hz to 20000 Hz in steps of 500 Hz; the 0 Hz entry is never used.
    spec.noiseDensity = {0,          6.26377e-6, 4.46682e-6, 3.83686e-6, 3.53787e-6, 3.38116e-6,
                         3.29155e-6, 3.23676e-6, 3.20166e-6, 3.17832e-6, 3.16228e-6, 3.14928e-6,
                         3.13157e-6, 3.10388e-6, 3.06363e-6, 3.00988e-6, 2.94287e-6, 2.86381e-6,
                         2.7744e-6,  2.67641e-6, 2.57105e-6, 2.46046e-6, 2.35121e-6, 2.24863e-6,
                         2.15503e-6, 2.07087e-6, 1.99619e-6, 1.93075e-6, 1.8743e-6,  1.82714e-6,
                         1.78967e-6, 1.76211e-6, 1.74458e-6, 1.73719e-6, 1.74051e-6, 1.75688e-6,
                         1.78902e-6, 1.83971e-6, 1.91209e-6, 2.00995e-6, 2.13796e-6};
    spec.noiseStep = 500.0;
    return spec;
}

Matrix identity(int size)
{
    Matrix m(size, size);
    for (int i = 0; i < size; ++i)
        m.row(i)[i] = 1.0f;
    return m;
}

// Reads the resource's first byte as T; the embedding aligns it to 16 bytes. The extents of each
// view below come from the table constants, not from the resource's size.
template <typename T> const T* resourceAs(EmbeddedResource resource)
{
    return reinterpret_cast<const T*>(embeddedResource(resource).data());
}

} // namespace

// Module load builds micSpecs, then identity4x4 (definition order within this file); unloading
// destroys them in reverse.
const std::map<int, MicSpec> micSpecs{{2, velkaronSpec()}};

const Matrix identity4x4 = identity(4);

const ArrayView<2, const float> dbTable{{tableRows, tableChannels},
                                        resourceAs<float>(EmbeddedResource::dbTable)};

// Each file entry is a real then an imaginary float, which is the layout of std::complex<float>.
const ArrayView<3, const std::complex<float>> encoderTable{
    {tableRows, tableChannels, tableCapsules},
    resourceAs<std::complex<float>>(EmbeddedResource::encoderTable)};

const MicSpec* findMicSpec(int modelId)
{
    const auto found = micSpecs.find(modelId);
    // Uses find, so an unknown id gives null and the map is left unchanged.
    return found == micSpecs.end() ? nullptr : &found->second;
}

const MicSpec& requireMicSpec(int modelId, const char* owner)
{
    const MicSpec* spec = findMicSpec(modelId);
    if (spec == nullptr)
        throw std::invalid_argument(std::string(owner) + ": unknown microphone model");
    return *spec;
}

} // namespace korvat
