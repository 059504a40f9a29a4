#pragma once

namespace korvat {

// Which instruction sets the engine's kernels may use. Each kernel has a vector path written for
// an x86-64 processor with AVX2 and FMA (some also one for AVX-512, some a 256-bit one that needs
// only AVX) and a portable path for any x86-64 processor; it asks these functions which to run.
//
// The environment variable KORVAT_PORTABLE_KERNELS set to anything but "" or "0" makes all of
// them answer false, so that every kernel takes its portable path, as on a processor without the
// wider instructions; it is read once per process, on the first question. The processor's own
// answers are read once per process as well. Every function is safe from any thread, also from a
// static initialiser of another object.

// True when the kernels may use AVX2 and FMA.
bool haveAvx2Fma();

// True when the kernels may use the AVX-512 foundation and doubleword/quadword instructions (the
// system must save the wider registers as well).
bool haveAvx512();

// True when the kernels may use AVX (256-bit float arithmetic without FMA).
bool haveAvx();

// For tests that hold a kernel's paths to the same results in one process: while an object of
// this class lives, every kernel takes its portable path. Objects may nest. Create and destroy
// them only while no other thread runs kernels.
class PortableKernels
{
public:
    PortableKernels();
    ~PortableKernels();
    PortableKernels(const PortableKernels&) = delete;
    PortableKernels& operator=(const PortableKernels&) = delete;
};

} // namespace korvat
