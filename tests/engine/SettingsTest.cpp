/*
 * Tests the settings reader, which finds a registry-export text file through the KORVAT_SETTINGS
 * environment variable or a fixed path under /etc, reads values under one key, and turns them into
 * typed settings with defaults. The SettingsFile fixture writes files into a scratch directory and
 * points the variable at them for each test. The tests cover path lookup, files that are refused
 * or unreadable and the reasons reported for them, parsing of string and dword lines, later
 * definitions overriding earlier ones, the editor's byte encodings, and re-reading on every call.
 * They also cover the thread, audio-thread and buffer readers built on the raw string and int
 * readers.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/platform/Settings.h"
#include "support/engine/ScratchDirectory.h"

namespace korvat {
namespace KORVAT_TEST_UNIT {
namespace {

// The editor's first line followed by a blank line, with CRLF endings; most test files start with
// it.
const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n";
// The only key whose values are read; its name is matched without regard to case, as
// LaterDefinitionsAndSectionsRule shows.
const std::string key = "[HKEY_LOCAL_MACHINE\\Software\\Korvat\\Velkaron]\r\n";

// A settings file of the given text, pointed at by KORVAT_SETTINGS for the
// life of the fixture.
class SettingsFile : public ::testing::Test
{
protected:
    // Writes to the same file that path, and so KORVAT_SETTINGS, already names.
    void write(const std::string& text) { path = scratch.write("velkaron.reg", text).string(); }

    // Members initialise in declaration order: scratch first, then path under its root, then env
    // from path, so these three declarations must stay in this order.
    test::ScratchDirectory scratch;
    std::string path = (scratch.root / "velkaron.reg").string();
    test::ScopedEnvironment env{"KORVAT_SETTINGS", path.c_str()};
};

TEST_F(SettingsFile, PathComesFromTheEnvironment)
{
    EXPECT_EQ(settingsFilePath(), path);
    // An unset variable and an empty one both fall back to the default path, and each scoped
    // override holds until it leaves scope.
    test::ScopedEnvironment unset("KORVAT_SETTINGS", nullptr);
    EXPECT_EQ(settingsFilePath(), "/etc/korvat/velkaron.reg");
    test::ScopedEnvironment empty("KORVAT_SETTINGS", "");
    EXPECT_EQ(settingsFilePath(), "/etc/korvat/velkaron.reg");
}

TEST_F(SettingsFile, MissingFileOrKeyGivesNothingForEveryName)
{
    // Every name that the typed readers look up.
    const char* names[] = {"openblas", "nthreads", "audiothread", "buffer"};
    // Variant 0 has no file at all, variant 1 only the header, and variant 2 values under a
    // different key.
    for (int variant = 0; variant < 3; ++variant)
    {
        if (variant == 1)
            write(header); // no key at all
        if (variant == 2)
            write(header + "[HKEY_LOCAL_MACHINE\\Software\\Korvat\\Other]\n\"nthreads\"=dword:4\n"
                           "\"openblas\"=\"/x\"\n");
        for (const char* name : names)
        {
            EXPECT_EQ(readSettingString(name), "") << name << ", variant " << variant;
            EXPECT_EQ(readSettingInt(name), std::nullopt) << name << ", variant " << variant;
        }
        // With nothing found, the typed readers give their defaults: -1 threads, no audio thread
        // and a 0.064 second buffer.
        EXPECT_EQ(readThreadCountSetting(), -1);
        EXPECT_FALSE(readAudioThreadSetting());
        EXPECT_EQ(readBufferSetting(), 0.064f);
    }
}

// Settings files that cannot be read as one: each reader gives its default and none throws
// (they run while a host creates the plug-in, where an exception would take the host down).
TEST_F(SettingsFile, FilesThatCannotBeReadGiveTheDefaults)
{
    const std::string values = header + key + "\"nthreads\"=dword:00000004\r\n";
    const std::string garbage = "\xff\xfe\x00\xd8\x00\x00[\x01\x02\"\"=\xc0";
    struct Case
    {
        const char* what;
        std::string path;
    };
    // A directory and a FIFO under .reg names; opening a FIFO with no writer can block, so both
    // must be turned down without waiting.
    std::filesystem::create_directories(scratch.root / "folder.reg");
    const std::string fifo = (scratch.root / "pipe.reg").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Case cases[] = {
        {"a directory", (scratch.root / "folder.reg").string()},
        {"a pipe without writer", fifo},
        {"an empty file", scratch.write("empty.reg", "").string()},
        {"garbage", scratch.write("garbage.reg", garbage).string()},
        {"larger than a settings file can be",
         scratch.write("huge.reg", values + std::string(1 << 20, ' ')).string()},
    };
    // Each case points the variable at one file for its iteration; the oversized file starts with
    // a valid nthreads line followed by 1 MiB of spaces, yet nthreads still reads as absent.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        test::ScopedEnvironment named("KORVAT_SETTINGS", c.path.c_str());
        EXPECT_NO_THROW(EXPECT_EQ(readSettingString("openblas"), ""));
        EXPECT_NO_THROW(EXPECT_EQ(readSettingInt("nthreads"), std::nullopt));
        EXPECT_EQ(readThreadCountSetting(), -1);
        EXPECT_FALSE(readAudioThreadSetting());
        EXPECT_EQ(readBufferSetting(), 0.064f);
    }
    // The same values in a file of ordinary size are read.
    test::ScopedEnvironment named("KORVAT_SETTINGS", scratch.write("fine.reg", values).c_str());
    // The same line that the oversized file starts with gives 4 here, so the refusal above comes
    // from the file's size, not its content.
    EXPECT_EQ(readThreadCountSetting(), 4);
}

// Why the string reader gives nothing, in words that name the settings file and say whether it
// was refused or read: unusable files are refused without waiting for a writer or reading without
// end, whatever their claimed size.
TEST_F(SettingsFile, WhyAStringIsEmptyNamesTheFileAndTheReason)
{
    const std::string values = header + key + "\"openblas\"=\"/opt/blas.so\"\r\n";
    std::filesystem::create_directories(scratch.root / "folder.reg");
    const std::string fifo = (scratch.root / "pipe.reg").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A dangling symbolic link, since gone.reg is never created.
    std::filesystem::create_symlink(scratch.root / "gone.reg", scratch.root / "link.reg");
    // Appending maxSettingsFileBytes spaces puts the file over the limit by the length of the
    // values.
    const std::string oversized =
        scratch.write("huge.reg", values + std::string(maxSettingsFileBytes, ' ')).string();
    const std::string sparse = scratch.write("sparse.reg", values).string();
    const std::uintmax_t tebibyte = std::uintmax_t{1} << 40;
    // Extending the file to 2^40 bytes makes its size alone a reason for refusal; the test expects
    // that size to be reported without the contents being read.
    std::filesystem::resize_file(sparse, tebibyte);
    const std::string limit = std::to_string(maxSettingsFileBytes);
    struct Case
    {
        std::string path;
        std::string why; // after "settings file <path> "
    };
    // Refusals come from the kind and size of the path, before any reading; "read" reasons
    // describe what is wrong with the value itself. The long case has 512 bytes, one more than the
    // reader accepts.
    const Case cases[] = {
        {(scratch.root / "folder.reg").string(), "refused: it is a directory, not a regular file"},
        {fifo, "refused: it is a named pipe, not a regular file"},
        {(scratch.root / "link.reg").string(),
         "refused: it is a symbolic link to a file that does not exist"},
        {(scratch.root / "missing.reg").string(), "refused: it does not exist"},
        {oversized, "refused: it is " + std::to_string(values.size() + maxSettingsFileBytes) +
                        " bytes long, more than the " + limit + " bytes a settings file may have"},
        {sparse, "refused: it is " + std::to_string(tebibyte) + " bytes long, more than the " +
                     limit + " bytes a settings file may have"},
        {"/dev/zero", "refused: it is a character device, not a regular file"},
        {scratch.write("nokey.reg", header).string(),
         "read: it has no value \"openblas\" under "
         "[HKEY_LOCAL_MACHINE\\Software\\Korvat\\Velkaron]"},
        {scratch.write("dword.reg", header + key + "\"openblas\"=dword:1\n").string(),
         "read: its value \"openblas\" is no string (\"...\")"},
        {scratch.write("empty.reg", header + key + "\"openblas\"=\"\"\n").string(),
         "read: its value \"openblas\" is empty"},
        {scratch
             .write("long.reg", header + key + "\"openblas\"=\"" + std::string(512, 'a') + "\"\n")
             .string(),
         "read: its value \"openblas\" is longer than 511 bytes"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        test::ScopedEnvironment named("KORVAT_SETTINGS", c.path.c_str());
        // why starts out non-empty so the test sees each call overwrite it, including setting it
        // to empty on success below.
        std::string why = "stale";
        EXPECT_EQ(readSettingString("openblas", why), "");
        EXPECT_EQ(why, "settings file " + c.path + " " + c.why);
    }

    test::ScopedEnvironment named("KORVAT_SETTINGS", scratch.write("fine.reg", values).c_str());
    std::string why = "stale";
    EXPECT_EQ(readSettingString("openblas", why), "/opt/blas.so");
    EXPECT_EQ(why, "");
}

// One value line under the key, and what the two readers make of it.
struct ValueCase
{
    const char* name;
    std::string line;
    // What readSettingString and readSettingInt must give for the line; an empty string and
    // nullopt mean the value counts as absent.
    std::string asString;
    std::optional<int> asInt;
};

class SettingValues : public SettingsFile, public ::testing::WithParamInterface<ValueCase>
{
};

TEST_P(SettingValues, ReadAsStringAndAsInt)
{
    const ValueCase& c = GetParam();
    // Each line gets a CRLF ending, as the editor writes it.
    write(header + key + c.line + "\r\n");
    EXPECT_EQ(readSettingString("value"), c.asString);
    EXPECT_EQ(readSettingInt("value"), c.asInt);
}

// Dwords are hexadecimal of up to 8 digits, read as signed 32-bit: ffffffff gives -1, 80000000
// gives INT32_MIN, and DWORD:1A gives 26. A string never reads as an int and a dword never as a
// string. The 15-byte EndsAtZeroByte line keeps its embedded zero, and the string stops there.
const ValueCase valueCases[] = {
    {"String", "\"value\"=\"/usr/lib/libopenblas.so.0\"", "/usr/lib/libopenblas.so.0",
     std::nullopt},
    {"EmptyString", "\"value\"=\"\"", "", std::nullopt},
    {"Escapes", "\"value\"=\"C:\\\\blas\\\\\\\"x\\\"\"", "C:\\blas\\\"x\"", std::nullopt},
    {"StringOfDigitsIsNoInt", "\"value\"=\"4\"", "4", std::nullopt},
    {"Dword", "\"value\"=dword:00000004", "", 4},
    {"DwordIsSigned", "\"value\"=dword:ffffffff", "", -1},
    {"DwordMostNegative", "\"value\"=dword:80000000", "", INT32_MIN},
    {"DwordShortAndUpperCase", "\"value\"=DWORD:1A", "", 26},
    {"DwordTooLong", "\"value\"=dword:100000000", "", std::nullopt},
    {"DwordNotHex", "\"value\"=dword:0000000g", "", std::nullopt},
    {"DwordEmpty", "\"value\"=dword:", "", std::nullopt},
    {"BinaryIsAnotherType", "\"value\"=hex:04,00,00,00", "", std::nullopt},
    {"ExpandStringIsAnotherType", "\"value\"=hex(2):41,00,00,00", "", std::nullopt},
    {"Unterminated", "\"value\"=\"abc", "", std::nullopt},
    {"TrailingText", "\"value\"=\"abc\" junk", "", std::nullopt},
    {"Deleted", "\"value\"=-", "", std::nullopt},
    {"NameIgnoresCase", "\"VALUE\"=\"x\"", "x", std::nullopt},
    {"BlanksAroundEquals", "  \"value\" = dword:00000007  ", "", 7},
    {"OtherName", "\"values\"=\"x\"", "", std::nullopt},
    {"Longest", "\"value\"=\"" + std::string(511, 'a') + "\"", std::string(511, 'a'), std::nullopt},
    {"OverLong", "\"value\"=\"" + std::string(512, 'a') + "\"", "", std::nullopt},
    {"EndsAtZeroByte", std::string("\"value\"=\"ab\0cd\"", 15), "ab", std::nullopt},
};

// Test names come from the name field, so each name must be unique and usable as an identifier.
INSTANTIATE_TEST_SUITE_P(Lines, SettingValues, ::testing::ValuesIn(valueCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsFile, LaterDefinitionsAndSectionsRule)
{
    // A later section of the same key, written in lower case, overrides earlier values, including
    // a change of type; values under another key, and under the section whose name starts with
    // '-', neither count nor clear the earlier ones.
    write(header + key + "\"a\"=\"first\"\n\"b\"=dword:1\n" +
          "[HKEY_LOCAL_MACHINE\\Software\\Korvat\\Other]\n\"a\"=\"other key\"\n" +
          "[hkey_local_machine\\software\\korvat\\velkaron]\n\"a\"=\"second\"\n" +
          "\"b\"=\"now a string\"\n" + "[-HKEY_LOCAL_MACHINE\\Software\\Korvat\\Velkaron]\n" +
          "\"a\"=\"under a deleted key\"\n");
    EXPECT_EQ(readSettingString("a"), "second");
    EXPECT_EQ(readSettingInt("b"), std::nullopt) << "the later definition has another type";
    EXPECT_EQ(readSettingString("b"), "now a string");
}

TEST_F(SettingsFile, EncodingsOfTheEditor)
{
    // The same text is written once as UTF-8 with a byte-order mark and once as UTF-16LE; both
    // must give the same UTF-8 string.
    const std::string body =
        header + key + "\"openblas\"=\"/opt/bläs.so\"\r\n\"nthreads\"=dword:3\r\n";
    // EF BB BF is the UTF-8 byte-order mark, which the reader has to skip before the header.
    write("\xef\xbb\xbf" + body);
    EXPECT_EQ(readSettingString("openblas"), "/opt/bläs.so");
    EXPECT_EQ(readSettingInt("nthreads"), 3);

    // UTF-16LE with its byte-order mark; ä is U+00E4.
    std::string utf16 = "\xff\xfe";
    const std::u16string wide = u"Windows Registry Editor Version 5.00\r\n\r\n"
                                u"[HKEY_LOCAL_MACHINE\\Software\\Korvat\\Velkaron]\r\n"
                                u"\"openblas\"=\"/opt/bl\u00e4s.so\"\r\n\"nthreads\"=dword:3\r\n";
    // Each 16-bit unit is written low byte first, which makes little-endian UTF-16; every
    // character here fits in a single unit.
    for (char16_t unit : wide)
    {
        utf16 += static_cast<char>(unit & 0xff);
        utf16 += static_cast<char>(unit >> 8);
    }
    write(utf16);
    EXPECT_EQ(readSettingString("openblas"), "/opt/bläs.so");
    EXPECT_EQ(readSettingInt("nthreads"), 3);
}

// Each write replaces the file and the next read sees the new content, so no value is cached
// between calls.
TEST_F(SettingsFile, ReadAnewAtEveryCall)
{
    write(header + key + "\"nthreads\"=dword:2\n");
    EXPECT_EQ(readSettingInt("nthreads"), 2);
    write(header + key + "\"nthreads\"=dword:6\n");
    EXPECT_EQ(readSettingInt("nthreads"), 6);
    write(header);
    EXPECT_EQ(readSettingInt("nthreads"), std::nullopt);
}

// The values as their consumers read them, with their defaults.
struct TypedCase
{
    // A single value line, empty for none, followed by what the three typed readers must then
    // give.
    std::string line;
    int threads;
    bool audioThread;
    float buffer;
};

TEST_F(SettingsFile, ValueTableWithDefaults)
{
    // Thread counts below 1 read as -1, while 7fffffff is passed through unchanged. Any nonzero
    // audiothread dword means on. A buffer value must be decimal text from 0 to 2 seconds, and
    // leading blanks or text after the number are accepted. Negative values, nan, inf, float
    // overflow, values above 2 and dwords all fall back to 0.064.
    const TypedCase cases[] = {
        {"", -1, false, 0.064f},
        {"\"nthreads\"=dword:00000004", 4, false, 0.064f},
        {"\"nthreads\"=dword:00000001", 1, false, 0.064f},
        {"\"nthreads\"=dword:ffffffff", -1, false, 0.064f},
        {"\"nthreads\"=\"4\"", -1, false, 0.064f}, // a string reads as absent
        {"\"nthreads\"=dword:00000000", -1, false, 0.064f},
        {"\"nthreads\"=dword:fffffffe", -1, false, 0.064f},
        {"\"nthreads\"=dword:7fffffff", 2147483647, false, 0.064f}, // the pool caps it
        {"\"audiothread\"=dword:00000000", -1, false, 0.064f},
        {"\"audiothread\"=dword:00000001", -1, true, 0.064f},
        {"\"audiothread\"=dword:00000100", -1, true, 0.064f},
        {"\"audiothread\"=\"1\"", -1, false, 0.064f},
        {"\"buffer\"=\"0.1\"", -1, false, 0.1f},
        {"\"buffer\"=\"\"", -1, false, 0.064f},
        {"\"buffer\"=\" 0.25\"", -1, false, 0.25f},
        {"\"buffer\"=\"+1e-2\"", -1, false, 0.01f},
        {"\"buffer\"=\"0.5s\"", -1, false, 0.5f},
        {"\"buffer\"=\"0\"", -1, false, 0.0f},
        {"\"buffer\"=\"2\"", -1, false, 2.0f},
        {"\"buffer\"=\"abc\"", -1, false, 0.064f},
        {"\"buffer\"=\"-0.1\"", -1, false, 0.064f},
        {"\"buffer\"=\"nan\"", -1, false, 0.064f},
        {"\"buffer\"=\"inf\"", -1, false, 0.064f},
        {"\"buffer\"=\"1e39\"", -1, false, 0.064f},
        {"\"buffer\"=\"3600\"", -1, false, 0.064f},
        {"\"buffer\"=dword:00000001", -1, false, 0.064f},
    };
    for (const TypedCase& c : cases)
    {
        // Each case replaces the whole file, so only one value line exists at a time.
        write(header + key + c.line + "\n");
        EXPECT_EQ(readThreadCountSetting(), c.threads) << c.line;
        EXPECT_EQ(readAudioThreadSetting(), c.audioThread) << c.line;
        EXPECT_EQ(readBufferSetting(), c.buffer) << c.line;
    }
}

// A "buffer" value that gives the default only because it cannot be used says so, as the file
// writes it; an absent or empty one, or one that is used, says nothing.
TEST_F(SettingsFile, BufferValuesThatCannotBeUsedSayWhy)
{
    // A refusal quotes the line as the file writes it, then says what the value should be; a value
    // that is not text also names what it is instead.
    const std::string wanted = "seconds of extra buffering from 0 to 2, as decimal text";
    const std::string asText = ", written as text (\"...\"), not as ";
    struct Case
    {
        std::string line;
        float seconds;
        std::string refusal;
    };
    const Case cases[] = {
        {"", 0.064f, ""},
        {"\"buffer\"=\"\"", 0.064f, ""},
        {"\"buffer\"=\"0.5s\"", 0.5f, ""},
        {"\"buffer\"=\"nan\"", 0.064f, "\"buffer\"=\"nan\" ignored: " + wanted},
        {"\"buffer\"=\"1e9\"", 0.064f, "\"buffer\"=\"1e9\" ignored: " + wanted},
        {"\"buffer\"=\"-0.5\"", 0.064f, "\"buffer\"=\"-0.5\" ignored: " + wanted},
        {"\"buffer\"=\"abc\"", 0.064f, "\"buffer\"=\"abc\" ignored: " + wanted},
        {"\"buffer\"=dword:00000001", 0.064f,
         "\"buffer\"=dword:00000001 ignored: " + wanted + asText + "a dword"},
        {"\"buffer\"=hex:31,00", 0.064f,
         "\"buffer\"=hex:31,00 ignored: " + wanted + asText + "a value of another type"},
    };
    for (const Case& c : cases)
    {
        write(header + key + c.line + "\n");
        // refusal starts out non-empty so the test sees each call set it, to the empty string when
        // nothing was refused.
        std::string refusal = "stale";
        EXPECT_EQ(readBufferSetting(refusal), c.seconds) << c.line;
        EXPECT_EQ(refusal, c.refusal) << c.line;
    }
}

} // namespace
} // namespace KORVAT_TEST_UNIT
} // namespace korvat
