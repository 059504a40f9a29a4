// Reading and writing the host's WAV files, including the damaged ones a user may hand it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/engine/AnsweringPipe.h"
#include "support/engine/ScratchDirectory.h"
#include "tools/testhost/WavFiles.h"

using namespace korvat;

namespace KORVAT_TEST_UNIT
{
namespace
{

void appendLittleEndian(std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>(value >> (8 * i)));
}

// A WAV file's bytes from its header fields, each of which may be set to any value.
struct WavHeader
{
    uint16_t formatTag = 1;
    int channels = 2;
    uint32_t sampleRate = 48000;
    int bitsPerSample = 16;
    int blockAlign = 4;
    // WAVE_FORMAT_EXTENSIBLE with this sub-format (its first GUID field; the rest the base GUID,
    // unless given as the GUID's last twelve bytes as stored).
    std::optional<uint32_t> subFormat;
    std::string subFormatTail = std::string("\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 12);
    // RF64 with a ds64 chunk holding these sizes, the RIFF and data sizes 0xffffffff.
    std::optional<uint64_t> rf64RiffSize;
    std::optional<uint64_t> rf64DataSize;
    std::optional<uint32_t> riffSize; // as the data imply, unless given
    std::optional<uint32_t> dataSize; // as the data take, unless given
};

WavHeader plain(uint16_t formatTag, int channels, uint32_t sampleRate, int bitsPerSample,
                int blockAlign)
{
    WavHeader header;
    header.formatTag = formatTag;
    header.channels = channels;
    header.sampleRate = sampleRate;
    header.bitsPerSample = bitsPerSample;
    header.blockAlign = blockAlign;
    return header;
}

std::string wavFile(const WavHeader& h, const std::string& data)
{
    std::string fmt;
    appendLittleEndian(fmt, h.subFormat ? 0xfffe : h.formatTag, 2);
    appendLittleEndian(fmt, static_cast<uint64_t>(h.channels), 2);
    appendLittleEndian(fmt, h.sampleRate, 4);
    appendLittleEndian(fmt, uint64_t{h.sampleRate} * static_cast<uint64_t>(h.blockAlign), 4);
    appendLittleEndian(fmt, static_cast<uint64_t>(h.blockAlign), 2);
    appendLittleEndian(fmt, static_cast<uint64_t>(h.bitsPerSample), 2);
    if (h.subFormat)
    {
        appendLittleEndian(fmt, 22, 2);
        appendLittleEndian(fmt, static_cast<uint64_t>(h.bitsPerSample), 2);
        appendLittleEndian(fmt, 0, 4);
        appendLittleEndian(fmt, *h.subFormat, 4);
        fmt += h.subFormatTail;
    }
    const bool rf64 = h.rf64RiffSize || h.rf64DataSize;
    std::string body = "WAVE";
    if (rf64)
    {
        body += "ds64";
        appendLittleEndian(body, 28, 4);
        appendLittleEndian(body, h.rf64RiffSize.value_or(0), 8);
        appendLittleEndian(body, h.rf64DataSize.value_or(data.size()), 8);
        appendLittleEndian(body, 0, 8); // sample count
        appendLittleEndian(body, 0, 4); // table length
    }
    body += "fmt ";
    appendLittleEndian(body, fmt.size(), 4);
    body += fmt;
    body += "data";
    appendLittleEndian(body, rf64 ? 0xffffffffu : h.dataSize.value_or(uint32_t(data.size())), 4);
    body += data;
    std::string out = rf64 ? "RF64" : "RIFF";
    appendLittleEndian(out, rf64 ? 0xffffffffu : h.riffSize.value_or(uint32_t(body.size())), 4);
    return out + body;
}

// A 32-bit float WAV file's bytes as its header describes them; sizes may lie.
std::string wavBytes(int channels, uint32_t riffSize, uint32_t dataSize,
                     const std::vector<float>& samples)
{
    WavHeader header = plain(3, channels, 48000, 32, 4 * channels);
    header.riffSize = riffSize;
    header.dataSize = dataSize;
    return wavFile(header, std::string(reinterpret_cast<const char*>(samples.data()),
                                       samples.size() * sizeof(float)));
}

std::vector<float> randomSamples(size_t count)
{
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> samples(count);
    for (float& s : samples)
        s = uniform(rng);
    return samples;
}

// The message of the error that reading `path` raises; empty when it reads.
std::string readError(const std::filesystem::path& path)
{
    try
    {
        readWav(juce::File(path.string()));
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return {};
}

} // namespace

TEST(WavFilesTest, WrittenFilesReadBackWithoutWarnings)
{
    test::ScratchDirectory scratch;
    Recording recording;
    recording.sampleRate = 44100.0;
    recording.audio.setSize(84, 1000);
    const std::vector<float> samples = randomSamples(84 * 1000);
    for (int c = 0; c < 84; ++c)
        for (int f = 0; f < 1000; ++f)
            recording.audio.setSample(c, f, samples[size_t(f) * 84 + size_t(c)]);
    const juce::File file((scratch.root / "capsules.wav").string());
    writeWav(file, recording, 84);
    const Recording read = readWav(file);
    EXPECT_TRUE(read.warnings.empty());
    EXPECT_EQ(read.sampleRate, 44100.0);
    ASSERT_EQ(read.audio.getNumChannels(), 84);
    ASSERT_EQ(read.audio.getNumSamples(), 1000);
    for (int c = 0; c < 84; ++c)
        for (int f = 0; f < 1000; ++f)
            ASSERT_EQ(read.audio.getSample(c, f), recording.audio.getSample(c, f));
}

// Files the host refuses with an error that names the file and the reason, instead of crashing,
// overrunning its memory or reading gigabytes of nothing.
TEST(WavFilesTest, DamagedHeadersAreRefusedClearly)
{
    test::ScratchDirectory scratch;
    const std::vector<float> small = randomSamples(84 * 100);
    const uint32_t smallBytes = static_cast<uint32_t>(small.size() * sizeof(float));
    std::filesystem::create_directories(scratch.root / "folder.wav");
    struct Case
    {
        const char* what;
        std::filesystem::path path;
        const char* says;
    };
    const Case cases[] = {
        {"missing", scratch.root / "nothing.wav", "no such file"},
        {"a folder", scratch.root / "folder.wav", ": a folder, not a WAV file"},
        {"text", scratch.write("text.wav", "these are not the samples you are looking for"),
         "not a WAV file"},
        {"65535 channels", scratch.write("wide.wav", wavBytes(65535, 36 + 8192, 8192, small)),
         "claims 65535 channels"},
        {"no channels", scratch.write("none.wav", wavBytes(0, 36 + smallBytes, smallBytes, small)),
         "claims 0 channels"},
        // 33 kB whose data chunk claims 4 GB while its RIFF chunk tells the true length.
        {"4 GB of data claimed",
         scratch.write("claims.wav", wavBytes(84, 36 + smallBytes, 0xfffffff0u, small)),
         "more than its RIFF chunk holds"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string error = readError(c.path);
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_NE(error.find(c.path.filename().string()), std::string::npos) << error;
    }
}

// A file cut off inside its data (a copy that stopped short) is read as far as it goes, with a
// warning that says how much is missing.
TEST(WavFilesTest, FileCutOffInsideItsDataReadsWhatIsThereWithAWarning)
{
    test::ScratchDirectory scratch;
    const std::vector<float> samples = randomSamples(84 * 400);
    const uint32_t bytes = static_cast<uint32_t>(samples.size() * sizeof(float));
    std::string whole = wavBytes(84, 36 + bytes, bytes, samples);
    // 250 whole frames and part of the next.
    whole.resize(44 + 250 * 84 * 4 + 100);
    const std::filesystem::path path = scratch.write("cut.wav", whole);
    const Recording read = readWav(juce::File(path.string()));
    ASSERT_EQ(read.audio.getNumSamples(), 250);
    ASSERT_EQ(read.warnings.size(), 1u);
    EXPECT_NE(read.warnings[0].find("cut off"), std::string::npos) << read.warnings[0];
    EXPECT_NE(read.warnings[0].find("400 frames"), std::string::npos) << read.warnings[0];
    EXPECT_NE(read.warnings[0].find("250"), std::string::npos) << read.warnings[0];
    for (int f = 0; f < 250; ++f)
        for (int c = 0; c < 84; ++c)
            ASSERT_EQ(read.audio.getSample(c, f), samples[size_t(f) * 84 + size_t(c)]);
}

// Sample formats beyond the ones JUCE's reader knows: 12-bit integers (in 16-bit containers, the
// low four bits zero), 20-bit integers in 24-bit containers of an extensible header, and 64-bit
// floats. Integers scale to [-1, 1) by their own full scale.
TEST(WavFilesTest, IntegersOfAnyWidthAndDoubleFloatsAreRead)
{
    test::ScratchDirectory scratch;
    const int frames = 300;
    std::mt19937 rng(12);
    std::string twelveBit, twentyBit, doubles;
    std::vector<float> twelveExpected, twentyExpected, doublesExpected;
    for (int i = 0; i < frames * 2; ++i)
    {
        const int value12 = std::uniform_int_distribution<int>(-2048, 2047)(rng);
        appendLittleEndian(twelveBit, static_cast<uint64_t>(value12 * 16) & 0xffff, 2);
        twelveExpected.push_back(static_cast<float>(value12) / 2048.0f);
        const int value20 = std::uniform_int_distribution<int>(-524288, 524287)(rng);
        appendLittleEndian(twentyBit, static_cast<uint64_t>(value20 * 16) & 0xffffff, 3);
        twentyExpected.push_back(static_cast<float>(value20) / 524288.0f);
        const double value = std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        appendLittleEndian(doubles, bits, 8);
        doublesExpected.push_back(static_cast<float>(value));
    }
    struct Case
    {
        const char* what;
        WavHeader header;
        const std::string& data;
        const std::vector<float>& expected;
    };
    WavHeader twenty = plain(1, 2, 44100, 24, 6);
    twenty.subFormat = 1;
    const Case cases[] = {
        {"12-bit", plain(1, 2, 44100, 12, 4), twelveBit, twelveExpected},
        {"20-bit in 24", twenty, twentyBit, twentyExpected},
        {"64-bit float", plain(3, 2, 44100, 64, 16), doubles, doublesExpected},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::filesystem::path path = scratch.write("samples.wav", wavFile(c.header, c.data));
        const Recording read = readWav(juce::File(path.string()));
        EXPECT_TRUE(read.warnings.empty());
        EXPECT_EQ(read.sampleRate, 44100.0);
        ASSERT_EQ(read.audio.getNumChannels(), 2);
        ASSERT_EQ(read.audio.getNumSamples(), frames);
        for (int f = 0; f < frames; ++f)
            for (int ch = 0; ch < 2; ++ch)
                ASSERT_EQ(read.audio.getSample(ch, f), c.expected[size_t(f * 2 + ch)])
                    << "frame " << f << ", channel " << ch;
    }
}

// The formats JUCE's own reader takes come out as it reads them, bit for bit.
TEST(WavFilesTest, CommonFormatsReadAsJuceReadsThem)
{
    test::ScratchDirectory scratch;
    std::mt19937 rng(8);
    const int channels = 3;
    const int frames = 5000; // more than one read of the reader's
    struct Case
    {
        const char* what;
        WavHeader header;
    };
    WavHeader extensibleFloat = plain(1, channels, 48000, 32, 4 * channels);
    extensibleFloat.subFormat = 3;
    const Case cases[] = {
        {"8-bit", plain(1, channels, 48000, 8, channels)},
        {"16-bit", plain(1, channels, 48000, 16, 2 * channels)},
        {"24-bit", plain(1, channels, 48000, 24, 3 * channels)},
        {"32-bit", plain(1, channels, 48000, 32, 4 * channels)},
        {"32-bit float", plain(3, channels, 48000, 32, 4 * channels)},
        {"extensible 32-bit float", extensibleFloat},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string data(static_cast<size_t>(frames * c.header.blockAlign), '\0');
        for (char& byte : data)
            byte = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
        if (c.header.formatTag == 3 || c.header.subFormat == 3u)
        {
            const std::vector<float> samples = randomSamples(size_t(frames * channels));
            std::memcpy(data.data(), samples.data(), data.size());
        }
        const std::filesystem::path path = scratch.write("common.wav", wavFile(c.header, data));
        const Recording read = readWav(juce::File(path.string()));

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader(
            wav.createReaderFor(juce::File(path.string()).createInputStream().release(), true));
        ASSERT_NE(reader, nullptr);
        juce::AudioBuffer<float> expected(channels, frames);
        ASSERT_TRUE(reader->read(&expected, 0, frames, 0, true, true));
        ASSERT_EQ(read.audio.getNumSamples(), frames);
        for (int ch = 0; ch < channels; ++ch)
            for (int f = 0; f < frames; ++f)
                ASSERT_EQ(read.audio.getSample(ch, f), expected.getSample(ch, f))
                    << "frame " << f << ", channel " << ch;
    }
}

// Headers whose fields do not fit together are refused with the numbers they claim, never with
// numbers that wrapped around in the check.
TEST(WavFilesTest, InconsistentHeadersAreRefusedWithTheirOwnNumbers)
{
    test::ScratchDirectory scratch;
    const std::string data(400, '\0');
    WavHeader hugeData = plain(1, 2, 48000, 16, 4);
    hugeData.rf64DataSize = 0xfffffffffffffff8ull;
    hugeData.rf64RiffSize = 500;
    WavHeader noRiff = plain(1, 2, 48000, 16, 4);
    noRiff.rf64RiffSize = 0;
    WavHeader shortRiff = plain(1, 2, 48000, 16, 4);
    shortRiff.riffSize = 0;
    WavHeader extensibleALaw = plain(1, 1, 48000, 8, 1);
    extensibleALaw.subFormat = 6;
    // Fields 2 to 4 of a GUID that is neither the multimedia base GUID nor the ambisonic one.
    WavHeader extensibleOther = plain(1, 1, 48000, 16, 2);
    extensibleOther.subFormat = 0x6dba3190;
    extensibleOther.subFormatTail =
        std::string("\xbd\x67\xcf\x11\xa0\xf7\x00\x20\xaf\xd1\x56\xe4", 12);
    struct Case
    {
        const char* what;
        WavHeader header;
        std::string says;
    };
    const Case cases[] = {
        {"frames too short", plain(1, 2, 48000, 16, 2),
         "its header claims frames of 2 bytes, but 2 channels of 16-bit samples take 4"},
        {"frames too long", plain(3, 2, 48000, 32, 12),
         "its header claims frames of 12 bytes, but 2 channels of 32-bit samples take 8"},
        {"12-bit in 12-bit frames", plain(1, 8, 48000, 12, 12),
         "its header claims frames of 12 bytes, but 8 channels of 12-bit samples take 16"},
        {"data near 2^64", hugeData,
         "its data chunk claims 18446744073709551608 bytes, more than its RIFF chunk holds (428)"},
        {"RF64 chunk of 0 bytes", noRiff,
         "its data chunk claims 400 bytes, more than its RIFF chunk holds (0)"},
        {"RIFF chunk of 0 bytes", shortRiff,
         "its data chunk claims 400 bytes, more than its RIFF chunk holds (0)"},
        {"33-bit integers", plain(1, 1, 48000, 33, 5),
         "its header claims integer samples of 33 bits; the host reads 1 to 32"},
        {"16-bit floats", plain(3, 1, 48000, 16, 2),
         "its header claims floating-point samples of 16 bits; the host reads 32 and 64"},
        {"A-law", plain(6, 1, 48000, 8, 1),
         "its samples are of format 0x0006; the host reads integer (1) and floating-point (3) "
         "samples"},
        {"extensible A-law", extensibleALaw,
         "its samples are of the extensible format's sub-format "
         "{00000006-0000-0010-8000-00aa00389b71}; the host reads integer (1) and floating-point "
         "(3) samples"},
        {"extensible, another GUID", extensibleOther,
         "its samples are of the extensible format's sub-format "
         "{6dba3190-67bd-11cf-a0f7-0020afd156e4}; the host reads integer (1) and floating-point "
         "(3) samples"},
        {"no sample rate", plain(1, 1, 0, 16, 2), "its header claims a sample rate of 0 Hz"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::filesystem::path path = scratch.write("header.wav", wavFile(c.header, data));
        EXPECT_EQ(readError(path), path.string() + ": " + c.says);
    }
}

// Paths that are no regular file are refused before they are opened: a named pipe would hold the
// host up until some writer came, a device might never end.
TEST(WavFilesTest, NamedPipesAndDevicesAreRefusedUnopened)
{
    test::ScratchDirectory scratch;
    const std::filesystem::path pipe = scratch.root / "pipe.wav";
    std::string error;
    {
        // Bytes that are no WAV file, for a reader that opens the pipe.
        const test::AnsweringPipe answering(pipe, "no samples");
        error = readError(pipe);
    }
    EXPECT_EQ(error, pipe.string() + ": not a regular file but a named pipe");
    EXPECT_EQ(readError("/dev/zero"), "/dev/zero: not a regular file but a character device");
}

TEST(WavFilesTest, ChannelCountsOtherThanTheArraysAreNamed)
{
    EXPECT_FALSE(channelCountWarning("a.wav", 84, 84, 89));
    const auto fewer = channelCountWarning("a.wav", 2, 84, 89);
    ASSERT_TRUE(fewer);
    EXPECT_NE(fewer->find("a.wav has 2 channels, not 84"), std::string::npos) << *fewer;
    EXPECT_NE(fewer->find("inputs 2 to 88 get silence"), std::string::npos) << *fewer;
    const auto more = channelCountWarning("b.wav", 100, 84, 89);
    ASSERT_TRUE(more);
    EXPECT_NE(more->find("channels 89 to 99 are left out"), std::string::npos) << *more;
}
} // namespace KORVAT_TEST_UNIT
