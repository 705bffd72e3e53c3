#include "app/platform/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <winsock2.h>
#include <windows.h>
#include <io.h>
#include <mstcpip.h>

namespace app::platform {

std::string HostName() {
    // The DNS name of this machine, as Windows resolves it for itself.
    wchar_t name[256] = {};
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return "";
    return Utf8FromWide(std::wstring_view(name, size));
}


namespace {

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Readable texts for the socket errors users meet most, for systems (Wine among
// them) whose message table has none.
const char* FallbackText(int code) {
    switch (code) {
        case ERROR_OPERATION_ABORTED: return "operation aborted";
        case WSAEACCES: return "permission denied";
        case WSAEINVAL: return "invalid argument";
        case WSAEMFILE: return "too many open files";
        case WSAEAFNOSUPPORT: return "address family not supported by protocol";
        case WSAEADDRINUSE: return "address already in use";
        case WSAEADDRNOTAVAIL: return "cannot assign requested address";
        case WSAENETDOWN: return "network is down";
        case WSAENETUNREACH: return "network is unreachable";
        case WSAECONNABORTED: return "connection aborted";
        case WSAECONNRESET: return "connection reset by peer";
        case WSAENOBUFS: return "no buffer space available";
        case WSAENOTCONN: return "socket is not connected";
        case WSAESHUTDOWN: return "cannot send after socket shutdown";
        case WSAETIMEDOUT: return "connection timed out";
        case WSAECONNREFUSED: return "connection refused";
        case WSAEHOSTUNREACH: return "no route to host";
        case WSAHOST_NOT_FOUND: return "host not found";
        case WSATRY_AGAIN: return "host not found, try again later";
        case WSANO_RECOVERY: return "non-recoverable name server failure";
        case WSANO_DATA: return "host name has no address";
        default: return nullptr;
    }
}

}  // namespace

std::string Utf8FromWide(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<char16_t>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            char32_t low = static_cast<char16_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::wstring WideFromUtf8(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        char32_t c = lead;
        std::size_t size = 1;
        if (lead >= 0xC2 && lead <= 0xDF) {
            c = lead & 0x1F, size = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            c = lead & 0x0F, size = 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            c = lead & 0x07, size = 4;
        } else if (lead >= 0x80) {
            size = 0;
        }
        bool valid = size != 0 && i + size <= text.size();
        for (std::size_t k = 1; valid && k < size; ++k) {
            const auto trail = static_cast<unsigned char>(text[i + k]);
            valid = (trail & 0xC0) == 0x80;
            c = (c << 6) | (trail & 0x3F);
        }
        // Shortest forms only; a three-byte surrogate is kept, as WTF-8 writes one.
        if (valid && ((size == 3 && c < 0x800) || (size == 4 && (c < 0x10000 || c > 0x10FFFF)))) valid = false;
        if (!valid) {
            out += static_cast<wchar_t>(0xFFFD);
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (c >> 10));
            out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<wchar_t>(c);
        }
        i += size;
    }
    return out;
}

std::optional<std::string> LookupEnv(const char* name) {
    const std::wstring wide_name = WideFromUtf8(name);
    std::wstring value(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // Too small a buffer gives the size needed, terminator included.
        if (length < value.size()) {
            value.resize(length);
            return Utf8FromWide(value);
        }
        value.resize(length);
    }
}

static void WriteHandle(DWORD which, std::string_view text) {
    HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        // A console shows UTF-16; the code page would garble anything beyond ASCII.
        std::wstring wide = WideFromUtf8(text);
        std::wstring_view rest = wide;
        while (!rest.empty()) {
            DWORD written = 0;
            if (!WriteConsoleW(handle, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) ||
                written == 0) {
                return;
            }
            rest.remove_prefix(written);
        }
        return;
    }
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

std::string ErrorText(const boost::system::error_code& ec) {
    // Asio reports socket and resolver errors in the system category on Windows.
    if (ec.category() != boost::system::system_category()) return ec.message();
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(ec.value()), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buffer),
        0, nullptr);
    std::string text;
    if (length != 0 && buffer != nullptr) text = Utf8FromWide(std::wstring_view(buffer, length));
    if (buffer != nullptr) LocalFree(buffer);
    // Messages end in a full stop and a line break; the text goes mid-line.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    if (!text.empty()) return text;
    if (const char* fallback = FallbackText(ec.value())) return fallback;
    return ec.message();
}

bool ClientGoneBeforeAccept(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::connection_aborted || ec == boost::asio::error::connection_reset) return true;
    // The overlapped accept reports a reset client as a lost network name, or
    // under Wine as an unexpected network error.
    return ec.category() == boost::system::system_category() &&
           (ec.value() == ERROR_NETNAME_DELETED || ec.value() == ERROR_UNEXP_NET_ERR);
}

std::size_t SendSome(boost::asio::ip::tcp::socket& socket, std::span<const boost::asio::const_buffer> buffers,
                     int flags, boost::system::error_code& ec) {
    return socket.send(buffers.first(std::min(buffers.size(), kMaxSendBuffers)), flags, ec);
}

bool ConnectWithoutWaiting(boost::asio::ip::tcp::socket&, const boost::asio::ip::tcp::endpoint&,
                           boost::system::error_code& ec) {
    // A send before the connect completes fails with WSAENOTCONN here, and a
    // failed connect is only seen by waiting: leave it to Asio.
    ec = {};
    return false;
}

util::Result<InputFile> OpenForReading(const std::string& path) {
    std::FILE* file = _wfopen(WideFromUtf8(path).c_str(), L"rb");
    if (file == nullptr) return util::Fail("open " + path + ": " + ErrnoText(errno));
    return InputFile(file, path);
}

util::Result<std::int64_t> ModificationTime(InputFile& file) {
    // The file's own time in UTC; the C runtime's stat goes through local time.
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file.file_)));
    FILETIME written{};
    if (handle == INVALID_HANDLE_VALUE || !GetFileTime(handle, nullptr, nullptr, &written)) {
        return util::Fail("stat " + file.path_ + ": " + ErrorText({static_cast<int>(GetLastError()),
                                                                   boost::system::system_category()}));
    }
    // 100-nanosecond ticks since 1601-01-01, of which 11644473600 seconds precede 1970.
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime);
    const std::int64_t since_1601 = ticks / 10'000'000;
    return since_1601 - 11'644'473'600LL;
}



// Not in mingw-w64's headers; values of the Windows SDK's ws2ipdef.h.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

// Sockets are not bounded by a descriptor limit on Windows.
void RaiseDescriptorLimit() {}

// The Windows heap decommits free pages by itself.
void ReleaseFreeMemory() {}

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


}  // namespace app::platform
