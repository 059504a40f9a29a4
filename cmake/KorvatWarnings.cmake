# Warnings for our own targets only; JUCE and pffft keep their own flags.
add_library(korvat_warnings INTERFACE)
target_compile_options(korvat_warnings INTERFACE -Wall -Wextra)
