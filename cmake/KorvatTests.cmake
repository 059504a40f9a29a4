# korvat_discover_tests(<target> [TIMEOUT <seconds>] [LABELS <label>...] [ENVIRONMENT <var=value>...]
#                       [TEST_FILTER <gtest filter>] [TEST_PREFIX <prefix>]
#                       [OWN_PROCESS <gtest filter>])
#
# Registers a GoogleTest binary's tests with ctest: each test suite (every case of a parametrised
# suite included) is one ctest test that runs the suite's tests in one process, and a failure
# names the test as GoogleTest reports it. A process per test would cost a process start with
# JUCE's and the sanitizers' set-up for each of some two thousand tests, a fifth of the
# optimised tree's test time and most of the sanitizer trees'. The tests OWN_PROCESS selects
# (GoogleTest's filter syntax) are registered one ctest test each, under their full names: those
# that need a fresh process, such as the ones that load the plug-in module under settings of their
# own. TEST_FILTER registers only the tests it selects, TEST_PREFIX goes in front of every ctest
# name (to register a binary twice). TIMEOUT is per ctest test (at least 900 s).
#
# Every ctest test writes GoogleTest's XML report to test-results/<ctest name>.xml in the build
# tree; scripts/testskips reads why tests were skipped from there.
function(korvat_discover_tests target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT;TEST_FILTER;TEST_PREFIX;OWN_PROCESS"
                          "LABELS;ENVIRONMENT")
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
                "-DOWN_PROCESS=${arg_OWN_PROCESS}" "-DRESULTS=${CMAKE_BINARY_DIR}/test-results"
                -P "${PROJECT_SOURCE_DIR}/cmake/KorvatTestSuites.cmake"
        BYPRODUCTS "${listFile}"
        VERBATIM)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${listFile}")
endfunction()
