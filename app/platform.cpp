#include "app/platform.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstdlib>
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

}  // namespace app::platform
