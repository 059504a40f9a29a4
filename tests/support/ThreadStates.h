#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <sys/types.h>
#include <unistd.h>

namespace korvat::test
{

// What the kernel tells of the threads of this process (from /proc). Threads are named by their
// kernel ids (gettid()). Both read files and allocate: not for the inside of a census.

// How many times the thread gave up its processor to wait (asleep on a futex, say); -1 once it
// has ended.
inline long voluntarySwitches(pid_t thread)
{
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, key.size(), key) == 0)
            return std::stol(line.substr(key.size()));
    return -1;
}

// Whether every thread of the process but the calling one is asleep (waiting, neither running nor
// ready to run): the state of a process whose threads have done all that was asked of them, such
// as a library's workers that spin a while after their last job before they sleep. A thread that
// ends while this looks counts as asleep.
inline bool othersAsleep()
{
    const std::string self = std::to_string(gettid());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error))
    {
        const std::string id = entry.path().filename().string();
        if (id == self)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // "id (name) state ...": the name may hold anything, the state follows its last ')'.
        const size_t close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size())
            continue;
        const char state = line[close + 2];
        if (state == 'R')
            return false;
    }
    return !error;
}

} // namespace korvat::test
