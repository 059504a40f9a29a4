// Reading and writing the host's WAV files, including the damaged ones a user may hand it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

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

// A 32-bit float WAV file's bytes as its header describes them; sizes may lie.
std::string wavBytes(int channels, uint32_t riffSize, uint32_t dataSize,
                     const std::vector<float>& samples)
{
    std::string out = "RIFF";
    appendLittleEndian(out, riffSize, 4);
    out += "WAVEfmt ";
    appendLittleEndian(out, 16, 4);
    appendLittleEndian(out, 3, 2); // IEEE float
    appendLittleEndian(out, static_cast<uint64_t>(channels), 2);
    appendLittleEndian(out, 48000, 4);
    appendLittleEndian(out, 48000ull * 4 * static_cast<uint64_t>(channels), 4);
    appendLittleEndian(out, 4ull * static_cast<uint64_t>(channels), 2);
    appendLittleEndian(out, 32, 2);
    out += "data";
    appendLittleEndian(out, dataSize, 4);
    const size_t start = out.size();
    out.resize(start + samples.size() * sizeof(float));
    std::memcpy(out.data() + start, samples.data(), samples.size() * sizeof(float));
    return out;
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
        {"a folder", scratch.root / "folder.wav", "no such file"},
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
