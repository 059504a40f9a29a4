# korvat_discover_tests(<target> [TIMEOUT <seconds>] [LABELS <label>...] [ENVIRONMENT <var=value>...]
#                       [TEST_FILTER <gtest filter>] [TEST_PREFIX <prefix>])
#
# Registers a GoogleTest binary's tests with ctest: each test suite (every case of a parametrised
# suite included) is one ctest test that runs the suite's tests in one process, and a failure
# names the test as GoogleTest reports it. A process per test would cost a process start with
# JUCE's and the sanitizers' set-up for each of some two thousand tests, a fifth of the
# optimised tree's test time and most of the sanitizer trees'. TEST_FILTER (GoogleTest's filter
# syntax) registers only the tests it selects, TEST_PREFIX goes in front of every suite's name (to
# register a binary twice). TIMEOUT is per suite (at least 900 s).
function(korvat_discover_tests target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT;TEST_FILTER;TEST_PREFIX" "LABELS;ENVIRONMENT")
    if(NOT arg_TIMEOUT OR arg_TIMEOUT LESS 900)
        set(arg_TIMEOUT 900)
    endif()
    string(MAKE_C_IDENTIFIER "${arg_TEST_PREFIX}" prefixId)
    set(listFile "${CMAKE_CURRENT_BINARY_DIR}/${target}_${prefixId}suites.cmake")
    # Lists travel to the script with | in place of ;, which the command line would split.
    string(REPLACE ";" "|" labels "${arg_LABELS}")
    string(REPLACE ";" "|" environment "${arg_ENVIRONMENT}")
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND "${CMAKE_COMMAND}" "-DEXECUTABLE=$<TARGET_FILE:${target}>" "-DOUTPUT=${listFile}"
                "-DTIMEOUT=${arg_TIMEOUT}" "-DLABELS=${labels}" "-DENVIRONMENT=${environment}"
                "-DFILTER=${arg_TEST_FILTER}" "-DPREFIX=${arg_TEST_PREFIX}"
                -P "${PROJECT_SOURCE_DIR}/cmake/KorvatTestSuites.cmake"
        BYPRODUCTS "${listFile}"
        VERBATIM)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${listFile}")
endfunction()
