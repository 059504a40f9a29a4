#pragma once

// GCC 12 reports the deliberately undefined source lanes inside its own AVX-512 intrinsics (casts,
// broadcasts, minimum and maximum, conversions, rounding, unpacks and lane shuffles) as
// uninitialised once they are inlined. Code that uses those intrinsics sits between these two.
#if defined(__clang__)
#define KORVAT_AVX512_WARNINGS_OFF                                                                 \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")
#else
#define KORVAT_AVX512_WARNINGS_OFF                                                                 \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")          \
        _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#endif
#define KORVAT_AVX512_WARNINGS_ON _Pragma("GCC diagnostic pop")
