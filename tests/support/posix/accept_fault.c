/* Preloaded into the service by a system test: accept(2) of the connection
 * from one client port fails instead with the errno named, as Linux fails
 * accept for a connection with a pending network error
 * (RELAY_ACCEPT_FAULT="40123:ENETUNREACH"). That connection is closed, as the
 * kernel would have dropped it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int Faulty(int fd) {
    const char* spec = getenv("RELAY_ACCEPT_FAULT");
    if (fd < 0 || spec == NULL) return fd;
    const char* name = strchr(spec, ':');
    struct sockaddr_in peer;
    socklen_t length = sizeof peer;
    if (name == NULL || getpeername(fd, (struct sockaddr*)&peer, &length) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != atoi(spec)) {
        return fd;
    }
    close(fd);
    ++name;
    errno = strcmp(name, "ENETUNREACH") == 0 ? ENETUNREACH
          : strcmp(name, "EPROTO") == 0     ? EPROTO
          : strcmp(name, "EHOSTUNREACH") == 0 ? EHOSTUNREACH
                                             : EIO;
    return -1;
}

int accept(int socket, struct sockaddr* address, socklen_t* length) {
    int (*real)(int, struct sockaddr*, socklen_t*) = dlsym(RTLD_NEXT, "accept");
    return Faulty(real(socket, address, length));
}

int accept4(int socket, struct sockaddr* address, socklen_t* length, int flags) {
    int (*real)(int, struct sockaddr*, socklen_t*, int) = dlsym(RTLD_NEXT, "accept4");
    return Faulty(real(socket, address, length, flags));
}
