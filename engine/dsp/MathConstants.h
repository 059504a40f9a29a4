/*
 * Defines the full-turn angle in radians for the DSP code.
 */
#pragma once

#include <numbers>

namespace korvat
{

inline constexpr double twoPi = 2.0 * std::numbers::pi;

} // namespace korvat
