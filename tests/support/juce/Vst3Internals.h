// JUCE's mapping between channel sets and VST3 speaker arrangements, and its host-buffer
// mappers, live in an internal header of juce_audio_processors (juce_VST3Common.h) that both the
// VST3 wrapper and the VST3 host compile. korvat_plugin_core builds the VST3 host, so the SDK's
// definitions are linked in already; a test only needs the SDK's declarations, which is what the
// headers-only mode of juce_VST3Headers.h gives. The header's functions are internal to each
// translation unit, so a test exercises the same code the wrapper and host run.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// The internal header defines more static helpers than any one test calls.
JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE("-Wunused-function")

#define JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY 1
#include <juce_audio_processors/format_types/juce_VST3Headers.h>
#undef JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY
#include <juce_audio_processors/utilities/juce_FlagCache.h>
#include <juce_audio_processors/format_types/juce_VST3Common.h>

JUCE_END_IGNORE_WARNINGS_GCC_LIKE
