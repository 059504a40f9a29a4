#pragma once

#include "engine/dsp/SplitView.h"
#include "engine/graph/AudioNode.h"

namespace korvat
{

// Ports carry spectra channel-major (channels x bins); the encoders work on one row per bin
// (bins x channels). These move a spectrum between the two with cblas_somatcopy (OpenBLAS must be
// loaded), both planes.

// rows (bins x channels, dense) := channels 0 ... channels - 1 and bins 0 ... bins - 1 of the
// frame, read through the frame's own strides.
void frameToRows(const Frame& frame, int channels, int bins, const SplitView<2>& rows);

// The channel-major planes re and im (channels x bins each, dense) := rows (bins x channels,
// dense).
void rowsToPlanes(const SplitView<2>& rows, float* re, float* im);

} // namespace korvat
