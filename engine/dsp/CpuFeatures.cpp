#include "engine/dsp/CpuFeatures.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace korvat {

namespace
{

// The explicit init makes the queries safe from static initialisers that run before libgcc's.
struct ProcessorFeatures
{
    bool avx = false;
    bool avx2Fma = false;
    bool avx512 = false;
};

const ProcessorFeatures& processorFeatures()
{
    static const ProcessorFeatures features = []
    {
        __builtin_cpu_init();
        ProcessorFeatures f;
        f.avx = __builtin_cpu_supports("avx");
        f.avx2Fma = f.avx && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        f.avx512 =
            f.avx2Fma && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
        return f;
    }();
    return features;
}

bool portableKernelsAsked()
{
    static const bool asked = []
    {
        const char* value = std::getenv("KORVAT_PORTABLE_KERNELS");
        return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
    }();
    return asked;
}

// Live PortableKernels objects. Relaxed: they are made and destroyed while no kernel runs.
std::atomic<int> portableScopes{0};

// True when KORVAT_PORTABLE_KERNELS forces the portable paths, or a PortableKernels object lives.
bool portableKernelsForced()
{
    return portableKernelsAsked() || portableScopes.load(std::memory_order_relaxed) > 0;
}

} // namespace

namespace kernelFeatures
{

std::atomic<unsigned> current{unknown};

unsigned read()
{
    unsigned bits = 0;
    if (!portableKernelsForced())
    {
        const ProcessorFeatures& f = processorFeatures();
        bits = (f.avx ? avx : 0u) | (f.avx2Fma ? avx2Fma : 0u) | (f.avx512 ? avx512 : 0u);
    }
    current.store(bits, std::memory_order_relaxed);
    return bits;
}

} // namespace kernelFeatures

PortableKernels::PortableKernels()
{
    portableScopes.fetch_add(1, std::memory_order_relaxed);
    kernelFeatures::read();
}

PortableKernels::~PortableKernels()
{
    portableScopes.fetch_sub(1, std::memory_order_relaxed);
    kernelFeatures::read();
}

} // namespace korvat
