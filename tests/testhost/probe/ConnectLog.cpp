// A library to preload into a program under test (LD_PRELOAD): it appends the address of every
// connect() the program makes (an AF_UNIX path, "@" before an abstract one, or an AF_INET or
// AF_INET6 port) as a line to the file KORVAT_CONNECT_LOG names, then connects as asked. The
// calls that the program's libraries make through their import tables pass here too (an X
// library's among them); the C library's own internal calls do not.
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

void logAddress(const sockaddr* address, socklen_t length)
{
    const char* logPath = std::getenv("KORVAT_CONNECT_LOG");
    if (logPath == nullptr || address == nullptr)
        return;
    char line[160] = {};
    if (address->sa_family == AF_UNIX && length > sizeof(sa_family_t))
    {
        const auto* local = reinterpret_cast<const sockaddr_un*>(address);
        const size_t pathBytes =
            std::min<size_t>(length - sizeof(sa_family_t), sizeof local->sun_path);
        const bool abstract = local->sun_path[0] == '\0';
        std::snprintf(
            line, sizeof line, "unix %s%.*s\n", abstract ? "@" : "",
            static_cast<int>(abstract ? pathBytes - 1 : strnlen(local->sun_path, pathBytes)),
            local->sun_path + (abstract ? 1 : 0));
    }
    else if (address->sa_family == AF_INET)
        std::snprintf(line, sizeof line, "inet %u\n",
                      ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port));
    else if (address->sa_family == AF_INET6)
        std::snprintf(line, sizeof line, "inet6 %u\n",
                      ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port));
    else
        std::snprintf(line, sizeof line, "family %d\n", address->sa_family);
    // One write of one line with O_APPEND: the lines of several threads do not mix.
    const int log = open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0)
        return;
    [[maybe_unused]] const ssize_t written = write(log, line, std::strlen(line));
    close(log);
}

} // namespace

extern "C" int connect(int socket, const sockaddr* address, socklen_t length)
{
    using Connect = int (*)(int, const sockaddr*, socklen_t);
    static const auto next = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
    logAddress(address, length);
    return next(socket, address, length);
}
