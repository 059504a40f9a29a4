#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace korvat::test
{

// A host that answers a latency change at once, on the thread that told it, by deactivating and
// activating the processor again at its current rate and block size (as a VST3 host may from
// inside restartComponent). It does not answer the changes its own re-activation brings.
class ReactivatingHost : public juce::AudioProcessorListener
{
public:
    explicit ReactivatingHost(juce::AudioProcessor& processor) : processor(processor)
    {
        processor.addListener(this);
    }
    ~ReactivatingHost() override { processor.removeListener(this); }

    ReactivatingHost(const ReactivatingHost&) = delete;
    ReactivatingHost& operator=(const ReactivatingHost&) = delete;

    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override
    {
        if (!details.latencyChanged || inside)
            return;
        inside = true;
        ++reactivations;
        processor.releaseResources();
        processor.prepareToPlay(processor.getSampleRate(), processor.getBlockSize());
        inside = false;
    }

    juce::AudioProcessor& processor;
    bool inside = false;
    int reactivations = 0;
};

} // namespace korvat::test
