#include "app/platform.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <mstcpip.h>
#else
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace app::platform {

#ifdef _WIN32

std::optional<std::string> LookupEnv(const char* name) {
    SetLastError(ERROR_SUCCESS);
    DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
    if (size == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::string value(size, '\0');
    DWORD written = GetEnvironmentVariableA(name, value.data(), size);
    value.resize(written);
    return value;
}

static void WriteHandle(DWORD which, std::string_view text) {
    HANDLE handle = GetStdHandle(which);
    while (!text.empty()) {
        DWORD written = 0;
        if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) return;
        text.remove_prefix(written);
    }
}

void WriteStdout(std::string_view text) { WriteHandle(STD_OUTPUT_HANDLE, text); }
void WriteStderr(std::string_view text) { WriteHandle(STD_ERROR_HANDLE, text); }

void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor) {
    BOOL exclusive = TRUE;
    setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
}

#else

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

#endif

// ---- Descriptor limit and dead-peer detection ----

namespace {

constexpr int kKeepAliveIdleSeconds = 30;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 3;
constexpr int kUnacknowledgedSeconds = 60;

}  // namespace

#ifdef _WIN32

// Not in mingw-w64's headers; values of the Windows SDK's ws2ipdef.h.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

// Sockets are not bounded by a descriptor limit on Windows.
void RaiseDescriptorLimit() {}

void DetectDeadPeer(boost::asio::ip::tcp::socket& socket) {
    const SOCKET handle = socket.native_handle();
    tcp_keepalive values{1, kKeepAliveIdleSeconds * 1000, kKeepAliveIntervalSeconds * 1000};
    DWORD returned = 0;
    WSAIoctl(handle, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
    // Windows 10 1703 and later; older versions keep their own count of 10.
    DWORD probes = kKeepAliveProbes;
    setsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&probes), sizeof probes);
    DWORD max_retransmit = kUnacknowledgedSeconds;
    setsockopt(handle, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&max_retransmit), sizeof max_retransmit);
}

#else

void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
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

#endif

}  // namespace app::platform
