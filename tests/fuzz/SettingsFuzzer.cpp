// libFuzzer harness for the settings file: any bytes as /etc/korvat/velkaron.reg (through
// KORVAT_SETTINGS). Every reader must return without a crash, a hang or undefined behaviour, and
// every value must be the one the file defines or the documented default:
// - each typed reader's result lies in its documented range;
// - a reader that finds nothing returns its default;
// - the same bytes followed by a fresh definition of every value (in the file's own encoding)
//   give exactly those values, and followed by deletions give the defaults: whatever came before
//   cannot hide or distort a later definition. A file that the definitions take beyond
//   maxSettingsFileBytes is ignored whole, and gives the defaults.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <unistd.h>

#include "engine/platform/Settings.h"
#include "support/engine/ScratchDirectory.h"

namespace {

// Made once TMPDIR is chosen; removed with the file when the run ends.
std::optional<korvat::test::ScratchDirectory> scratch;
std::string settingsPath;

void check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "settings fuzzer: %s\n", what);
        std::abort();
    }
}

void writeSettings(const std::string& bytes)
{
    scratch->write("velkaron.reg", bytes);
}

bool isUtf16(const std::string& bytes)
{
    return bytes.size() >= 2 && bytes.compare(0, 2, "\xff\xfe") == 0;
}

// ASCII text in the file's encoding: UTF-16LE code units when the file starts with that byte-order
// mark (after a padding byte when its units would otherwise straddle the two parts), else as is.
std::string encodedLike(const std::string& bytes, const std::string& ascii)
{
    if (!isUtf16(bytes))
        return ascii;
    std::string units(bytes.size() % 2 == 1 ? 1 : 0, '\n');
    for (char c : ascii)
    {
        units += c;
        units += '\0';
    }
    return units;
}

const std::string key = "[HKEY_LOCAL_MACHINE\\Software\\Korvat\\Velkaron]";

void checkRanges()
{
    const std::string blas = korvat::readSettingString("openblas");
    check(blas.size() < 512 && blas.find('\0') == std::string::npos, "string value too long");

    const std::optional<int> threads = korvat::readSettingInt("nthreads");
    const int count = korvat::readThreadCountSetting();
    check(count == -1 || count >= 1, "thread count out of range");
    check(count == ((threads && (*threads >= 1 || *threads == -1)) ? *threads : -1),
          "thread count neither the value nor the default");

    const std::optional<int> audio = korvat::readSettingInt("audiothread");
    check(korvat::readAudioThreadSetting() == (audio.value_or(0) != 0),
          "audio thread flag neither the value nor the default");

    const float seconds = korvat::readBufferSetting();
    check(std::isfinite(seconds) && seconds >= 0.0f && seconds <= korvat::maxBufferSeconds &&
              !std::signbit(seconds),
          "buffer seconds out of range");
    if (korvat::readSettingString("buffer").empty())
        check(seconds == korvat::defaultBufferSeconds, "buffer seconds without a value");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Each input writes the file three times and reads it some fifteen times: on a memory file
    // system where there is one.
    if (std::getenv("TMPDIR") == nullptr && access("/dev/shm", W_OK) == 0)
        setenv("TMPDIR", "/dev/shm", 1);
    scratch.emplace();
    settingsPath = (scratch->root / "velkaron.reg").string();
    setenv("KORVAT_SETTINGS", settingsPath.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    writeSettings(bytes);
    checkRanges();

    const std::string defined =
        bytes + encodedLike(bytes, "\r\n" + key +
                                       "\r\n\"NThreads\"=dword:00000007"
                                       "\r\n\"audiothread\"=dword:00000001"
                                       "\r\n\"buffer\"=\"0.5\""
                                       "\r\n\"openblas\"=\"/lib/b\\\"las\"\r\n");
    writeSettings(defined);
    if (defined.size() > korvat::maxSettingsFileBytes)
    {
        // The definitions took the file past the size limit: the whole file is ignored.
        check(korvat::readThreadCountSetting() == -1, "a thread count read beyond the limit");
        check(!korvat::readAudioThreadSetting(), "a flag read beyond the limit");
        check(korvat::readBufferSetting() == korvat::defaultBufferSeconds,
              "a buffer read beyond the limit");
        check(korvat::readSettingString("openblas").empty(), "a string read beyond the limit");
    }
    else
    {
        check(korvat::readThreadCountSetting() == 7, "a later dword definition lost");
        check(korvat::readAudioThreadSetting(), "a later flag definition lost");
        check(korvat::readBufferSetting() == 0.5f, "a later buffer definition lost");
        check(korvat::readSettingString("openblas") == "/lib/b\"las",
              "a later string definition lost");
    }

    writeSettings(bytes + encodedLike(bytes, "\n" + key +
                                                 "\n\"nthreads\"=-\n\"audiothread\"=-"
                                                 "\n\"buffer\"=-\n\"openblas\"=-\n"));
    check(korvat::readThreadCountSetting() == -1, "a deleted thread count kept");
    check(!korvat::readAudioThreadSetting(), "a deleted flag kept");
    check(korvat::readBufferSetting() == korvat::defaultBufferSeconds, "a deleted buffer kept");
    check(korvat::readSettingString("openblas").empty(), "a deleted string kept");
    return 0;
}
