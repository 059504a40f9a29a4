#include "engine/platform/Settings.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

namespace korvat {

namespace {

constexpr std::string_view settingsKey = "HKEY_LOCAL_MACHINE\\Software\\Korvat\\Velkaron";
constexpr size_t valueBufferBytes = 512;
// No settings file comes near this; a larger file is something else.
constexpr std::uintmax_t maxSettingsFileBytes = 1 << 20;

enum class ValueType
{
    String,
    Dword,
    Other,
};

struct SettingValue
{
    ValueType type = ValueType::Other;
    std::string text;
    uint32_t dword = 0;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        const auto lower = [](char c)
        { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

void appendUtf8(std::string& out, uint32_t code)
{
    if (code < 0x80)
    {
        out += static_cast<char>(code);
    }
    else if (code < 0x800)
    {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
    else if (code < 0x10000)
    {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
    else
    {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

// The file's text as UTF-8, whichever of the two encodings it uses.
std::string decoded(const std::string& bytes)
{
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xef\xbb\xbf") == 0)
        return bytes.substr(3);
    if (bytes.size() < 2 || bytes.compare(0, 2, "\xff\xfe") != 0)
        return bytes;
    std::string text;
    auto unit = [&](size_t i)
    {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    };
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    {
        uint32_t code = unit(i);
        if (code >= 0xd800 && code < 0xdc00 && i + 3 < bytes.size())
        {
            const uint32_t low = unit(i + 2);
            if (low >= 0xdc00 && low < 0xe000)
            {
                code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                i += 2;
            }
        }
        appendUtf8(text, code);
    }
    return text;
}

// Reads a quoted text with the editor's escapes (\\ and \") starting at the
// opening quote; advances s past the closing quote. Nothing when unterminated.
std::optional<std::string> readQuoted(std::string_view& s)
{
    std::string text;
    size_t i = 1;
    for (; i < s.size() && s[i] != '"'; ++i)
    {
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"'))
            ++i;
        text += s[i];
    }
    if (i >= s.size())
        return std::nullopt;
    s.remove_prefix(i + 1);
    return text;
}

std::optional<uint32_t> readDword(std::string_view digits)
{
    if (digits.empty() || digits.size() > 8)
        return std::nullopt;
    uint32_t value = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// The settings file's bytes; nothing when it is missing, is no regular file (a
// directory, or a pipe whose opening would wait for a writer), is larger than
// maxSettingsFileBytes or cannot be read.
std::optional<std::string> readSettingsFile()
{
    std::error_code error;
    const std::filesystem::path path = settingsFilePath();
    if (!std::filesystem::is_regular_file(path, error) ||
        std::filesystem::file_size(path, error) > maxSettingsFileBytes || error)
        return std::nullopt;
    try
    {
        std::ifstream file(path, std::ios::binary);
        if (!file)
            return std::nullopt;
        std::string bytes(std::istreambuf_iterator<char>(file), {});
        if (file.bad())
            return std::nullopt;
        return bytes;
    }
    catch (const std::exception&)
    {
        // The stream library reports some read errors by throwing.
        return std::nullopt;
    }
}

// The last definition of name under the settings key; nothing when the file or
// the value is missing.
std::optional<SettingValue> findSetting(const std::string& name)
{
    const std::optional<std::string> bytes = readSettingsFile();
    if (!bytes)
        return std::nullopt;
    const std::string text = decoded(*bytes);

    std::optional<SettingValue> found;
    bool inKey = false;
    std::istringstream lines(text);
    std::string lineText;
    while (std::getline(lines, lineText))
    {
        std::string_view line = trimmed(lineText);
        if (line.empty())
            continue;
        if (line.front() == '[')
        {
            // "[-key]" deletes a key in an import; it names no key of ours.
            inKey = line.back() == ']' &&
                    equalsIgnoringCase(trimmed(line.substr(1, line.size() - 2)), settingsKey);
            continue;
        }
        if (!inKey || line.front() != '"')
            continue;

        const std::optional<std::string> valueName = readQuoted(line);
        if (!valueName || !equalsIgnoringCase(*valueName, name))
            continue;
        line = trimmed(line);
        if (line.empty() || line.front() != '=')
            continue;
        line = trimmed(line.substr(1));

        SettingValue value;
        if (line == "-")
        {
            found.reset();
            continue;
        }
        if (!line.empty() && line.front() == '"')
        {
            const std::optional<std::string> data = readQuoted(line);
            if (data && trimmed(line).empty())
            {
                value.type = ValueType::String;
                value.text = *data;
            }
        }
        else if (line.size() > 6 && equalsIgnoringCase(line.substr(0, 6), "dword:"))
        {
            if (const std::optional<uint32_t> dword = readDword(line.substr(6)))
            {
                value.type = ValueType::Dword;
                value.dword = *dword;
            }
        }
        found = value;
    }
    return found;
}

} // namespace

std::string settingsFilePath()
{
    const char* path = std::getenv("KORVAT_SETTINGS");
    if (path != nullptr && path[0] != '\0')
        return path;
    return "/etc/korvat/velkaron.reg";
}

std::string readSettingString(const std::string& name)
{
    const std::optional<SettingValue> value = findSetting(name);
    if (!value || value->type != ValueType::String)
        return {};
    // The data must fit the 512-byte buffer with its terminating 0 byte.
    if (value->text.size() + 1 > valueBufferBytes)
        return {};
    return value->text.substr(0, value->text.find('\0'));
}

std::optional<int> readSettingInt(const std::string& name)
{
    const std::optional<SettingValue> value = findSetting(name);
    if (!value || value->type != ValueType::Dword)
        return std::nullopt;
    return static_cast<int32_t>(value->dword);
}

int readThreadCountSetting()
{
    const std::optional<int> count = readSettingInt("nthreads");
    if (!count || (*count < 1 && *count != -1))
        return -1;
    return *count;
}

bool readAudioThreadSetting()
{
    return readSettingInt("audiothread").value_or(0) != 0;
}

float readBufferSetting()
{
    const std::string text = readSettingString("buffer");
    std::string_view number = text;
    while (!number.empty() &&
           (number.front() == ' ' || number.front() == '\t' || number.front() == '\n' ||
            number.front() == '\r' || number.front() == '\f' || number.front() == '\v'))
        number.remove_prefix(1);
    if (!number.empty() && number.front() == '+')
        number.remove_prefix(1);
    float seconds = 0.0f;
    const std::errc error =
        std::from_chars(number.data(), number.data() + number.size(), seconds).ec;
    if (number.empty() || error != std::errc() || !std::isfinite(seconds) || seconds < 0.0f ||
        seconds > maxBufferSeconds)
        return defaultBufferSeconds;
    return seconds + 0.0f; // -0 becomes 0
}

} // namespace korvat
