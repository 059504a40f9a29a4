// The host's outputs as a Unix tool writes them: a regular file replaced only when complete, a
// symbolic link followed, a device or a pipe written through and never replaced, and what cannot
// take a file refused.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/engine/DeviceNode.h"
#include "support/engine/ScratchDirectory.h"
#include "tools/testhost/OutputFile.h"

using namespace korvat;

namespace KORVAT_TEST_UNIT
{
namespace
{

std::string contentOf(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::set<std::string> namesIn(const std::filesystem::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

void writeAll(OutputFile& out, const std::string& bytes)
{
    ASSERT_TRUE(out.write(bytes.data(), bytes.size()));
}

juce::File fileAt(const std::filesystem::path& path)
{
    return juce::File(path.string());
}

// The message of the error that opening `path` raises; empty when it opens.
std::string openError(const std::filesystem::path& path)
{
    try
    {
        OutputFile out(fileAt(path));
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return {};
}

} // namespace

// An existing file (its permissions unusual) and a new one: until commit() neither changes, nor
// does anything else appear in the folder for good; a file abandoned halfway leaves the old one.
TEST(OutputFileTest, RegularFilesChangeOnlyWhenCommitted)
{
    test::ScratchDirectory scratch;
    const std::filesystem::path existing = scratch.write("existing.wav", "old");
    std::filesystem::permissions(existing, std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_write |
                                               std::filesystem::perms::group_read);
    const std::filesystem::path fresh = scratch.root / "fresh.wav";
    const std::set<std::string> before = namesIn(scratch.root);

    for (const auto& path : {existing, fresh})
    {
        SCOPED_TRACE(path.filename().string());
        const bool existed = std::filesystem::exists(path);
        {
            OutputFile abandoned(fileAt(path));
            writeAll(abandoned, "half of a file");
        }
        EXPECT_EQ(namesIn(scratch.root), before);
        EXPECT_EQ(std::filesystem::exists(path), existed);
        if (existed)
        {
            EXPECT_EQ(contentOf(path), "old");
        }

        OutputFile out(fileAt(path));
        writeAll(out, "new content");
        EXPECT_EQ(out.getPosition(), 11);
        EXPECT_FALSE(out.setPosition(0)) << "a pipe or a device cannot seek";
        EXPECT_FALSE(std::filesystem::exists(path) && contentOf(path) == "new content");
        out.commit();
        EXPECT_EQ(contentOf(path), "new content");
    }
    std::set<std::string> after = before;
    after.insert("fresh.wav");
    EXPECT_EQ(namesIn(scratch.root), after);
    EXPECT_EQ(std::filesystem::status(existing).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
}

// A symbolic link stays a link, its target (existing, or not yet) takes the content; a device
// and a named pipe stay what they are, and what is written goes through them.
TEST(OutputFileTest, LinksAreFollowedAndDevicesAndPipesWrittenThrough)
{
    test::ScratchDirectory scratch;
    const std::filesystem::path target = scratch.write("target.wav", "old");
    const std::filesystem::path link = scratch.root / "link.wav";
    std::filesystem::create_symlink("target.wav", link);
    const std::filesystem::path dangling = scratch.root / "dangling.wav";
    std::filesystem::create_symlink("sub/later.wav", dangling);
    std::filesystem::create_directory(scratch.root / "sub");

    for (const auto& [path, reached] :
         {std::pair{link, target}, std::pair{dangling, scratch.root / "sub/later.wav"}})
    {
        SCOPED_TRACE(path.filename().string());
        OutputFile out(fileAt(path));
        writeAll(out, "through the link");
        out.commit();
        EXPECT_EQ(std::filesystem::canonical(out.path()), std::filesystem::canonical(reached));
        EXPECT_TRUE(std::filesystem::is_symlink(path));
        EXPECT_EQ(contentOf(reached), "through the link");
    }

    const auto null = test::deviceLike("/dev/null", scratch.root / "null");
    if (!null)
        GTEST_SKIP() << "machine: no device node can be made or used here";
    const dev_t nullDevice = test::deviceNumbers(*null);
    {
        OutputFile out(fileAt(*null));
        writeAll(out, std::string(100000, 'x'));
        out.commit();
    }
    EXPECT_TRUE(test::isDevice(*null, nullDevice));

    const std::filesystem::path pipe = scratch.root / "pipe.wav";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // More than a pipe holds, so that the writer must wait for the reader.
    const std::string bytes(300000, 'p');
    std::string received;
    std::thread reader([&] { received = contentOf(pipe); });
    {
        OutputFile out(fileAt(pipe));
        writeAll(out, bytes);
        out.commit();
    }
    reader.join();
    EXPECT_EQ(received, bytes);
    EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(pipe)));
}

// A device that refuses the bytes (as /dev/full does) is a failed output, and stays a device.
TEST(OutputFileTest, AFailedWriteIsAnError)
{
    test::ScratchDirectory scratch;
    const auto full = test::deviceLike("/dev/full", scratch.root / "full");
    if (!full)
        GTEST_SKIP() << "machine: no device node can be made or used here";
    const dev_t fullDevice = test::deviceNumbers(*full);
    OutputFile out(fileAt(*full));
    EXPECT_FALSE(out.write("x", 1));
    ASSERT_TRUE(out.writeFailure());
    EXPECT_EQ(*out.writeFailure(), "cannot write " + full->string() + ": No space left on device");
    try
    {
        out.commit();
        ADD_FAILURE() << "the failed write was not told";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string(e.what()), *out.writeFailure());
    }
    EXPECT_TRUE(test::isDevice(*full, fullDevice));
}

// What cannot take a file is refused before anything is created, and stays as it was.
TEST(OutputFileTest, FoldersBlockDevicesSocketsAndMissingFoldersAreRefused)
{
    test::ScratchDirectory scratch;
    const std::filesystem::path folder = scratch.root / "folder";
    std::filesystem::create_directory(folder);
    const std::filesystem::path socketPath = scratch.root / "socket";
    const int socketDescriptor = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socketDescriptor, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.string().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(socketDescriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    struct Case
    {
        std::filesystem::path path;
        std::string says;
    };
    std::vector<Case> cases = {
        {folder, folder.string() + " is a folder"},
        {socketPath, socketPath.string() +
                         " is a socket; the host writes to regular files, character devices and "
                         "named pipes"},
        {scratch.root / "nowhere/out.wav",
         "cannot create " + (scratch.root / "nowhere/out.wav").string() + ": there is no folder " +
             (scratch.root / "nowhere").string()},
    };
    // A loop device's numbers; the node is never opened.
    const std::filesystem::path block = scratch.root / "block";
    if (mknod(block.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0)
        cases.push_back({block, block.string() + " is a block device; the host writes to regular "
                                                 "files, character devices and named pipes"});
    const std::set<std::string> before = namesIn(scratch.root);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(openError(c.path), c.says);
        EXPECT_EQ(OutputFile::problem(fileAt(c.path)).value_or(""), c.says);
    }
    EXPECT_EQ(namesIn(scratch.root), before);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_socket(socketPath));
    close(socketDescriptor);
}

} // namespace KORVAT_TEST_UNIT
