# Writes OUTPUT, a ctest file with one test per test suite of the GoogleTest binary EXECUTABLE
# (see korvat_discover_tests in KorvatTests.cmake). Run after every link of the binary.
set(ENV{KORVAT_NO_REALTIME} 1)
execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE errors TIMEOUT 120)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${EXECUTABLE} failed (${result}):\n${errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
    # Suite lines start in the first column: "Suite." or "Prefix/Suite.  # TypeParam = ...".
    if(line MATCHES "^([^ #][^ ]*)\\.")
        set(suite "${CMAKE_MATCH_1}")
        string(APPEND content
            "add_test([==[${suite}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
            "set_tests_properties([==[${suite}]==] PROPERTIES TIMEOUT ${TIMEOUT}")
        if(LABELS)
            string(APPEND content " LABELS [==[${LABELS}]==]")
        endif()
        if(ENVIRONMENT)
            string(APPEND content " ENVIRONMENT [==[${ENVIRONMENT}]==]")
        endif()
        string(APPEND content ")\n")
    endif()
endforeach()
file(WRITE "${OUTPUT}" "${content}")
