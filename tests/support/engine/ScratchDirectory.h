#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

namespace korvat::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object dies.
class ScratchDirectory
{
public:
    ScratchDirectory()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvat-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::filesystem::filesystem_error(
                "mkdtemp", std::error_code(errno, std::generic_category()));
        root = pattern;
    }
    ~ScratchDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    // Writes bytes to relative (creating its directories) and returns the full path.
    std::filesystem::path write(const std::filesystem::path& relative,
                                const std::string& bytes) const
    {
        const std::filesystem::path full = root / relative;
        std::filesystem::create_directories(full.parent_path());
        std::ofstream file(full, std::ios::binary | std::ios::trunc);
        file << bytes;
        return full;
    }

    std::filesystem::path root;
};

// Sets an environment variable for the life of the object, then restores it.
// Only for single-threaded stretches of a test: the environment is process-wide.
class ScopedEnvironment
{
public:
    ScopedEnvironment(std::string name, const char* value) : name(std::move(name))
    {
        if (const char* old = std::getenv(this->name.c_str()))
        {
            hadOld = true;
            oldValue = old;
        }
        if (value != nullptr)
            setenv(this->name.c_str(), value, 1);
        else
            unsetenv(this->name.c_str());
    }
    ~ScopedEnvironment()
    {
        if (hadOld)
            setenv(name.c_str(), oldValue.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name;
    bool hadOld = false;
    std::string oldValue;
};

} // namespace korvat::test
