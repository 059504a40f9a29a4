# Writes OUTPUT, a ctest file with one test per test suite of the GoogleTest binary EXECUTABLE
# (see korvat_discover_tests in KorvatTests.cmake). Run after every link of the binary.
set(ENV{KORVAT_NO_REALTIME} 1)
set(listArguments --gtest_list_tests)
if(FILTER)
    list(APPEND listArguments "--gtest_filter=${FILTER}")
endif()
execute_process(COMMAND "${EXECUTABLE}" ${listArguments}
                OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE errors TIMEOUT 120)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${EXECUTABLE} failed (${result}):\n${errors}")
endif()
string(REPLACE "|" ";" LABELS "${LABELS}")
string(REPLACE "|" ";" ENVIRONMENT "${ENVIRONMENT}")

set(content "")
# Registers the suite gathered so far: all its tests, or without a filter simply "Suite.*".
macro(add_suite)
    if(suite)
        if(FILTER)
            list(JOIN tests ":" selection)
        else()
            set(selection "${suite}.*")
        endif()
        string(APPEND content
            "add_test([==[${PREFIX}${suite}]==] [==[${EXECUTABLE}]==] "
            "[==[--gtest_filter=${selection}]==])\n"
            "set_tests_properties([==[${PREFIX}${suite}]==] PROPERTIES TIMEOUT ${TIMEOUT}")
        if(LABELS)
            string(APPEND content " LABELS [==[${LABELS}]==]")
        endif()
        if(ENVIRONMENT)
            string(APPEND content " ENVIRONMENT [==[${ENVIRONMENT}]==]")
        endif()
        string(APPEND content ")\n")
    endif()
endmacro()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(tests "")
foreach(line IN LISTS lines)
    # Suite lines start in the first column: "Suite." or "Prefix/Suite.  # TypeParam = ...";
    # their tests follow indented: "  Name" or "  Name/case  # GetParam() = ...".
    if(line MATCHES "^([^ #][^ ]*)\\.")
        add_suite()
        set(suite "${CMAKE_MATCH_1}")
        set(tests "")
    elseif(suite AND line MATCHES "^  ([^ #]+)")
        list(APPEND tests "${suite}.${CMAKE_MATCH_1}")
    endif()
endforeach()
add_suite()
file(WRITE "${OUTPUT}" "${content}")
