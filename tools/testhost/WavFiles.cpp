#include "tools/testhost/WavFiles.h"

#include <limits>
#include <memory>
#include <stdexcept>

namespace korvat
{

Recording readWav(const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(
        wav.createReaderFor(file.createInputStream().release(), true));
    if (reader == nullptr)
        throw std::runtime_error("cannot read " + file.getFullPathName().toStdString() +
                                 " as a WAV file");
    if (reader->lengthInSamples > std::numeric_limits<int>::max())
        throw std::runtime_error(file.getFullPathName().toStdString() + " is too long");

    Recording recording;
    recording.sampleRate = reader->sampleRate;
    const int frames = static_cast<int>(reader->lengthInSamples);
    recording.audio.setSize(static_cast<int>(reader->numChannels), frames);
    if (!reader->read(&recording.audio, 0, frames, 0, true, true))
        throw std::runtime_error("reading " + file.getFullPathName().toStdString() + " failed");
    return recording;
}

void writeWav(const juce::File& file, const Recording& recording, int channels)
{
    if (channels < 1 || channels > recording.audio.getNumChannels())
        throw std::runtime_error("no such channels to write");
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
        throw std::runtime_error("cannot create " + file.getFullPathName().toStdString());

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), recording.sampleRate,
                            juce::AudioChannelSet::discreteChannels(channels), 32, {}, 0));
    if (writer == nullptr)
        throw std::runtime_error("cannot write a WAV file of " + std::to_string(channels) +
                                 " channels");
    stream.release(); // the writer owns the stream now
    if (!writer->writeFromAudioSampleBuffer(recording.audio, 0, recording.audio.getNumSamples()))
        throw std::runtime_error("writing " + file.getFullPathName().toStdString() + " failed");
}

} // namespace korvat
