# Precompiled headers, with clang (the asan tree): JUCE's module headers are more than half of the
# compile time of a JUCE-based source of ours, GoogleTest's and the standard library's a large part
# of a test's. Each target parses them once into its precompiled header (with the target's own
# flags and definitions) and its sources start from it. GCC's precompiled header is an image of
# its whole parse (350 MB with JUCE's headers, 100 MB with the standard and test headers) that
# every source loads in full: measured, that costs about what it saves, so the GCC trees compile
# without.
#
# korvat_precompile_headers(<target> [JUCE] [TESTS])
#   JUCE:  the JUCE module headers our code includes.
#   TESTS: GoogleTest's header.
# The standard headers that most of our sources include come with both. Sources that must compile
# without them (JUCE's own module sources, which include their modules' implementation files in a
# set order) carry SKIP_PRECOMPILE_HEADERS.
set(KORVAT_PCH_STANDARD <algorithm> <array> <atomic> <chrono> <cmath> <complex> <cstdint>
    <functional> <limits> <memory> <mutex> <numbers> <random> <string> <thread> <vector>)
set(KORVAT_PCH_JUCE <juce_gui_basics/juce_gui_basics.h> <juce_audio_processors/juce_audio_processors.h>
    <juce_audio_devices/juce_audio_devices.h> <juce_audio_formats/juce_audio_formats.h>)

function(korvat_precompile_headers target)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        return()
    endif()
    cmake_parse_arguments(PARSE_ARGV 1 arg "JUCE;TESTS" "" "")
    set(headers ${KORVAT_PCH_STANDARD})
    if(arg_JUCE)
        list(APPEND headers ${KORVAT_PCH_JUCE})
    endif()
    if(arg_TESTS)
        list(APPEND headers <gtest/gtest.h>)
    endif()
    target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
