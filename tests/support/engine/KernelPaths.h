#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/dsp/Blas.h"
#include "engine/dsp/CpuFeatures.h"

namespace korvat::test
{

// The kernel paths a test can run in this process: the vector paths where the processor has AVX2
// and FMA (and KORVAT_PORTABLE_KERNELS does not force the portable ones), and the portable paths
// always. A test runs a kernel on each and holds every result to the same reference.
enum class KernelPath
{
    vector,
    portable
};

// True when two floats are the same bits (so -0 differs from 0, and NaN equals the same NaN).
inline bool sameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// True when the BLAS library's saxpby rounds alpha x + y once, as a fused multiply-add (OpenBLAS's
// kernels for AVX-512 processors do), rather than rounding the product first as the portable
// paths' definitions do. (1 + 2^-12)^2 - 1 is 2^-11 + 2^-24: a rounded product loses the last
// term, a fused one keeps it. Needs the library loaded.
inline bool blasFusesSaxpby()
{
    constexpr int count = 37; // the library's vector blocks and its tail
    const float a = 1.0f + 0x1p-12f;
    std::vector<float> x(count, a);
    std::vector<float> y(count, -1.0f);
    cblas_saxpby(count, a, x.data(), 1, 1.0f, y.data(), 1);
    for (const float v : y)
        if (v != 0x1p-11f)
            return true;
    return false;
}

inline std::vector<KernelPath> kernelPaths()
{
    std::vector<KernelPath> paths;
    if (haveAvx2Fma())
        paths.push_back(KernelPath::vector);
    paths.push_back(KernelPath::portable);
    return paths;
}

inline std::string kernelPathName(KernelPath path)
{
    return path == KernelPath::vector ? "vector" : "portable";
}

// Every kernel on the given path for the lifetime of the object.
class ScopedKernelPath
{
public:
    explicit ScopedKernelPath(KernelPath path)
    {
        if (path == KernelPath::portable)
            forced.emplace();
    }

private:
    std::optional<PortableKernels> forced;
};

} // namespace korvat::test
