# JUCE from Debian's juce-modules-source, used through a build-tree copy of its
# modules so that the project's own patches (patches/*.patch) can be
# applied to it. The copy is made anew whenever the set of patches changes.
set(KORVAT_JUCE_SYSTEM_MODULES "/usr/share/juce/modules")
set(KORVAT_JUCE_CMAKE_DIR "/usr/lib/x86_64-linux-gnu/cmake/JUCE-7.0.5")
set(KORVAT_JUCE_COPY "${CMAKE_BINARY_DIR}/_deps/juce/modules")

file(GLOB KORVAT_JUCE_PATCHES "${CMAKE_SOURCE_DIR}/patches/*.patch")
list(SORT KORVAT_JUCE_PATCHES)
set(patchDigest "")
foreach(patch IN LISTS KORVAT_JUCE_PATCHES)
    file(SHA256 "${patch}" patchHash)
    string(APPEND patchDigest "${patchHash};")
endforeach()
string(SHA256 patchDigest "${patchDigest}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KORVAT_JUCE_PATCHES})

set(stamp "${CMAKE_BINARY_DIR}/_deps/juce/patches.stamp")
set(oldDigest "")
if(EXISTS "${stamp}")
    file(READ "${stamp}" oldDigest)
endif()
if(NOT oldDigest STREQUAL patchDigest OR NOT EXISTS "${KORVAT_JUCE_COPY}/juce_core")
    message(STATUS "Copying JUCE modules into the build tree")
    file(REMOVE_RECURSE "${KORVAT_JUCE_COPY}")
    file(MAKE_DIRECTORY "${KORVAT_JUCE_COPY}")
    file(COPY "${KORVAT_JUCE_SYSTEM_MODULES}/" DESTINATION "${KORVAT_JUCE_COPY}")
    # file(COPY) keeps the system files' old timestamps: a file that a changed set of
    # patches no longer touches would come back older than the objects built from its
    # patched form, and the build would keep those stale objects. A fresh copy is new.
    file(GLOB_RECURSE copiedFiles "${KORVAT_JUCE_COPY}/*")
    file(TOUCH_NOCREATE ${copiedFiles})
    foreach(patch IN LISTS KORVAT_JUCE_PATCHES)
        execute_process(COMMAND patch -p1 --binary -i "${patch}"
                        WORKING_DIRECTORY "${KORVAT_JUCE_COPY}"
                        RESULT_VARIABLE patchResult OUTPUT_VARIABLE patchOut ERROR_VARIABLE patchOut)
        if(NOT patchResult EQUAL 0)
            message(FATAL_ERROR "Applying ${patch} failed:\n${patchOut}")
        endif()
    endforeach()
    file(WRITE "${stamp}" "${patchDigest}")
endif()

if(NOT TARGET juce::juceaide)
    add_executable(juce::juceaide IMPORTED)
    set_target_properties(juce::juceaide PROPERTIES
        IMPORTED_LOCATION "/usr/lib/x86_64-linux-gnu/juce/juceaide")
endif()
set(JUCE_MODULES_DIR "${KORVAT_JUCE_COPY}" CACHE INTERNAL "The path to JUCE modules")
include("${KORVAT_JUCE_CMAKE_DIR}/JUCEModuleSupport.cmake")
include("${KORVAT_JUCE_CMAKE_DIR}/JUCEUtils.cmake")

foreach(module IN ITEMS juce_core juce_events juce_data_structures juce_graphics
        juce_gui_basics juce_gui_extra juce_audio_basics juce_audio_devices
        juce_audio_formats juce_audio_processors juce_audio_plugin_client)
    juce_add_module("${KORVAT_JUCE_COPY}/${module}" ALIAS_NAMESPACE juce)
endforeach()

# Flags every JUCE-based target of ours needs on this platform.
add_library(korvat_juce_defaults INTERFACE)
target_compile_definitions(korvat_juce_defaults INTERFACE
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0)
