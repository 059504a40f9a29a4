/*
 * Reads WAV files (RIFF or RF64; integer or floating-point samples, also under the extensible
 * format with the multimedia or ambisonic sub-format GUID) into float recordings, and writes
 * 32-bit float WAV files. openWav is the shared entry: it checks the path, walks the chunks with
 * inspect, checks the sample layout with sampleLayout, bounds the frame count by both the RIFF
 * size and the file size, and leaves the stream at the first sample. inspectWav keeps only the
 * format it found; readWav goes on to decode the samples 4096 frames at a time through
 * decodeSample. WavWriter writes the whole header up front from the frame count it is given, so
 * its write calls must add up to exactly that count before finish commits the file.
 */
#include "tools/testhost/WavFiles.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <variant>
#include <vector>

namespace korvat
{

namespace
{

// How a WAV file's samples are stored.
enum class SampleFormat
{
    Integer, // two's complement (unsigned at 8 bits), left-justified in its container
    Float,   // IEEE 754
};

// Where a WAV file's data lie and how they are laid out, from its header alone.
struct WavLayout
{
    uint64_t riffSize = 0; // bytes of the RIFF (or RF64) chunk after its size field, per its header
    uint64_t dataOffset = 0; // of the first sample
    uint64_t dataBytes = 0;  // as the data chunk (or the ds64 chunk) declares
    int channels = 0;
    uint32_t sampleRate = 0;
    int bytesPerFrame = 0; // the block alignment
    int bitsPerSample = 0;
    uint32_t formatTag = 0; // of the format chunk, or of an extensible format's sub-format
    // WAVE_FORMAT_EXTENSIBLE: the sub-format's GUID as stored (its first field little endian), when
    // the format chunk is long enough to hold it.
    std::optional<std::array<uint8_t, 16>> subFormat;
};

// Returned rather than thrown, so callers write `throw wavError(...)`; the message starts with the
// file's full path.
std::runtime_error wavError(const juce::File& file, const std::string& reason)
{
    return std::runtime_error(file.getFullPathName().toStdString() + ": " + reason);
}

// Packs four characters little endian so the result equals what readInt returns for those bytes,
// e.g. "RIFF" (0x52 0x49 0x46 0x46) gives 0x46464952.
uint32_t fourCc(const char* name)
{
    return static_cast<uint32_t>(static_cast<unsigned char>(name[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(name[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(name[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(name[3])) << 24;
}

// WAVE_FORMAT_EXTENSIBLE names its sample format by a GUID: the format tag in its first four
// bytes, followed by the bytes of the multimedia base GUID or of the ambisonic one.
constexpr uint8_t baseGuidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                      0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
// Compared with bytes 4 to 15 of the sub-format GUID; only a match with this tail or the base tail
// lets the GUID's first four bytes become the format tag.
constexpr uint8_t ambisonicGuidTail[12] = {0x21, 0x07, 0xd3, 0x11, 0x86, 0x44,
                                           0xc8, 0xc1, 0xca, 0x00, 0x00, 0x00};
// Format tags as they appear in the format chunk or in the first field of a recognised sub-format
// GUID.
constexpr uint32_t formatPcm = 1;
constexpr uint32_t formatFloat = 3;
constexpr uint32_t formatExtensible = 0xfffe;

// Walks the chunks up to the data chunk; nothing when the file is no WAV file.
std::optional<WavLayout> inspect(juce::InputStream& in)
{
    WavLayout layout;
    // The RIFF size is read before the magic is checked; the ds64 chunk of an RF64 file may
    // replace it below.
    const auto first = static_cast<uint32_t>(in.readInt());
    const auto riffSize = static_cast<uint32_t>(in.readInt());
    if ((first != fourCc("RIFF") && first != fourCc("RF64")) ||
        static_cast<uint32_t>(in.readInt()) != fourCc("WAVE"))
        return std::nullopt;
    const bool rf64 = first == fourCc("RF64");
    layout.riffSize = riffSize;
    std::optional<uint64_t> rf64Data;
    bool haveFormat = false;
    while (!in.isExhausted())
    {
        // Every chunk starts with an eight-byte type and size; body is where its contents begin
        // and where the skip to the next chunk is measured from.
        const auto type = static_cast<uint32_t>(in.readInt());
        const auto size = static_cast<uint32_t>(in.readInt());
        const int64_t body = in.getPosition();
        // A ds64 chunk counts only in an RF64 file and with room for both 64-bit sizes; its sample
        // count and table are skipped by the setPosition below.
        if (type == fourCc("ds64") && rf64 && size >= 16)
        {
            layout.riffSize = static_cast<uint64_t>(in.readInt64());
            rf64Data = static_cast<uint64_t>(in.readInt64());
        }
        else if (type == fourCc("fmt ") && size >= 16)
        {
            // readShort is signed, so each field passes through uint16_t first: 0xfffe would
            // otherwise widen to a negative tag.
            layout.formatTag = static_cast<uint16_t>(in.readShort());
            layout.channels = static_cast<uint16_t>(in.readShort());
            layout.sampleRate = static_cast<uint32_t>(in.readInt());
            in.readInt(); // bytes per second
            layout.bytesPerFrame = static_cast<uint16_t>(in.readShort());
            layout.bitsPerSample = static_cast<uint16_t>(in.readShort());
            // 40 bytes hold the 16 basic ones, the extension size, valid bits, speaker mask and
            // the 16-byte GUID.
            if (layout.formatTag == formatExtensible && size >= 40)
            {
                in.readShort(); // size of the extension
                in.readShort(); // valid bits: the samples are left-justified in their containers
                in.readInt();   // speaker positions
                std::array<uint8_t, 16> guid{};
                if (in.read(guid.data(), static_cast<int>(guid.size())) ==
                    static_cast<int>(guid.size()))
                {
                    layout.subFormat = guid;
                    const uint8_t* tail = guid.data() + 4;
                    // An unrecognised GUID leaves formatTag at 0xfffe with subFormat set, so
                    // sampleLayout can name the GUID in its refusal.
                    if (std::memcmp(tail, baseGuidTail, sizeof baseGuidTail) == 0 ||
                        std::memcmp(tail, ambisonicGuidTail, sizeof ambisonicGuidTail) == 0)
                        layout.formatTag = static_cast<uint32_t>(guid[0]) |
                                           static_cast<uint32_t>(guid[1]) << 8 |
                                           static_cast<uint32_t>(guid[2]) << 16 |
                                           static_cast<uint32_t>(guid[3]) << 24;
                }
            }
            // A format chunk shorter than 16 bytes never gets here, so a data chunk after only
            // such a chunk makes the file no WAV file.
            haveFormat = true;
        }
        else if (type == fourCc("data"))
        {
            if (!haveFormat)
                return std::nullopt;
            layout.dataOffset = static_cast<uint64_t>(body);
            // In RF64 a data size of 0xffffffff means the ds64 chunk holds the real one; any other
            // size is taken as written, even in RF64.
            layout.dataBytes = rf64Data && size == 0xffffffffu ? *rf64Data : size;
            return layout;
        }
        // Chunk bodies are padded to even length: a 5-byte chunk puts the next one at body + 6. A
        // failed seek, or reaching the end without a data chunk, means no WAV file.
        if (!in.setPosition(body + size + (size & 1)))
            return std::nullopt;
    }
    return std::nullopt;
}

// How the samples of `layout` are stored, or why the host cannot read them.
struct SampleLayout
{
    SampleFormat format = SampleFormat::Integer;
    int bytes = 0; // of one sample's container
};

// Returns the container layout, or the sentence that openWav appends to the path when it refuses
// the file.
std::variant<SampleLayout, std::string> sampleLayout(const WavLayout& layout)
{
    const int bits = layout.bitsPerSample;
    SampleLayout samples;
    if (layout.formatTag == formatPcm)
    {
        if (bits < 1 || bits > 32)
            return "its header claims integer samples of " + std::to_string(bits) +
                   " bits; the host reads 1 to 32";
        // Bits round up to whole bytes: 24 bits take 3, 12 bits take 2 (and decode as a 16-bit
        // container).
        samples.bytes = (bits + 7) / 8;
    }
    else if (layout.formatTag == formatFloat)
    {
        if (bits != 32 && bits != 64)
            return "its header claims floating-point samples of " + std::to_string(bits) +
                   " bits; the host reads 32 and 64";
        samples.format = SampleFormat::Float;
        samples.bytes = bits / 8;
    }
    else if (layout.subFormat)
    {
        // The GUID as it is written: its first three fields little endian, the rest as stored.
        const std::array<uint8_t, 16>& g = *layout.subFormat;
        char guid[40];
        // Prints the GUID in its usual text form: the first four-byte field and the next two
        // two-byte fields byte-reversed, the last eight bytes in stored order.
        std::snprintf(guid, sizeof guid,
                      "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                      g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11],
                      g[12], g[13], g[14], g[15]);
        return std::string("its samples are of the extensible format's sub-format ") + guid +
               "; the host reads integer (1) and floating-point (3) samples";
    }
    else if (layout.formatTag == formatExtensible)
        return "its header claims the extensible format, but its format chunk is too short to "
               "name a sub-format";
    else
    {
        char tag[16];
        std::snprintf(tag, sizeof tag, "0x%04x", static_cast<unsigned>(layout.formatTag));
        return std::string("its samples are of format ") + tag +
               "; the host reads integer (1) and floating-point (3) samples";
    }
    // The block alignment must equal channels times container bytes (2 channels of 24 bits: 6).
    // Since openWav has checked channels >= 1 already, this also keeps the frame size used as a
    // divisor in openWav above zero.
    if (layout.bytesPerFrame != layout.channels * samples.bytes)
        return "its header claims frames of " + std::to_string(layout.bytesPerFrame) +
               " bytes, but " + std::to_string(layout.channels) + " channels of " +
               std::to_string(bits) + "-bit samples take " +
               std::to_string(layout.channels * samples.bytes);
    return samples;
}

// One sample as a float. Integers scale by 2^-31 once left-justified in 32 bits, which maps full
// scale to [-1, 1) exactly as JUCE's readers do.
float decodeSample(const uint8_t* bytes, const SampleLayout& samples)
{
    // Assembles the container's bytes little endian, the first byte lowest.
    uint64_t word = 0;
    for (int i = samples.bytes - 1; i >= 0; --i)
        word = word << 8 | bytes[i];
    if (samples.format == SampleFormat::Float)
    {
        if (samples.bytes == 4)
            return std::bit_cast<float>(static_cast<uint32_t>(word));
        const double value = std::bit_cast<double>(word);
        // Beyond the float range the conversion is undefined; IEEE rounding gives infinity.
        constexpr float infinity = std::numeric_limits<float>::infinity();
        // NaN fails this test and passes through the cast as NaN.
        if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
            return value > 0.0 ? infinity : -infinity;
        return static_cast<float>(value);
    }
    // Left-justifies in 32 bits: a 24-bit 0x800000 becomes 0x80000000, i.e. -2^31, giving -1.0; a
    // 16-bit 0x7fff becomes 0x7fff0000, giving about 0.99997.
    const int shift = 32 - 8 * samples.bytes;
    auto justified = static_cast<uint32_t>(word << shift);
    if (samples.bytes == 1)
        justified ^= 0x80000000u; // 8-bit samples are unsigned, centred on 128
    return static_cast<float>(static_cast<int32_t>(justified)) * 0x1p-31f;
}

// What a path that exists but is no regular file is, as the refusal names it.
std::string kindOf(std::filesystem::file_type type)
{
    switch (type)
    {
    case std::filesystem::file_type::fifo:
        return "a named pipe";
    case std::filesystem::file_type::character:
        return "a character device";
    case std::filesystem::file_type::block:
        return "a block device";
    case std::filesystem::file_type::socket:
        return "a socket";
    default:
        return "no regular file";
    }
}

// A WAV file opened at its first sample, its header checked.
struct OpenedWav
{
    std::unique_ptr<juce::FileInputStream> stream;
    WavLayout layout;
    SampleLayout samples;
    WavFormat format;
};

OpenedWav openWav(const juce::File& file)
{
    // With the error code the call does not throw; a path that cannot be examined reports no type
    // and is refused as "no such file".
    std::error_code error;
    const std::filesystem::file_status status =
        std::filesystem::status(file.getFullPathName().toStdString(), error);
    if (!std::filesystem::exists(status))
        throw wavError(file, "no such file");
    if (std::filesystem::is_directory(status))
        throw wavError(file, "a folder, not a WAV file");
    // Opening a pipe waits for a writer, and a device may never end.
    if (!std::filesystem::is_regular_file(status))
        throw wavError(file, "not a regular file but " + kindOf(status.type()));
    OpenedWav wav;
    wav.stream = file.createInputStream();
    if (wav.stream == nullptr || !wav.stream->openedOk())
        throw wavError(file, "cannot be opened");
    const std::optional<WavLayout> layout = inspect(*wav.stream);
    if (!layout)
        throw wavError(file, "not a WAV file (no RIFF or RF64 header with a format and a data "
                             "chunk)");
    wav.layout = *layout;
    // Checked before sampleLayout, which relies on at least one channel.
    if (layout->channels < 1 || layout->channels > maxWavChannels)
        throw wavError(file, "its header claims " + std::to_string(layout->channels) +
                                 " channels; the host reads 1 to " +
                                 std::to_string(maxWavChannels));
    if (layout->sampleRate == 0)
        throw wavError(file, "its header claims a sample rate of 0 Hz");
    const auto samples = sampleLayout(*layout);
    if (const auto* problem = std::get_if<std::string>(&samples))
        throw wavError(file, *problem);
    wav.samples = std::get<SampleLayout>(samples);
    // The RIFF chunk covers the file from byte 8 on; sizes near 2^64 must not wrap around.
    const uint64_t riffEnd = layout->riffSize > std::numeric_limits<uint64_t>::max() - 8
                                 ? std::numeric_limits<uint64_t>::max()
                                 : layout->riffSize + 8;
    const uint64_t riffHolds = riffEnd > layout->dataOffset ? riffEnd - layout->dataOffset : 0;
    if (layout->dataBytes > riffHolds)
        throw wavError(file, "its data chunk claims " + std::to_string(layout->dataBytes) +
                                 " bytes, more than its RIFF chunk holds (" +
                                 std::to_string(riffHolds) + ")");

    // A header may promise more than the file holds; the frames are cut to whole frames actually
    // present and a warning says so instead of refusing.
    const auto fileBytes = static_cast<uint64_t>(file.getSize());
    const uint64_t available = fileBytes > layout->dataOffset ? fileBytes - layout->dataOffset : 0;
    const auto frameBytes = static_cast<uint64_t>(layout->bytesPerFrame);
    const uint64_t promisedFrames = layout->dataBytes / frameBytes;
    const uint64_t frames = std::min(promisedFrames, available / frameBytes);
    // JUCE's AudioBuffer counts frames in int, so longer files are refused.
    if (frames > static_cast<uint64_t>(std::numeric_limits<int>::max()))
        throw wavError(file, "too long for the host (" + std::to_string(frames) + " frames)");
    // Puts the stream at the first sample explicitly so that readWav can read straight on from
    // here.
    if (!wav.stream->setPosition(static_cast<int64_t>(layout->dataOffset)))
        throw wavError(file, "reading its samples failed");

    wav.format.channels = layout->channels;
    wav.format.sampleRate = layout->sampleRate;
    wav.format.frames = static_cast<int64_t>(frames);
    if (frames < promisedFrames)
        wav.format.warnings.push_back(file.getFullPathName().toStdString() +
                                      " is cut off: its header promises " +
                                      std::to_string(promisedFrames) + " frames, the file holds " +
                                      std::to_string(frames) + "; the rest is left out");
    return wav;
}

} // namespace

// Reads and checks only the header; no samples are decoded.
WavFormat inspectWav(const juce::File& file)
{
    return openWav(file).format;
}

Recording readWav(const juce::File& file)
{
    OpenedWav wav = openWav(file);
    Recording recording;
    recording.sampleRate = wav.format.sampleRate;
    recording.warnings = wav.format.warnings;
    const int channels = wav.format.channels;
    const int frames = static_cast<int>(wav.format.frames);
    const int frameBytes = wav.layout.bytesPerFrame;
    recording.audio.setSize(channels, frames);
    constexpr int framesPerRead = 4096;
    // One buffer sized for the largest read, reused for every read.
    std::vector<uint8_t> bytes(static_cast<size_t>(framesPerRead) *
                               static_cast<size_t>(frameBytes));
    for (int start = 0; start < frames; start += framesPerRead)
    {
        const int count = std::min(framesPerRead, frames - start);
        const int wanted = count * frameBytes;
        // A short read fails the whole file, even though the frame count was already bounded by
        // the file's size.
        if (wav.stream->read(bytes.data(), wanted) != wanted)
            throw wavError(file, "reading its samples failed");
        for (int c = 0; c < channels; ++c)
        {
            float* channel = recording.audio.getWritePointer(c, start);
            // Channel c's sample sits c containers into each frame; the pointer then steps a whole
            // frame at a time.
            const uint8_t* sample = bytes.data() + static_cast<size_t>(c * wav.samples.bytes);
            for (int f = 0; f < count; ++f, sample += frameBytes)
                channel[f] = decodeSample(sample, wav.samples);
        }
    }
    return recording;
}

// Example: a 2-channel file where 4 are expected, with 4 plug-in inputs, gives "... has 2
// channels, not 4; the plug-in's inputs 2 to 3 get silence"; 6 channels give "channels 4 to 5 are
// left out". A count that differs from expected but equals pluginInputs gets only the first
// clause.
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

namespace
{

// The header of a 32-bit float WAV file up to its first sample: RIFF with a plain format chunk, or
// RF64 (EBU Tech 3306) with its ds64 chunk when a size does not fit 32 bits. JUCE's streams write
// their numbers little endian, as WAV has them.
juce::MemoryBlock floatWavHeader(double sampleRate, int channels, int64_t frames)
{
    const uint64_t frameBytes = 4 * static_cast<uint64_t>(channels);
    const uint64_t dataBytes = frameBytes * static_cast<uint64_t>(frames);
    constexpr uint64_t formatChunk = 8 + 16;
    // The ds64 body holds the RIFF size, data size and sample count (8 bytes each) and a 4-byte
    // table count.
    constexpr uint64_t ds64Chunk = 8 + 28;
    // RF64 only when the RIFF size without a ds64 chunk would pass 32 bits: at 64 channels (256
    // bytes a frame) 16777215 frames still fit plain RIFF, 16777216 do not.
    const bool rf64 = 4 + formatChunk + 8 + dataBytes > 0xffffffffu;
    const uint64_t riffBytes = 4 + (rf64 ? ds64Chunk : 0) + formatChunk + 8 + dataBytes;
    // A fractional rate is rounded to the nearest whole hertz, e.g. 44100.4 becomes 44100.
    const auto rate = static_cast<uint32_t>(std::llround(sampleRate));
    // Keeps the low 32 bits of a size for a 32-bit header field.
    const auto word = [](uint64_t value) { return static_cast<int>(static_cast<uint32_t>(value)); };
    constexpr uint32_t sizeInDs64 = 0xffffffffu;

    juce::MemoryOutputStream header;
    header.write(rf64 ? "RF64" : "RIFF", 4);
    // In RF64 both 32-bit sizes read 0xffffffff, which is what inspect takes as the sign to use
    // the ds64 sizes.
    header.writeInt(word(rf64 ? sizeInDs64 : riffBytes));
    header.write("WAVE", 4);
    if (rf64)
    {
        header.write("ds64", 4);
        header.writeInt(28);
        header.writeInt64(static_cast<juce::int64>(riffBytes));
        header.writeInt64(static_cast<juce::int64>(dataBytes));
        header.writeInt64(frames); // sample count
        header.writeInt(0);        // no table
    }
    header.write("fmt ", 4);
    header.writeInt(16);
    header.writeShort(static_cast<short>(formatFloat));
    header.writeShort(static_cast<short>(channels));
    header.writeInt(word(rate));
    header.writeInt(word(rate * frameBytes));           // bytes per second
    header.writeShort(static_cast<short>(frameBytes)); // block alignment
    header.writeShort(32);
    header.write("data", 4);
    header.writeInt(word(rf64 ? sizeInDs64 : dataBytes));
    return header.getMemoryBlock();
}

// Frames interleaved per write.
constexpr int framesPerWrite = 4096;

} // namespace

// The header, with its sizes, is written before any sample, so the frame count given here binds
// every later write call.
WavWriter::WavWriter(const juce::File& file, double sampleRate, int channelCount, int64_t frames)
    : out(file), channels(channelCount), framesLeft(frames)
{
    if (channels < 1 || channels > maxWavChannels || frames < 0)
        throw std::runtime_error("cannot write " + out.path() + " with " +
                                 std::to_string(channels) + " channels");
    const juce::MemoryBlock header = floatWavHeader(sampleRate, channels, frames);
    if (!out.write(header.getData(), header.getSize()))
        throw std::runtime_error(*out.writeFailure());
    // Room for framesPerWrite frames of every channel at 4 bytes a sample, reused by each write.
    interleaved.resize(static_cast<size_t>(framesPerWrite) * static_cast<size_t>(channels) * 4);
}

void WavWriter::write(const juce::AudioBuffer<float>& block, int start, int count)
{
    if (count > framesLeft)
        throw std::runtime_error("writing " + out.path() + ": more frames than its header holds");
    // Only the first `channels` channels of the block are written; any further ones are ignored.
    if (channels > block.getNumChannels())
        throw std::runtime_error("writing " + out.path() + ": no such channels to write");
    for (int first = start; first < start + count; first += framesPerWrite)
    {
        const int frames = std::min(framesPerWrite, start + count - first);
        uint8_t* next = interleaved.data();
        for (int f = first; f < first + frames; ++f)
            for (int c = 0; c < channels; ++c)
            {
                // The float's bit pattern goes out little endian, matching what decodeSample reads
                // back.
                const auto bits = std::bit_cast<uint32_t>(block.getSample(c, f));
                for (int i = 0; i < 4; ++i)
                    *next++ = static_cast<uint8_t>(bits >> (8 * i));
            }
        if (!out.write(interleaved.data(), static_cast<size_t>(next - interleaved.data())))
            throw std::runtime_error(*out.writeFailure());
    }
    // Counted only after the whole range is written; a failed write throws with framesLeft
    // unchanged.
    framesLeft -= count;
}

// The header already claims its frame count, so a shorter file is refused here rather than
// committed.
void WavWriter::finish()
{
    if (framesLeft != 0)
        throw std::runtime_error("writing " + out.path() + ": " + std::to_string(framesLeft) +
                                 " frames fewer than its header holds");
    out.commit();
}

// Writes the first `channels` channels of the recording, all of its frames, in one pass.
void writeWav(const juce::File& file, const Recording& recording, int channels)
{
    if (channels < 1 || channels > recording.audio.getNumChannels())
        throw std::runtime_error("no such channels to write");
    WavWriter writer(file, recording.sampleRate, channels, recording.audio.getNumSamples());
    writer.write(recording.audio, 0, recording.audio.getNumSamples());
    writer.finish();
}

} // namespace korvat
