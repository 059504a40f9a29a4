/*
 * Builds the module's array model once, as a function-local static, from micSpec 2's radius and
 * the capsule directions read as a float table from the embedded layout resource.
 */
#include "engine/model/VelkaronArray.h"

#include "engine/encoder/CalibrationData.h"
#include "engine/encoder/EmbeddedResources.h"
#include "engine/model/CapsuleLayout.h"

namespace korvat
{

std::vector<UnitVector> embeddedCapsuleLayout()
{
    const std::span<const std::byte> bytes = embeddedResource(EmbeddedResource::capsuleLayout);
    return layoutFromTable(
        {reinterpret_cast<const float*>(bytes.data()), bytes.size() / sizeof(float)});
}

const ArrayModel& velkaronArray()
{
    static const ArrayModel model(findMicSpec(2)->radius, embeddedCapsuleLayout());
    return model;
}

} // namespace korvat
