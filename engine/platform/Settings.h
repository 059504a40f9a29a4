#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvat {

// Machine-wide settings: named values under the key
// [HKEY_LOCAL_MACHINE\Software\Korvat\Velkaron] of a read-only file in the
// syntax of the registry editor's exports, as an installer writes it:
//
//     Windows Registry Editor Version 5.00
//
//     [HKEY_LOCAL_MACHINE\Software\Korvat\Velkaron]
//     "openblas"="/usr/lib/x86_64-linux-gnu/libopenblas.so.0"
//     "nthreads"=dword:00000004
//
// "..." is a string value (REG_SZ, with \\ and \" as escapes), dword:XXXXXXXX a
// 32-bit value (REG_DWORD, hexadecimal); every other form (hex:..., hex(n):...)
// is a value of another type. Key and value names compare without regard to
// case, a later definition replaces an earlier one, and "name"=- deletes it.
// The file may be UTF-8 (with or without a byte-order mark) or UTF-16LE with its
// byte-order mark, as the registry editor writes it.
//
// The file is read anew at every call and nothing is cached or written, so an
// edited file takes effect at the next read. A file that cannot be read (missing,
// unreadable, a directory or anything else that is no regular file, or larger
// than maxSettingsFileBytes) holds no values: every reader gives its default, and
// none throws. Reading never waits (for a pipe's writer, say) and never reads
// more than one byte past that limit.
//
// Threading: no shared state; any thread may call these (they read a file, so
// not the audio thread).

// /etc/korvat/velkaron.reg, or the path in the environment variable
// KORVAT_SETTINGS when that is set and not empty.
std::string settingsFilePath();

// The string value of that name, up to its first 0 byte; empty when the file or
// the value is missing, the value has another type, or its data (text and
// terminating 0 byte) exceeds 512 bytes.
std::string readSettingString(const std::string& name);

// The same, and when it is empty, why, in words that name the file and say whether it was refused
// or read: 'settings file /etc/korvat/velkaron.reg refused: it is a directory, not a regular
// file', or '... read: it has no value "openblas" under [HKEY_LOCAL_MACHINE\...]'. whyEmpty is
// cleared when the value is not empty.
std::string readSettingString(const std::string& name, std::string& whyEmpty);

// The type of a value as the settings file writes it.
enum class SettingType
{
    none, // the file or the value is missing
    string,
    dword,
    other, // hex:..., hex(n):... or anything else
};

// A value as the file writes it, for messages about one that cannot be used: a string as its text
// in quotes ("\"84\""), a dword as "dword:00000054", another type as its data after '='.
struct SettingAsWritten
{
    SettingType type = SettingType::none;
    std::string text;
};
SettingAsWritten readSettingAsWritten(const std::string& name);

// For a message about a value of the type `found` where one of the type `wanted` is read, what it
// must be written as: ', written as text ("..."), not as a dword' or ', written as dword:XXXXXXXX
// (hexadecimal), not as a string'; empty when found is wanted or none.
std::string writtenAsInstead(SettingType wanted, SettingType found);

// The 32-bit value of that name as a signed int; nothing when the file or the
// value is missing or the value has another type.
std::optional<int> readSettingInt(const std::string& name);

// "nthreads": the pool's thread count request; -1 (one thread per physical
// core) when absent, of another type, 0 or below -1.
int readThreadCountSetting();

// "audiothread": whether the array device may be processed on the host's audio
// thread; false when absent, zero or of another type.
bool readAudioThreadSetting();

// Seconds of extra buffering of the pre-buffered device chain: the value of
// "buffer" read as a decimal number (leading blanks skipped, anything after the
// number ignored); defaultBufferSeconds when absent or empty, and also when the
// text does not start with a number or gives one that is not finite, negative,
// or above maxBufferSeconds, since the margin sizes a ring buffer.
float readBufferSetting();
// The same, and when the file holds a value that gives the default, why, as
// '"buffer"="nan" ignored: seconds of extra buffering from 0 to 2, as decimal
// text' (or that it is no string); refusal is cleared otherwise.
float readBufferSetting(std::string& refusal);

// No settings file comes near this; a larger file is something else.
inline constexpr std::uintmax_t maxSettingsFileBytes = 1 << 20;

inline constexpr float defaultBufferSeconds = 0.064f;
inline constexpr float maxBufferSeconds = 2.0f;
inline constexpr const char* bufferSecondsWanted =
    "seconds of extra buffering from 0 to 2, as decimal text";

} // namespace korvat
