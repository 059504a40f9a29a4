#include "engine/dsp/CpuFeatures.h"

namespace korvat {

bool haveAvx2Fma()
{
    // The explicit init makes the query safe from static initialisers that run before libgcc's.
    static const bool supported = []
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return supported;
}

bool haveAvx512()
{
    static const bool supported = []
    {
        __builtin_cpu_init();
        return haveAvx2Fma() && __builtin_cpu_supports("avx512f") &&
               __builtin_cpu_supports("avx512dq");
    }();
    return supported;
}

} // namespace korvat
