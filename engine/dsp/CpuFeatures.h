#pragma once

namespace korvat {

// True when the processor runs AVX2 and FMA instructions. The vector kernels are written for such
// a processor and fall back to portable loops elsewhere; the answer is read once per process.
bool haveAvx2Fma();

} // namespace korvat
