// Preloaded into the service by a system test: accept(2) of the connection
// from one client port fails instead with the errno named, as Linux fails
// accept for a connection with a pending network error
// (RELAY_ACCEPT_FAULT="40123:ENETUNREACH"). That connection is closed, as the
// kernel would have dropped it.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

int Faulty(int fd) {
    const char* spec = std::getenv("RELAY_ACCEPT_FAULT");
    if (fd < 0 || spec == nullptr) return fd;
    const char* name = std::strchr(spec, ':');
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (name == nullptr || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != std::atoi(spec)) {
        return fd;
    }
    close(fd);
    ++name;
    errno = std::strcmp(name, "ENETUNREACH") == 0 ? ENETUNREACH
          : std::strcmp(name, "EPROTO") == 0     ? EPROTO
          : std::strcmp(name, "EHOSTUNREACH") == 0 ? EHOSTUNREACH
                                             : EIO;
    return -1;
}

}  // namespace

extern "C" int accept(int socket, sockaddr* address, socklen_t* length) {
    auto real = reinterpret_cast<int (*)(int, sockaddr*, socklen_t*)>(dlsym(RTLD_NEXT, "accept"));
    return Faulty(real(socket, address, length));
}

extern "C" int accept4(int socket, sockaddr* address, socklen_t* length, int flags) {
    auto real = reinterpret_cast<int (*)(int, sockaddr*, socklen_t*, int)>(dlsym(RTLD_NEXT, "accept4"));
    return Faulty(real(socket, address, length, flags));
}
