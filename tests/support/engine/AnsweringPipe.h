#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace korvat::test
{

// A named pipe whose writer waits to hand the first reader `bytes`, so that code which opens it
// (by mistake) gets an answer instead of waiting for ever. The writer is let go when the object
// dies, whether anything opened the pipe or not: end the code under test first.
class AnsweringPipe
{
public:
    AnsweringPipe(std::filesystem::path where, std::string bytes) : path(std::move(where))
    {
        if (mkfifo(path.c_str(), 0600) != 0)
            throw std::filesystem::filesystem_error(
                "mkfifo", path, std::error_code(errno, std::generic_category()));
        writer = std::thread(
            [this, answer = std::move(bytes)]
            {
                // A reader that closes before the answer is written fails its own test; the
                // write's SIGPIPE would end the whole test binary.
                sigset_t brokenPipe;
                sigemptyset(&brokenPipe);
                sigaddset(&brokenPipe, SIGPIPE);
                pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
                const int out = open(path.c_str(), O_WRONLY); // waits for a reader
                if (out < 0)
                    return;
                [[maybe_unused]] const ssize_t written = write(out, answer.data(), answer.size());
                close(out);
            });
    }
    ~AnsweringPipe()
    {
        // The writer waits for a reader unless the code under test opened the pipe: this one
        // lets it go.
        const int release = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        writer.join();
        if (release >= 0)
            close(release);
    }
    AnsweringPipe(const AnsweringPipe&) = delete;
    AnsweringPipe& operator=(const AnsweringPipe&) = delete;

    const std::filesystem::path path;

private:
    std::thread writer;
};

} // namespace korvat::test
