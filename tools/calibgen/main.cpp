// Writes the module's calibration resources: the capsule layout, the encoder and error tables and
// the sector matrices of orders 3 to 5, with a manifest of the design and SHA-256 sums.
//
// Usage: korvat_calibgen <output directory>   (normally resources/calibration)
// Run by hand when the design changes; the output is committed and embedded at build time.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "engine/encoder/CalibrationData.h"
#include "engine/model/CalibrationDesign.h"
#include "engine/model/CapsuleLayout.h"
#include "engine/model/Sha256.h"

namespace
{

// Little-endian float files, which is how this machine stores floats.
bool writeFloats(const std::string& path, const std::vector<float>& values)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()),
              static_cast<std::streamsize>(values.size() * sizeof(float)));
    return static_cast<bool>(out);
}

std::string checksum(const std::vector<float>& values)
{
    return korvat::sha256Hex(std::as_bytes(std::span<const float>(values)));
}

} // namespace

int main(int argc, char** argv)
{
    using namespace korvat;
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
        return 2;
    }
    const std::string directory = argv[1];
    const CalibrationParameters parameters = velkaronCalibration();

    const std::vector<float> layout = designLayoutTable(parameters);
    const ArrayModel model(parameters.radius, layoutFromTable(layout));

    std::vector<float> db(parameters.rows * tableChannels);
    std::vector<float> encoder(parameters.rows * tableChannels * parameters.capsules * 2);
    for (int g = 0; g < parameters.rows; ++g)
        designCalibrationRow(model, parameters, g, &db[g * tableChannels],
                             &encoder[g * tableChannels * parameters.capsules * 2]);

    struct Output
    {
        const char* name;
        std::vector<float> values;
    };
    const Output outputs[] = {{"capsuleLayout.f32", layout},
                              {"dbTable.f32", db},
                              {"encoderTable.f32", encoder},
                              {"sectorMatrix3.f32", sectorMatrixTable(3)},
                              {"sectorMatrix4.f32", sectorMatrixTable(4)},
                              {"sectorMatrix5.f32", sectorMatrixTable(5)}};

    std::string manifest = "# Calibration resources of the 84-capsule array (model 2), written by "
                           "korvat_calibgen\n";
    manifest += calibrationDescription(parameters);
    for (const Output& output : outputs)
    {
        if (!writeFloats(directory + "/" + output.name, output.values))
        {
            std::fprintf(stderr, "cannot write %s/%s\n", directory.c_str(), output.name);
            return 1;
        }
        manifest += std::string("sha256 ") + output.name + " " + checksum(output.values) + "\n";
    }
    std::ofstream(directory + "/manifest.txt") << manifest;
    std::printf("%s", manifest.c_str());
    return 0;
}
