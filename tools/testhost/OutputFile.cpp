#include "tools/testhost/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "engine/platform/FileKind.h"

namespace korvat
{

namespace
{

std::string reasonOf(int error)
{
    return std::generic_category().message(error);
}

// Where an output goes and how it is written.
struct Destination
{
    enum class Kind
    {
        NewFile,     // nothing there yet: a temporary file renamed to it
        RegularFile, // replaced by a temporary file renamed over it
        Through,     // a character device or a named pipe, written as it is
    };
    Kind kind = Kind::NewFile;
    std::string path;          // the links followed
    struct stat existing = {}; // of a regular file
};

std::string folderOf(const std::string& path)
{
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

// Where `named` leads, or why the host does not write there.
std::variant<Destination, std::string> destinationOf(const std::string& named)
{
    Destination destination;
    struct stat status = {};
    if (stat(named.c_str(), &status) == 0)
    {
        if (S_ISDIR(status.st_mode))
            return named + " is a folder";
        if (S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode))
        {
            destination.kind = Destination::Kind::Through;
            destination.path = named;
            return destination;
        }
        if (!S_ISREG(status.st_mode))
            return named + " is " + kindOfFile(status.st_mode) +
                   "; the host writes to regular files, character devices and named pipes";
        char* real = realpath(named.c_str(), nullptr);
        if (real == nullptr)
            return "cannot write " + named + ": " + reasonOf(errno);
        destination.kind = Destination::Kind::RegularFile;
        destination.path = real;
        std::free(real);
        destination.existing = status;
        return destination;
    }
    if (errno != ENOENT)
        return "cannot write " + named + ": " + reasonOf(errno);
    // Nothing there, or a symbolic link to nothing: the file to create is where the links end.
    // At most as many links as the kernel follows in one path (its ELOOP limit).
    constexpr int mostLinks = 40;
    destination.path = named;
    for (int links = 0;; ++links)
    {
        struct stat link = {};
        if (lstat(destination.path.c_str(), &link) != 0)
        {
            if (errno == ENOENT)
                break;
            return "cannot write " + named + ": " + reasonOf(errno);
        }
        if (!S_ISLNK(link.st_mode))
            break;
        if (links == mostLinks)
            return "cannot write " + named + ": " + reasonOf(ELOOP);
        std::string target(static_cast<size_t>(std::max<off_t>(link.st_size, 4096)) + 1, '\0');
        const ssize_t length = readlink(destination.path.c_str(), target.data(), target.size());
        if (length <= 0)
            return "cannot read the symbolic link " + destination.path + ": " +
                   reasonOf(length < 0 ? errno : ENOENT);
        target.resize(static_cast<size_t>(length));
        destination.path =
            target.front() == '/' ? target : folderOf(destination.path) + "/" + target;
    }
    const std::string folder = folderOf(destination.path);
    struct stat folderStatus = {};
    if (stat(folder.c_str(), &folderStatus) != 0 || !S_ISDIR(folderStatus.st_mode))
        return "cannot create " + named + ": there is no folder " + folder;
    return destination;
}

} // namespace

std::optional<std::string> OutputFile::problem(const juce::File& target)
{
    auto destination = destinationOf(target.getFullPathName().toStdString());
    if (const auto* reason = std::get_if<std::string>(&destination))
        return *reason;
    return std::nullopt;
}

OutputFile::OutputFile(const juce::File& target) : named(target.getFullPathName().toStdString())
{
    auto resolved = destinationOf(named);
    if (const auto* reason = std::get_if<std::string>(&resolved))
        throw std::runtime_error(*reason);
    const Destination& destination = std::get<Destination>(resolved);
    finalPath = destination.path;

    if (destination.kind == Destination::Kind::Through)
    {
        descriptor = open(finalPath.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (descriptor < 0)
            throw std::runtime_error("cannot open " + named + ": " + reasonOf(errno));
        return;
    }
    // The rename below would replace a file this user may not write.
    if (destination.kind == Destination::Kind::RegularFile && access(finalPath.c_str(), W_OK) != 0)
        throw std::runtime_error("cannot write " + named + ": " + reasonOf(errno));

    const std::string stem =
        folderOf(finalPath) + "/." + std::filesystem::path(finalPath).filename().string() + ".";
    constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<size_t> letter(0, sizeof letters - 2);
    for (int attempt = 0; attempt < 100 && descriptor < 0; ++attempt)
    {
        std::string candidate = stem;
        for (int i = 0; i < 6; ++i)
            candidate += letters[letter(random)];
        // 0666: the user's umask decides, as for any new file.
        descriptor = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor >= 0)
            temporaryPath = candidate;
        else if (errno != EEXIST)
            break;
    }
    if (descriptor < 0)
        throw std::runtime_error("cannot create a temporary file for " + named + " in " +
                                 folderOf(finalPath) + ": " + reasonOf(errno));
    if (destination.kind == Destination::Kind::RegularFile)
    {
        // The replacement keeps the old file's owner where this user may set it (root), and its
        // permissions; the owner first, since changing it clears set-id bits.
        const struct stat& old = destination.existing;
        [[maybe_unused]] const int owned = fchown(descriptor, old.st_uid, old.st_gid);
        fchmod(descriptor, old.st_mode & 07777);
    }
}

OutputFile::~OutputFile()
{
    discard();
}

bool OutputFile::write(const void* data, size_t bytes)
{
    if (failure || descriptor < 0)
        return false;
    const auto* next = static_cast<const char*>(data);
    while (bytes > 0)
    {
        const ssize_t written = ::write(descriptor, next, bytes);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            fail("cannot write " + named, errno);
            return false;
        }
        next += written;
        bytes -= static_cast<size_t>(written);
        position += written;
    }
    return true;
}

void OutputFile::commit()
{
    if (!failure && descriptor >= 0)
    {
        const int closing = descriptor;
        descriptor = -1;
        // Some file systems (NFS) report a failed write only when the file is closed.
        if (close(closing) != 0)
            fail("cannot write " + named, errno);
    }
    if (!failure && !temporaryPath.empty())
    {
        if (rename(temporaryPath.c_str(), finalPath.c_str()) != 0)
            fail("cannot replace " + named, errno);
        else
            temporaryPath.clear();
    }
    if (failure)
    {
        discard();
        throw std::runtime_error(*failure);
    }
}

void OutputFile::fail(const std::string& what, int error)
{
    if (!failure)
        failure = what + ": " + reasonOf(error);
}

void OutputFile::discard()
{
    if (descriptor >= 0)
    {
        close(descriptor);
        descriptor = -1;
    }
    if (!temporaryPath.empty())
    {
        unlink(temporaryPath.c_str());
        temporaryPath.clear();
    }
}

void writePng(const juce::Image& image, const juce::File& file)
{
    OutputFile out(file);
    juce::PNGImageFormat format;
    // The encoder does not look at what its writes return: commit() tells a failed one.
    if (!format.writeImageToStream(image, out))
        throw std::runtime_error("cannot write " + file.getFullPathName().toStdString() +
                                 ": the image cannot be encoded as PNG");
    out.commit();
}

} // namespace korvat
