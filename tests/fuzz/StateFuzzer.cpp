// libFuzzer harness for the plug-in's saved state: any bytes handed to setStateInformation of a
// real processor, one processor for the whole run as in a host that restores states one after
// another. After every call:
// - the selection is valid: an order of -1 or 1 to 5, a finite gain of at least 0, and an input
//   name that is non-empty UTF-8;
// - it is wholly the blob's (when the blob, decoded here on its own, is a valid state; a name that
//   is not strict UTF-8 counts as "none", as do an empty name and "DAW" without the capsule
//   channels, and a gain above the largest the chain applies as that largest) or wholly the one
//   before (when it is not);
// - the processor's own saved state decodes to that selection and restores it unchanged.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/QuorProcessor.h"

namespace {

struct Selection
{
    int order = 0;
    float gain = 0.0f;
    std::string input;

    bool operator==(const Selection& other) const
    {
        return order == other.order && gain == other.gain && input == other.input;
    }
};

void check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "state fuzzer: %s\n", what);
        std::abort();
    }
}

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool isStrictUtf8(const std::string& text)
{
    size_t i = 0;
    while (i < text.size())
    {
        const auto lead = static_cast<unsigned char>(text[i]);
        int extra = 0;
        uint32_t code = 0;
        uint32_t lowest = 0;
        if (lead < 0x80)
        {
            ++i;
            continue;
        }
        if ((lead & 0xe0) == 0xc0)
            extra = 1, code = lead & 0x1f, lowest = 0x80;
        else if ((lead & 0xf0) == 0xe0)
            extra = 2, code = lead & 0x0f, lowest = 0x800;
        else if ((lead & 0xf8) == 0xf0)
            extra = 3, code = lead & 0x07, lowest = 0x10000;
        else
            return false;
        if (i + static_cast<size_t>(extra) >= text.size())
            return false;
        for (int k = 1; k <= extra; ++k)
        {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3f);
        }
        if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code < 0xe000))
            return false;
        i += static_cast<size_t>(extra) + 1;
    }
    return true;
}

uint32_t littleEndian(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The state format read independently of the processor: int32 version 0x00010002, int32 order,
// float32 gain, the input name and a 0 byte, little endian; anything after the 0 is ignored.
// The name as stored, without the processor's own substitutions.
std::optional<Selection> decoded(const uint8_t* data, size_t size)
{
    if (size < 13 || littleEndian(data) != 0x00010002u)
        return std::nullopt;
    Selection selection;
    selection.order = static_cast<int32_t>(littleEndian(data + 4));
    const uint32_t gainBits = littleEndian(data + 8);
    std::memcpy(&selection.gain, &gainBits, sizeof selection.gain);
    const auto* name = static_cast<const uint8_t*>(std::memchr(data + 12, 0, size - 12));
    if (!korvat::QuorProcessor::isValidOrder(selection.order) || !std::isfinite(selection.gain) ||
        selection.gain < 0.0f || name == nullptr)
        return std::nullopt;
    selection.input.assign(reinterpret_cast<const char*>(data + 12),
                           static_cast<size_t>(name - (data + 12)));
    selection.gain = std::min(selection.gain, korvat::QuorProcessor::maxAppliedGain);
    return selection;
}

Selection selectionOf(const korvat::QuorProcessor& processor)
{
    return {processor.getOrder(), processor.getGain(), processor.getInput()};
}

void deliverNotifications()
{
    bool delivered = false;
    juce::MessageManager::callAsync([&delivered] { delivered = true; });
    while (!delivered)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(0);
}

// Both live for the whole run, as JUCE's message manager does in a host.
juce::ScopedJuceInitialiser_GUI* juceSystem = nullptr;
korvat::QuorProcessor* processor = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    juceSystem = new juce::ScopedJuceInitialiser_GUI;
    processor = new korvat::QuorProcessor;
    // Most inputs are refused, each with a line on std::cerr: they would fill the log and slow the
    // run. The checks and the sanitizers write to the stream itself, which stays open.
    std::cerr.rdbuf(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Selection before = selectionOf(*processor);
    processor->setStateInformation(data, static_cast<int>(size));
    deliverNotifications();
    const Selection after = selectionOf(*processor);

    std::optional<Selection> blob = decoded(data, size);
    if (blob && (blob->input.empty() || !isStrictUtf8(blob->input)))
        blob->input = korvat::QuorProcessor::noInput;
    if (blob && blob->input == korvat::QuorProcessor::dawInput &&
        processor->getTotalNumInputChannels() < 84)
        blob->input = korvat::QuorProcessor::noInput;

    check(korvat::QuorProcessor::isValidOrder(after.order), "invalid order");
    check(std::isfinite(after.gain) && after.gain >= 0.0f, "invalid gain");
    check(!after.input.empty() && isStrictUtf8(after.input), "invalid input name");
    check(after == (blob ? *blob : before), "the selection is neither the blob's nor the old one");

    juce::MemoryBlock saved;
    processor->getStateInformation(saved);
    const auto* savedBytes = static_cast<const uint8_t*>(saved.getData());
    const std::optional<Selection> savedSelection = decoded(savedBytes, saved.getSize());
    check(savedSelection && *savedSelection == after, "the saved state is not the selection");
    processor->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    deliverNotifications();
    check(selectionOf(*processor) == after, "restoring the saved state changed the selection");
    return 0;
}
