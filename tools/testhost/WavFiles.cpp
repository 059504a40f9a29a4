#include "tools/testhost/WavFiles.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

namespace korvat
{

namespace
{

// Where a WAV file's data lie and how they are laid out, from its header alone.
struct WavLayout
{
    uint64_t riffEnd = 0;    // file offset where the RIFF (or RF64) chunk ends, per its header
    uint64_t dataOffset = 0; // of the first sample
    uint64_t dataBytes = 0;  // as the data chunk (or the ds64 chunk) declares
    int channels = 0;
    int bytesPerFrame = 0;
};

std::runtime_error wavError(const juce::File& file, const std::string& reason)
{
    return std::runtime_error(file.getFullPathName().toStdString() + ": " + reason);
}

uint32_t fourCc(const char* name)
{
    return static_cast<uint32_t>(static_cast<unsigned char>(name[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(name[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(name[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(name[3])) << 24;
}

// Walks the chunks up to the data chunk; nothing when the file is no WAV file.
std::optional<WavLayout> inspect(juce::InputStream& in)
{
    WavLayout layout;
    const auto first = static_cast<uint32_t>(in.readInt());
    const auto riffSize = static_cast<uint32_t>(in.readInt());
    if ((first != fourCc("RIFF") && first != fourCc("RF64")) ||
        static_cast<uint32_t>(in.readInt()) != fourCc("WAVE"))
        return std::nullopt;
    const bool rf64 = first == fourCc("RF64");
    layout.riffEnd = uint64_t{riffSize} + 8;
    std::optional<uint64_t> rf64Data;
    bool haveFormat = false;
    while (!in.isExhausted())
    {
        const auto type = static_cast<uint32_t>(in.readInt());
        const auto size = static_cast<uint32_t>(in.readInt());
        const int64_t body = in.getPosition();
        if (type == fourCc("ds64") && rf64 && size >= 16)
        {
            layout.riffEnd = static_cast<uint64_t>(in.readInt64()) + 8;
            rf64Data = static_cast<uint64_t>(in.readInt64());
        }
        else if (type == fourCc("fmt ") && size >= 16)
        {
            in.readShort(); // format tag: JUCE's reader knows the formats
            layout.channels = static_cast<uint16_t>(in.readShort());
            in.readInt(); // sample rate
            in.readInt(); // bytes per second
            layout.bytesPerFrame = static_cast<uint16_t>(in.readShort());
            haveFormat = true;
        }
        else if (type == fourCc("data"))
        {
            if (!haveFormat)
                return std::nullopt;
            layout.dataOffset = static_cast<uint64_t>(body);
            layout.dataBytes = rf64Data && size == 0xffffffffu ? *rf64Data : size;
            return layout;
        }
        if (!in.setPosition(body + size + (size & 1)))
            return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

Recording readWav(const juce::File& file)
{
    if (!file.existsAsFile())
        throw wavError(file, "no such file");
    std::unique_ptr<juce::FileInputStream> stream = file.createInputStream();
    if (stream == nullptr || !stream->openedOk())
        throw wavError(file, "cannot be opened");
    const std::optional<WavLayout> layout = inspect(*stream);
    if (!layout)
        throw wavError(file, "not a WAV file (no RIFF or RF64 header with a format and a data "
                             "chunk)");
    if (layout->channels < 1 || layout->channels > maxWavChannels)
        throw wavError(file, "its header claims " + std::to_string(layout->channels) +
                                 " channels; the host reads 1 to " +
                                 std::to_string(maxWavChannels));
    if (layout->bytesPerFrame < layout->channels)
        throw wavError(file, "its header claims frames of " +
                                 std::to_string(layout->bytesPerFrame) + " bytes for " +
                                 std::to_string(layout->channels) + " channels");
    if (layout->dataOffset + layout->dataBytes > layout->riffEnd)
        throw wavError(file, "its data chunk claims " + std::to_string(layout->dataBytes) +
                                 " bytes, more than its RIFF chunk holds (" +
                                 std::to_string(layout->riffEnd - layout->dataOffset) + ")");

    const auto fileBytes = static_cast<uint64_t>(file.getSize());
    const uint64_t available = fileBytes > layout->dataOffset ? fileBytes - layout->dataOffset : 0;
    const uint64_t promisedFrames = layout->dataBytes / uint64_t(layout->bytesPerFrame);
    const uint64_t frames = std::min(promisedFrames, available / uint64_t(layout->bytesPerFrame));
    if (frames > static_cast<uint64_t>(std::numeric_limits<int>::max()))
        throw wavError(file, "too long for the host (" + std::to_string(frames) + " frames)");

    stream->setPosition(0);
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(stream.release(), true));
    if (reader == nullptr)
        throw wavError(file, "not a WAV file JUCE can read");

    Recording recording;
    recording.sampleRate = reader->sampleRate;
    if (frames < promisedFrames)
        recording.warnings.push_back(file.getFullPathName().toStdString() +
                                     " is cut off: its header promises " +
                                     std::to_string(promisedFrames) + " frames, the file holds " +
                                     std::to_string(frames) + "; the rest is left out");
    recording.audio.setSize(layout->channels, static_cast<int>(frames));
    if (!reader->read(&recording.audio, 0, static_cast<int>(frames), 0, true, true))
        throw wavError(file, "reading its samples failed");
    return recording;
}

std::optional<std::string> channelCountWarning(const std::string& name, int channels, int expected,
                                               int pluginInputs)
{
    if (channels == expected)
        return std::nullopt;
    std::string text =
        name + " has " + std::to_string(channels) + " channels, not " + std::to_string(expected);
    if (channels < pluginInputs)
        text += "; the plug-in's inputs " + std::to_string(channels) + " to " +
                std::to_string(pluginInputs - 1) + " get silence";
    if (channels > pluginInputs)
        text += "; channels " + std::to_string(pluginInputs) + " to " +
                std::to_string(channels - 1) + " are left out (the plug-in has " +
                std::to_string(pluginInputs) + " inputs)";
    return text;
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
