#pragma once

#include "engine/model/ArrayModel.h"

namespace korvat
{

// The physical model of the module's array (model 2 of micSpecs): its radius and the capsule
// layout carried by the module's resources. Built on first use (thread-safe) and immutable.
const ArrayModel& velkaronArray();

// The capsule directions of the module's resources, in capsule order.
std::vector<UnitVector> embeddedCapsuleLayout();

} // namespace korvat
