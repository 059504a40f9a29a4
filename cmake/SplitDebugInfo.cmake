# Moves a linked module's debug information into a file of its own, as Debian's packaging does,
# and strips the module: run as cmake -DMODULE=<file> -DDEBUG_DIR=<dir> -DOBJCOPY=<objcopy>
# -DSTRIP=<strip> -DREADELF=<readelf> -P SplitDebugInfo.cmake after every link.
#
# The debug file lands in DEBUG_DIR/.build-id/<first two hex digits>/<rest>.debug, where gdb and
# the other tools look for it once DEBUG_DIR is among their debug-file directories; the module
# names it in its .gnu_debuglink section (with its checksum) as well.
foreach(var MODULE DEBUG_DIR OBJCOPY STRIP READELF)
    if(NOT ${var})
        message(FATAL_ERROR "SplitDebugInfo: ${var} is not set")
    endif()
endforeach()

execute_process(COMMAND "${READELF}" --notes "${MODULE}" OUTPUT_VARIABLE notes
                RESULT_VARIABLE result)
string(REGEX MATCH "Build ID: ([0-9a-f]+)" match "${notes}")
if(NOT result EQUAL 0 OR NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "SplitDebugInfo: ${MODULE} has no build id")
endif()
string(SUBSTRING "${CMAKE_MATCH_1}" 0 2 head)
string(SUBSTRING "${CMAKE_MATCH_1}" 2 -1 tail)
set(debugFile "${DEBUG_DIR}/.build-id/${head}/${tail}.debug")
get_filename_component(debugFolder "${debugFile}" DIRECTORY)
file(MAKE_DIRECTORY "${debugFolder}")

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result ERROR_VARIABLE error)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "SplitDebugInfo: ${ARGN} failed: ${error}")
    endif()
endfunction()

run("${OBJCOPY}" --only-keep-debug --compress-debug-sections "${MODULE}" "${debugFile}")
run("${STRIP}" --remove-section=.comment --remove-section=.note --strip-unneeded "${MODULE}")
run("${OBJCOPY}" "--add-gnu-debuglink=${debugFile}" "${MODULE}")
