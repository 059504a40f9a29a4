#pragma once

#include "engine/dsp/Matrix.h"

namespace korvat
{

// The fixed real matrix that splits an order-n ambisonic vector ((n + 1)^2 channels, SN3D/ACN)
// into G groups of four first-order-like components (W, Y, Z, X), one group per spatial sector:
// 4 G rows x (n + 1)^2 columns. Order 1 is the 4 x 4 identity (equal to identity4x4); order 2
// (16 x 9) is built from the tetrahedral sector rule; orders 3, 4 and 5 (24 x 16, 24 x 25,
// 32 x 36) are carried by the module's resources. Any other order gives an empty (0 x 0) matrix.
//
// The matrices are immutable; the first call builds them under the static-local guard, so any
// thread may call this, also from a static initialiser of another object, though the audio path
// should fetch its matrices before it runs.
const Matrix& sectorMatrix(int order);

} // namespace korvat
