# Sources compiled in batches of eight, test sources in batches of sixteen (CMake's unity builds):
# most of our sources spend more time on the standard library's, JUCE's and GoogleTest's headers
# and templates than on their own code, so a batch compiles in little more time than one of its
# sources alone.
#
# korvat_unity_build(<target> [TESTS])
#   Sources whose functions carry an instruction set of their own (__attribute__((target(...))))
#   are compiled alone: in a batch the compiler could inline a function of another source into
#   them and, where their target has FMA, fuse its products and sums, which would change results
#   that must stay bit for bit as written. Without such attributes no function of a batch can use
#   FMA (the baseline x86-64 has none), so inlining across a batch changes no arithmetic. Every
#   source is read again at configure time whenever it changes (a CMake configure dependency), so
#   that a source given such an attribute leaves its batch at the next build.
#   TESTS: batches of sixteen, every test source keeping its names in a namespace of its own,
#   KORVAT_TEST_UNIT (a value unique to the source, defined by the batch), so that the sources of
#   a batch never meet. Our library sources need no such namespace: names private to a source must
#   simply not repeat within a library.
function(korvat_unity_build target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "TESTS" "" "")
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    if(arg_TESTS)
        set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE 16
                                                   UNITY_BUILD_UNIQUE_ID KORVAT_TEST_UNIT)
    endif()
    get_target_property(sourceDir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
        get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${sourceDir}")
        if(path MATCHES "\\.(cpp|cc|cxx)$" AND EXISTS "${path}")
            set_property(DIRECTORY "${sourceDir}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
            file(STRINGS "${path}" targetAttributes REGEX "__attribute__\\(\\(target\\(")
            if(targetAttributes)
                set_source_files_properties("${path}" TARGET_DIRECTORY ${target}
                                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
            endif()
        endif()
    endforeach()
endfunction()
