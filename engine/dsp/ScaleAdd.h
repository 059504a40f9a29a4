#pragma once

#include "engine/dsp/ArrayView.h"

namespace korvat
{

// y[i] := a * y[i] + b * x[i] for i < y's length; x holds at least as many floats. y and x may be
// the very same span. Each element is rounded the same way (two products, then their sum, never
// fused) whether it falls in an eight-wide, a four-wide or the scalar part, so the result does
// not depend on the length or the alignment of the span. No state; safe on any thread.
void scaleAdd(const ArrayView<1>& y, float a, const ArrayView<1>& x, float b);

// scaleAdd followed by a copy of y into x, in one pass: afterwards both hold a * y + b * x, each
// element bit for bit what scaleAdd gives. x and y must not overlap unless they are the same span.
void scaleAddIntoBoth(const ArrayView<1>& y, float a, const ArrayView<1>& x, float b);

} // namespace korvat
