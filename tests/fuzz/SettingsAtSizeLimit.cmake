# Runs the settings fuzzer once on each of two inputs near the settings file's size limit: the
# definitions its oracle appends keep one inside the limit and take the other past it, where the
# reader ignores the whole file.
# Usage: cmake -DFUZZER=<korvat_fuzz_settings> -DWORK=<folder> -P SettingsAtSizeLimit.cmake
file(MAKE_DIRECTORY "${WORK}")
set(inputs "")
foreach(size 1048400 1048576)
    string(REPEAT " " ${size} text)
    file(WRITE "${WORK}/blanks-${size}" "${text}")
    list(APPEND inputs "${WORK}/blanks-${size}")
endforeach()
execute_process(COMMAND "${FUZZER}" ${inputs} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "The settings fuzzer failed on inputs near the size limit: ${result}")
endif()
