/*
 * Names the kind of a non-regular file from its stat mode, for messages that refuse to open it.
 */
#include "engine/platform/FileKind.h"

#include <sys/stat.h>

namespace korvat {

std::string kindOfFile(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "no regular file";
}

std::string whyNotARegularFile(const std::string& path)
{
    struct stat info = {};
    // A failed stat and a regular file both give an empty reason.
    if (::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode))
        return {};
    return "it is " + kindOfFile(info.st_mode) + ", not a regular file";
}

} // namespace korvat
