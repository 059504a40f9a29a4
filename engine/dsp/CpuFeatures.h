#pragma once

#include <atomic>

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

namespace kernelFeatures
{

// The answers below as bits of one word, with `unknown` set until the first question. The
// kernels ask per call, often per bin, so the answer is a load and a test inline; the word is
// constant-initialised, so a static initialiser may ask before the engine's own have run.
constexpr unsigned avx = 1u;
constexpr unsigned avx2Fma = 2u;
constexpr unsigned avx512 = 4u;
constexpr unsigned unknown = 8u;
extern std::atomic<unsigned> current;

// Reads the processor and the environment, stores the word and returns it.
unsigned read();

inline unsigned get()
{
    const unsigned bits = current.load(std::memory_order_relaxed);
    return (bits & unknown) != 0 ? read() : bits;
}

} // namespace kernelFeatures

// True when the kernels may use AVX2 and FMA.
inline bool haveAvx2Fma()
{
    return (kernelFeatures::get() & kernelFeatures::avx2Fma) != 0;
}

// True when the kernels may use the AVX-512 foundation and doubleword/quadword instructions (the
// system must save the wider registers as well).
inline bool haveAvx512()
{
    return (kernelFeatures::get() & kernelFeatures::avx512) != 0;
}

// True when the kernels may use AVX (256-bit float arithmetic without FMA).
inline bool haveAvx()
{
    return (kernelFeatures::get() & kernelFeatures::avx) != 0;
}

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
