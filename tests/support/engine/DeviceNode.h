#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace korvat::test
{

// A character device that behaves as `original` does (/dev/null, /dev/full), for code that must
// write to a device without ever deleting or replacing it: a node of the same device numbers made
// at `where` (mknod needs root, and a file system that allows devices). Where no node can be made
// and used, `original` itself when this process cannot delete or replace it (it may not write its
// folder, as for any user but root); nothing otherwise, and the caller skips.
inline std::optional<std::filesystem::path> deviceLike(const std::filesystem::path& original,
                                                       const std::filesystem::path& where)
{
    struct stat device = {};
    if (stat(original.c_str(), &device) != 0 || !S_ISCHR(device.st_mode))
        return std::nullopt;
    if (mknod(where.c_str(), S_IFCHR | 0666, device.st_rdev) == 0)
    {
        const int opened = open(where.c_str(), O_WRONLY | O_CLOEXEC);
        if (opened >= 0)
        {
            close(opened);
            return where;
        }
        unlink(where.c_str());
    }
    if (access(original.parent_path().c_str(), W_OK) != 0)
        return original;
    return std::nullopt;
}

// Whether `path` is still the character device `device` (its numbers), not a file put there.
inline bool isDevice(const std::filesystem::path& path, dev_t device)
{
    struct stat now = {};
    return lstat(path.c_str(), &now) == 0 && S_ISCHR(now.st_mode) && now.st_rdev == device;
}

inline dev_t deviceNumbers(const std::filesystem::path& path)
{
    struct stat now = {};
    return stat(path.c_str(), &now) == 0 ? now.st_rdev : 0;
}

} // namespace korvat::test
