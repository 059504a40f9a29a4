# korvat_discover_tests(<target> [TIMEOUT <seconds>] [LABELS <label>...] [ENVIRONMENT <var=value>...])
#
# Registers a GoogleTest binary's tests with ctest. In an optimised tree every test is a ctest test
# of its own (gtest_discover_tests). Under the sanitizers every process start costs up to a second
# of their runtime's set-up, which made most of those trees' test time: there each test suite
# (every case of a parametrised suite included) is one ctest test that runs the suite's tests in
# one process, and a failure names the test as GoogleTest reports it. TIMEOUT is per test in the
# first form and per suite in the second (then at least 900 s). A case of a parametrised suite is
# named by its suite's name generator alone (NO_PRETTY_VALUES: otherwise CMake appends what
# GoogleTest prints of the parameter, for most of ours its bytes in hex).
include(GoogleTest)

function(korvat_discover_tests target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "LABELS;ENVIRONMENT")
    if(NOT arg_TIMEOUT)
        set(arg_TIMEOUT 300)
    endif()
    if(NOT KORVAT_SANITIZE)
        set(properties TIMEOUT ${arg_TIMEOUT})
        if(arg_LABELS)
            list(APPEND properties LABELS "${arg_LABELS}")
        endif()
        if(arg_ENVIRONMENT)
            list(APPEND properties ENVIRONMENT "${arg_ENVIRONMENT}")
        endif()
        gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES PROPERTIES ${properties})
        return()
    endif()
    if(arg_TIMEOUT LESS 900)
        set(arg_TIMEOUT 900)
    endif()
    set(listFile "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND "${CMAKE_COMMAND}" "-DEXECUTABLE=$<TARGET_FILE:${target}>" "-DOUTPUT=${listFile}"
                "-DTIMEOUT=${arg_TIMEOUT}" "-DLABELS=${arg_LABELS}" "-DENVIRONMENT=${arg_ENVIRONMENT}"
                -P "${PROJECT_SOURCE_DIR}/cmake/KorvatTestSuites.cmake"
        BYPRODUCTS "${listFile}"
        VERBATIM)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${listFile}")
endfunction()
