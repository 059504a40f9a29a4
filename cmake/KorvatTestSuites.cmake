# Writes OUTPUT, a ctest file with one test per test suite of the GoogleTest binary EXECUTABLE,
# and one per test for the tests OWN_PROCESS selects (see korvat_discover_tests in
# KorvatTests.cmake). Run after every link of the binary.
cmake_minimum_required(VERSION 3.22)
set(ENV{KORVAT_NO_REALTIME} 1)

# Sets `out` to the binary's listing of the tests `filter` selects (all without a filter).
function(list_tests out filter)
    set(listArguments --gtest_list_tests)
    if(filter)
        list(APPEND listArguments "--gtest_filter=${filter}")
    endif()
    execute_process(COMMAND "${EXECUTABLE}" ${listArguments}
                    OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE errors TIMEOUT 120)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "Listing the tests of ${EXECUTABLE} failed (${result}):\n${errors}")
    endif()
    set(${out} "${listing}" PARENT_SCOPE)
endfunction()

# Sets `out` to the suites and tests of a listing, one element per line: "Suite." or "Suite.Test".
function(parse_listing listing out)
    string(REPLACE ";" "\\;" listing "${listing}")
    string(REPLACE "\n" ";" lines "${listing}")
    set(suite "")
    set(entries "")
    foreach(line IN LISTS lines)
        # Suite lines start in the first column: "Suite." or "Prefix/Suite.  # TypeParam = ...";
        # their tests follow indented: "  Name" or "  Name/case  # GetParam() = ...".
        if(line MATCHES "^([^ #][^ ]*)\\.")
            set(suite "${CMAKE_MATCH_1}")
            list(APPEND entries "${suite}.")
        elseif(suite AND line MATCHES "^  ([^ #]+)")
            list(APPEND entries "${suite}.${CMAKE_MATCH_1}")
        endif()
    endforeach()
    set(${out} "${entries}" PARENT_SCOPE)
endfunction()

list_tests(listing "${FILTER}")
parse_listing("${listing}" entries)
set(ownTests "")
if(OWN_PROCESS)
    list_tests(ownListing "${OWN_PROCESS}")
    parse_listing("${ownListing}" ownTests)
endif()
string(REPLACE "|" ";" LABELS "${LABELS}")
string(REPLACE "|" ";" ENVIRONMENT "${ENVIRONMENT}")

set(content "")
# Registers the ctest test `name` that runs the binary's tests `selection` selects. GoogleTest
# writes their results to RESULTS/<name>.xml, where the test script reads why a test skipped.
macro(register name selection)
    string(APPEND content
        "add_test([==[${PREFIX}${name}]==] [==[${EXECUTABLE}]==] "
        "[==[--gtest_filter=${selection}]==] "
        "[==[--gtest_output=xml:${RESULTS}/${PREFIX}${name}.xml]==])\n"
        "set_tests_properties([==[${PREFIX}${name}]==] PROPERTIES TIMEOUT ${TIMEOUT}")
    if(LABELS)
        string(APPEND content " LABELS [==[${LABELS}]==]")
    endif()
    if(ENVIRONMENT)
        string(APPEND content " ENVIRONMENT [==[${ENVIRONMENT}]==]")
    endif()
    string(APPEND content ")\n")
endmacro()

# Registers the suite gathered so far: its tests that share a process, without a filter and with
# no test of its own simply as "Suite.*".
macro(add_suite)
    if(NOT shared STREQUAL "")
        if(FILTER OR hasOwn)
            list(JOIN shared ":" selection)
        else()
            set(selection "${suite}.*")
        endif()
        register("${suite}" "${selection}")
    endif()
endmacro()

set(suite "")
set(shared "")
set(hasOwn FALSE)
foreach(entry IN LISTS entries)
    if(entry MATCHES "^(.*)\\.$")
        add_suite()
        set(suite "${CMAKE_MATCH_1}")
        set(shared "")
        set(hasOwn FALSE)
    elseif(entry IN_LIST ownTests)
        register("${entry}" "${entry}")
        set(hasOwn TRUE)
    else()
        list(APPEND shared "${entry}")
    endif()
endforeach()
add_suite()
file(WRITE "${OUTPUT}" "${content}")
