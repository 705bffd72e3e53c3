#include "app/platform/platform.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <unistd.h>

namespace app::platform {

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}


std::optional<std::string> LookupEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

static void WriteFd(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
}

void WriteStdout(std::string_view text) { WriteFd(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) { WriteFd(STDERR_FILENO, text); }

void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor) {
    boost::system::error_code ignored;
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ignored);
}

std::string ErrorText(const boost::system::error_code& ec) { return ec.message(); }

bool ClientGoneBeforeAccept(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::connection_aborted || ec == boost::asio::error::connection_reset) return true;
    // Linux hands a new connection's pending network error to accept (accept(2):
    // to be treated like EAGAIN and retried); the listener itself is fine.
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case ENETDOWN: case EPROTO: case ENOPROTOOPT: case EHOSTDOWN: case EHOSTUNREACH: case EOPNOTSUPP:
        case ENETUNREACH:
#ifdef ENONET
        case ENONET:
#endif
            return true;
        default:
            return false;
    }
}

std::size_t SendSome(boost::asio::ip::tcp::socket& socket, std::span<const boost::asio::const_buffer> buffers,
                     int flags, boost::system::error_code& ec) {
    // Asio stops at 64 buffers per write; sendmsg takes IOV_MAX.
    std::array<iovec, kMaxSendBuffers> vectors;
    const std::size_t count = std::min(buffers.size(), vectors.size());
    for (std::size_t i = 0; i < count; ++i) {
        vectors[i] = iovec{const_cast<void*>(buffers[i].data()), buffers[i].size()};
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    for (;;) {
        const ssize_t written = ::sendmsg(socket.native_handle(), &message, flags | MSG_NOSIGNAL);
        if (written >= 0) {
            ec = {};
            return static_cast<std::size_t>(written);
        }
        if (errno == EINTR) continue;
        ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
        return 0;
    }
}

bool ConnectWithoutWaiting(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& endpoint,
                           boost::system::error_code& ec) {
    // Linux reports a connect still under way as EAGAIN on a write, and a
    // failed one as its error, so the first write may follow at once.
    if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0 ||
        errno == EINPROGRESS) {
        ec = {};
        return true;
    }
    ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
    return false;
}

util::Result<InputFile> OpenForReading(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return util::Fail("open " + path + ": " + ErrnoText(errno));
    return InputFile(file, path);
}

util::Result<std::int64_t> ModificationTime(InputFile& file) {
    struct stat status {};
    if (fstat(fileno(file.file_), &status) != 0) return util::Fail("stat " + file.path_ + ": " + ErrnoText(errno));
    return static_cast<std::int64_t>(status.st_mtime);
}



void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

void ReleaseFreeMemory() {
#ifdef __GLIBC__
    // glibc keeps up to 128 KiB free at the top of its heap, and free blocks
    // below a live one for ever.
    malloc_trim(0);
#endif
}

void DetectDeadPeer(boost::asio::ip::tcp::socket& socket) {
    const int fd = socket.native_handle();
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof kKeepAliveIdleSeconds);
#endif
#ifdef TCP_KEEPINTVL
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof kKeepAliveIntervalSeconds);
#endif
#ifdef TCP_KEEPCNT
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
#endif
#ifdef TCP_USER_TIMEOUT
    const unsigned timeout_ms = kUnacknowledgedSeconds * 1000;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout_ms, sizeof timeout_ms);
#endif
}


}  // namespace app::platform
