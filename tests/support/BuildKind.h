#pragma once

// The kind of build the tests run in. The sanitizer trees run every check, but over shorter
// stretches of simulated time and with fewer rounds where a test's length buys only statistics:
// the sanitizers look for races and memory errors, which the first seconds of a chain's steady
// state show as well as the last, and the optimised tree runs every test at full length. For clang
// the build defines __SANITIZE_ADDRESS__ itself (it has only __has_feature).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define KORVAT_SANITIZED_BUILD 1
#else
#define KORVAT_SANITIZED_BUILD 0
#endif

// Optimised without a sanitizer: a build that keeps up with real time on an idle processor, and
// whose long-running tests take seconds rather than minutes.
#if defined(NDEBUG) && !KORVAT_SANITIZED_BUILD
#define KORVAT_OPTIMISED_BUILD 1
#else
#define KORVAT_OPTIMISED_BUILD 0
#endif

namespace korvat::test
{

inline constexpr bool sanitizedBuild = KORVAT_SANITIZED_BUILD;
inline constexpr bool optimisedBuild = KORVAT_OPTIMISED_BUILD;

} // namespace korvat::test
