/*
 * Reads one named value from a settings file written in the registry editor's export syntax, and
 * reads the file anew at every call. readSettingsFile checks the file and reads its bytes within a
 * size limit without blocking. decoded turns those bytes into UTF-8, and findSetting scans the
 * lines, following whether they sit inside the settings key and keeping the last definition of the
 * name, or none after a deletion. Every public reader goes through findSetting, directly or
 * through readSettingString, and turns its SettingValue into a string, an int or a float. The
 * refusal text from readSettingsFile feeds the messages about why a value is empty.
 */
#include "engine/platform/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "engine/platform/FileKind.h"

namespace korvat {

namespace {

// Compared, ignoring case, with the text between a section's brackets; a header naming any other
// key ends the span in which values are taken.
constexpr std::string_view settingsKey = "HKEY_LOCAL_MACHINE\\Software\\Korvat\\Velkaron";
// The room a string value's data may fill together with its terminating 0 byte, so 511 bytes of
// text pass and 512 are rejected.
constexpr size_t valueBufferBytes = 512;

// One parsed definition. type stays other when the data after '=' is neither a complete quoted
// text nor a valid dword, so a malformed definition still replaces an earlier good one.
struct SettingValue
{
    SettingType type = SettingType::other;
    std::string text;
    uint32_t dword = 0;
    std::string written; // the data as the file writes it after '='
};

// Case folding covers only A to Z, so every other byte, including UTF-8 bytes above 0x7f, must
// match exactly.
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

// Newline is left out because getline already strips it; '\r' remains from CRLF line endings and
// is removed here.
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

// Picks 1 to 4 bytes by the code point's range: 0xE9 is below 0x800 and becomes 0xC3 0xA9.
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
    // A UTF-8 byte-order mark is dropped; any text without the UTF-16LE mark checked next is
    // returned unchanged and taken as UTF-8.
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xef\xbb\xbf") == 0)
        return bytes.substr(3);
    if (bytes.size() < 2 || bytes.compare(0, 2, "\xff\xfe") != 0)
        return bytes;
    std::string text;
    // Reads one little-endian 16-bit unit: bytes 0x41 0x00 give 0x0041.
    auto unit = [&](size_t i)
    {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    };
    // Starts after the 2-byte mark; a final odd byte has no partner and is dropped.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    {
        uint32_t code = unit(i);
        // A high surrogate followed by a low one becomes one code point, and i skips the low unit:
        // 0xD83D then 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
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
    // Index 1 skips the opening quote, which the caller has already checked.
    size_t i = 1;
    for (; i < s.size() && s[i] != '"'; ++i)
    {
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"'))
            ++i;
        text += s[i];
    }
    // With no closing quote, s is left untouched and the caller skips the line.
    if (i >= s.size())
        return std::nullopt;
    s.remove_prefix(i + 1);
    return text;
}

// At most 8 hex digits keep the value within 32 bits, and from_chars must consume every digit, so
// trailing text or an empty field rejects the dword.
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

// Closes a file descriptor when it goes.
class FileDescriptor
{
public:
    // A negative descriptor, as open returns on failure, is held but never closed.
    explicit FileDescriptor(int descriptor) : descriptor(descriptor) {}
    ~FileDescriptor()
    {
        if (descriptor >= 0)
            ::close(descriptor);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return descriptor; }

private:
    int descriptor;
};

// The message text for an errno value in the generic category.
std::string systemError(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

// The settings file's bytes, or why it holds no values: it is missing, no regular file (a
// directory, a pipe whose opening would wait for a writer, a device that never ends), larger than
// maxSettingsFileBytes, or cannot be read. Nothing waits and nothing reads past that limit: the
// path is looked at before it is opened, opened without waiting, looked at again once open (it may
// have been replaced meanwhile) and read no further than one byte past the limit.
struct SettingsFileBytes
{
    std::optional<std::string> bytes;
    std::string refusal; // why there are no bytes: "it is a directory, not a regular file"
};

// Each check returns no bytes along with its reason, and the caller prefixes that reason with the
// file's path.
SettingsFileBytes readSettingsFile(const std::string& path)
{
    auto refused = [](std::string why) { return SettingsFileBytes{std::nullopt, std::move(why)}; };
    auto notRegular = [&](mode_t mode)
    { return refused("it is " + kindOfFile(mode) + ", not a regular file"); };
    const std::string limit =
        std::to_string(maxSettingsFileBytes) + " bytes a settings file may have";

    // stat follows symbolic links, so a dangling link fails with ENOENT; lstat then tells it apart
    // from a path that is missing.
    struct stat info = {};
    if (::stat(path.c_str(), &info) != 0)
    {
        const int error = errno;
        struct stat link = {};
        if (error == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return refused("it is a symbolic link to a file that does not exist");
        if (error == ENOENT)
            return refused("it does not exist");
        return refused("it cannot be looked at (" + systemError(error) + ")");
    }
    // Devices and pipes are not even opened.
    if (!S_ISREG(info.st_mode))
        return notRegular(info.st_mode);

    // O_NONBLOCK keeps open from waiting if the path was swapped for a pipe after stat, O_NOCTTY
    // keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the descriptor out
    // of child processes.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0)
        return refused("it cannot be opened (" + systemError(errno) + ")");
    // fstat checks the file that was actually opened, which the path may no longer name.
    if (::fstat(file.get(), &info) != 0)
        return refused("it cannot be looked at (" + systemError(errno) + ")");
    if (!S_ISREG(info.st_mode))
        return notRegular(info.st_mode);
    if (static_cast<std::uintmax_t>(info.st_size) > maxSettingsFileBytes)
        return refused("it is " + std::to_string(info.st_size) + " bytes long, more than the " +
                       limit);

    // One byte more than the file holds shows whether it grew meanwhile.
    std::string bytes;
    size_t filled = 0;
    try
    {
        // Room for st_size plus one byte: a 100-byte file gets 101, and filling the 101st shows
        // that the file grew.
        bytes.resize(static_cast<size_t>(info.st_size) + 1);
        while (true)
        {
            // A full buffer that is still within the limit grows once to the limit plus one. After
            // that growth a full buffer is past the limit and reading stops, so no read goes more
            // than one byte beyond it.
            if (filled == bytes.size())
            {
                if (filled > maxSettingsFileBytes)
                    break;
                bytes.resize(maxSettingsFileBytes + 1);
            }
            const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
            // A read interrupted by a signal is retried.
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return refused("it cannot be read (" + systemError(errno) + ")");
            if (got == 0)
                break;
            filled += static_cast<size_t>(got);
        }
    }
    catch (const std::exception&)
    {
        // A failed resize becomes a refusal, so no reader throws.
        return refused("there is no memory to read it");
    }
    // More bytes than the limit means the file grew past it after fstat.
    if (filled > maxSettingsFileBytes)
        return refused("it grew past the " + limit + " while it was read");
    // Shrinks the buffer to what was read, which is st_size when the file kept its size.
    bytes.resize(filled);
    return {std::move(bytes), {}};
}

// The last definition of name under the settings key of the file at path; nothing when the file
// or the value is missing. refusal, when given, receives why the file holds no values (empty when
// it was read).
std::optional<SettingValue> findSetting(const std::string& name,
                                        const std::string& path = settingsFilePath(),
                                        std::string* refusal = nullptr)
{
    SettingsFileBytes file = readSettingsFile(path);
    if (refusal != nullptr)
        *refusal = file.refusal;
    if (!file.bytes)
        return std::nullopt;
    const std::string text = decoded(*file.bytes);

    std::optional<SettingValue> found;
    // True while the lines follow the header of the settings key; any other section header clears
    // it.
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
        // Outside the key, and on lines that do not begin with a quoted name, nothing is parsed.
        if (!inKey || line.front() != '"')
            continue;

        // readQuoted moves line past the name, leaving '=' and the data.
        const std::optional<std::string> valueName = readQuoted(line);
        if (!valueName || !equalsIgnoringCase(*valueName, name))
            continue;
        line = trimmed(line);
        // A name without '=' after it is skipped and leaves any earlier definition as it was.
        if (line.empty() || line.front() != '=')
            continue;
        line = trimmed(line.substr(1));

        SettingValue value;
        value.written = std::string(line);
        // "name"=- clears found, so only a later definition brings the value back.
        if (line == "-")
        {
            found.reset();
            continue;
        }
        if (!line.empty() && line.front() == '"')
        {
            const std::optional<std::string> data = readQuoted(line);
            // The quoted text counts as a string only when nothing but blanks follows the closing
            // quote; otherwise type stays other.
            if (data && trimmed(line).empty())
            {
                value.type = SettingType::string;
                value.text = *data;
            }
        }
        else if (line.size() > 6 && equalsIgnoringCase(line.substr(0, 6), "dword:"))
        {
            if (const std::optional<uint32_t> dword = readDword(line.substr(6)))
            {
                value.type = SettingType::dword;
                value.dword = *dword;
            }
        }
        // Each definition replaces the previous one, so the last wins even when it has another
        // type or is malformed.
        found = value;
    }
    return found;
}

} // namespace

std::string settingsFilePath()
{
    // An empty variable counts as unset and gives the default path.
    const char* path = std::getenv("KORVAT_SETTINGS");
    if (path != nullptr && path[0] != '\0')
        return path;
    return "/etc/korvat/velkaron.reg";
}

std::string readSettingString(const std::string& name)
{
    std::string ignored;
    return readSettingString(name, ignored);
}

std::string readSettingString(const std::string& name, std::string& whyEmpty)
{
    const std::string path = settingsFilePath();
    std::string refusal;
    // The refusal separates a file that could not be read from one that was read but lacks the
    // value; the chain below checks them in that order.
    const std::optional<SettingValue> value = findSetting(name, path, &refusal);
    const std::string file = "settings file " + path;
    const std::string quotedName = "\"" + name + "\"";
    whyEmpty.clear();
    if (!refusal.empty())
        whyEmpty = file + " refused: " + refusal;
    else if (!value)
        whyEmpty = file + " read: it has no value " + quotedName + " under [" +
                   std::string(settingsKey) + "]";
    else if (value->type != SettingType::string)
        whyEmpty = file + " read: its value " + quotedName + " is no string (\"...\")";
    // The data must fit the 512-byte buffer with its terminating 0 byte.
    else if (value->text.size() + 1 > valueBufferBytes)
        whyEmpty = file + " read: its value " + quotedName + " is longer than " +
                   std::to_string(valueBufferBytes - 1) + " bytes";
    else if (value->text.empty() || value->text.front() == '\0')
        whyEmpty = file + " read: its value " + quotedName + " is empty";
    else
        return value->text.substr(0, value->text.find('\0'));
    return {};
}

SettingAsWritten readSettingAsWritten(const std::string& name)
{
    const std::optional<SettingValue> value = findSetting(name);
    if (!value)
        return {};
    // Strings are quoted again from their decoded text, without the file's escapes, and cut at a 0
    // byte; dwords and other types keep their data exactly as written after '='.
    if (value->type == SettingType::string)
        return {value->type, "\"" + value->text.substr(0, value->text.find('\0')) + "\""};
    return {value->type, value->written};
}

std::string writtenAsInstead(SettingType wanted, SettingType found)
{
    // Empty when the types match or no value exists, so callers can append it without checking.
    if (found == wanted || found == SettingType::none)
        return {};
    const auto name = [](SettingType type) -> std::string
    {
        switch (type)
        {
        case SettingType::string:
            return "a string";
        case SettingType::dword:
            return "a dword";
        default:
            return "a value of another type";
        }
    };
    // Every wanted type other than dword is described as quoted text.
    const std::string form = wanted == SettingType::dword ? "dword:XXXXXXXX (hexadecimal)"
                                                          : "text (\"...\")";
    return ", written as " + form + ", not as " + name(found);
}

std::optional<int> readSettingInt(const std::string& name)
{
    const std::optional<SettingValue> value = findSetting(name);
    if (!value || value->type != SettingType::dword)
        return std::nullopt;
    // The 32-bit pattern is reinterpreted as signed: dword:ffffffff gives -1.
    return static_cast<int32_t>(value->dword);
}

int readThreadCountSetting()
{
    const std::optional<int> count = readSettingInt("nthreads");
    // dword:fffffffe reads as -2 and falls back to -1, as 0 does.
    if (!count || (*count < 1 && *count != -1))
        return -1;
    return *count;
}

bool readAudioThreadSetting()
{
    // Any nonzero dword, including dword:ffffffff, enables it.
    return readSettingInt("audiothread").value_or(0) != 0;
}

float readBufferSetting()
{
    std::string ignored;
    return readBufferSetting(ignored);
}

float readBufferSetting(std::string& refusal)
{
    refusal.clear();
    // The result is empty both for a missing value and for one of another type; the empty branch
    // below tells the two apart.
    const std::string text = readSettingString("buffer");
    std::string_view number = text;
    // Skips the blanks that isspace knows in the C locale, since from_chars skips none.
    while (!number.empty() &&
           (number.front() == ' ' || number.front() == '\t' || number.front() == '\n' ||
            number.front() == '\r' || number.front() == '\f' || number.front() == '\v'))
        number.remove_prefix(1);
    if (number.empty())
    {
        // Absent or empty: the default, unless the value is there as another type.
        const SettingAsWritten written = readSettingAsWritten("buffer");
        // A value that is missing, or a string that is blank, gives no refusal because its type is
        // none or string.
        if (const std::string instead = writtenAsInstead(SettingType::string, written.type);
            !instead.empty())
            refusal = "\"buffer\"=" + written.text + " ignored: " + bufferSecondsWanted + instead;
        return defaultBufferSeconds;
    }
    // from_chars rejects a leading '+', so it is dropped here: "+1.5" reads as 1.5.
    if (number.front() == '+')
        number.remove_prefix(1);
    float seconds = 0.0f;
    // from_chars reads the longest number at the start and ignores the rest, so "0.5s" gives 0.5;
    // it also accepts "inf" and "nan", which isfinite then rejects.
    const std::errc error =
        std::from_chars(number.data(), number.data() + number.size(), seconds).ec;
    // number.empty() catches a lone "+"; "3" parses but is above maxBufferSeconds and gives the
    // default.
    if (number.empty() || error != std::errc() || !std::isfinite(seconds) || seconds < 0.0f ||
        seconds > maxBufferSeconds)
    {
        refusal = "\"buffer\"=\"" + text + "\" ignored: " + bufferSecondsWanted;
        return defaultBufferSeconds;
    }
    return seconds + 0.0f; // -0 becomes 0
}

} // namespace korvat
