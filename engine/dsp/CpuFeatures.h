#pragma once

namespace korvat {

// True when the processor runs AVX2 and FMA instructions. The vector kernels are written for such
// a processor and fall back to portable loops elsewhere; the answer is read once per process.
bool haveAvx2Fma();

// True when the processor (and the system, which must save the wider registers) runs the AVX-512
// foundation and doubleword/quadword instructions. Read once per process.
bool haveAvx512();

} // namespace korvat
