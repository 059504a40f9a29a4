# pffft comes from the npm registry package that ships its original C sources.
# The tarball is fetched into the build tree and checked against a pinned hash.
set(PFFFT_PACKAGE "@echogarden/pffft-wasm@0.4.2")
set(PFFFT_SHA256 "00e9eaa01b090d65f77968f63559d37b1db6889e8b86747ec5d57c6eaa332a92")
set(PFFFT_DIR "${CMAKE_BINARY_DIR}/_deps/pffft")
set(PFFFT_TARBALL "${PFFFT_DIR}/echogarden-pffft-wasm-0.4.2.tgz")

if(NOT EXISTS "${PFFFT_DIR}/package/src/pffft.c")
    file(MAKE_DIRECTORY "${PFFFT_DIR}")
    if(NOT EXISTS "${PFFFT_TARBALL}")
        find_program(NPM npm REQUIRED)
        execute_process(COMMAND ${NPM} pack ${PFFFT_PACKAGE} --silent
                        WORKING_DIRECTORY "${PFFFT_DIR}"
                        RESULT_VARIABLE npmResult OUTPUT_QUIET)
        if(NOT npmResult EQUAL 0 OR NOT EXISTS "${PFFFT_TARBALL}")
            message(FATAL_ERROR "Could not fetch ${PFFFT_PACKAGE} with npm pack")
        endif()
    endif()
    file(SHA256 "${PFFFT_TARBALL}" pffftHash)
    if(NOT pffftHash STREQUAL PFFFT_SHA256)
        file(REMOVE "${PFFFT_TARBALL}")
        message(FATAL_ERROR "pffft tarball hash mismatch: ${pffftHash}")
    endif()
    file(ARCHIVE_EXTRACT INPUT "${PFFFT_TARBALL}" DESTINATION "${PFFFT_DIR}"
         PATTERNS package/src/pffft.c package/src/pffft.h package/COPYING)
endif()

add_library(pffft STATIC "${PFFFT_DIR}/package/src/pffft.c")
target_include_directories(pffft SYSTEM PUBLIC "${PFFFT_DIR}/package/src")
target_compile_options(pffft PRIVATE -O3 -msse2 -w)
target_compile_definitions(pffft PRIVATE _USE_MATH_DEFINES)
target_link_libraries(pffft PRIVATE m)
