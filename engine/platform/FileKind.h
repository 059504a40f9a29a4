#pragma once

#include <sys/types.h>

#include <string>

namespace korvat {

// What a file that is not a regular file is, as messages name it: "a directory", "a named pipe",
// "a character device", "a block device", "a socket", else "no regular file".
std::string kindOfFile(mode_t mode);

// Why the file at path, as far as it exists, is no regular file that may be opened without
// waiting: "it is a named pipe, not a regular file" (a pipe's opening would wait for a writer, a
// device may never end); empty for a regular file (a symbolic link is followed) and for a path
// that cannot be looked at, which whoever opens it reports in its own words.
std::string whyNotARegularFile(const std::string& path);

} // namespace korvat
