#pragma once

// The only place that calls the operating system directly, one file per
// platform (posix.cpp, windows.cpp); everything else is portable.
// Texts cross this boundary as UTF-8: settings, paths and error messages alike.

#include "app/util/result.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace app::platform {

// The variable's value; nullopt when it is not defined (an empty value is kept).
std::optional<std::string> LookupEnv(const char* name);

// One unbuffered write of the whole text, so that concurrent lines never interleave.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

// The send flag that tells the system more bytes follow at once (MSG_MORE),
// so that it need not push a partly filled segment; 0 where there is none.
#ifdef MSG_MORE
inline constexpr int kMoreToSend = MSG_MORE;
#else
inline constexpr int kMoreToSend = 0;
#endif

// Buffers one gather write may carry: the system's own limit where we call it
// directly, Asio's 64 where we leave the write to Asio (Windows).
#ifdef _WIN32
inline constexpr std::size_t kMaxSendBuffers = 64;
#else
inline constexpr std::size_t kMaxSendBuffers = 1024;
#endif

// One gather write of up to kMaxSendBuffers buffers on a non-blocking socket,
// with `flags` such as kMoreToSend: the bytes written, or an error
// (would_block when the socket takes nothing now). Never raises SIGPIPE.
std::size_t SendSome(boost::asio::ip::tcp::socket& socket, std::span<const boost::asio::const_buffer> buffers,
                     int flags, boost::system::error_code& ec);

// Starts connecting a non-blocking socket without waiting for the outcome.
// True where the system then reports the outcome on the first write (a write
// that comes too early would block, a failed connect fails it), so the caller
// may write at once and skip a wait for the connect. False with no error where
// it does not (Windows): connect and wait as usual.
bool ConnectWithoutWaiting(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& endpoint,
                           boost::system::error_code& ec);

// Socket options for a listening socket before it binds: address reuse where it
// is safe (on Windows SO_REUSEADDR would let another process take the port).
void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor);

// This machine's own host name, as the system gives it; empty when it has none.
std::string HostName();

// The C library's text for an errno value.
std::string ErrnoText(int error);

// The text of an error as users read it. Windows: the system's message, or a
// readable text for the common socket errors where the system has none.
// Elsewhere: the error's own message, unchanged.
std::string ErrorText(const boost::system::error_code& ec);

// An accept that failed for its one client's sake (a reset before the accept
// completed, or a network error pending on that connection): nothing to
// serve, and nothing wrong with the listener.
bool ClientGoneBeforeAccept(const boost::system::error_code& ec);

// A local file open for reading; closed when it goes out of scope.
class InputFile {
public:
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

private:
    friend util::Result<InputFile> OpenForReading(const std::string& path);
    friend util::Result<std::size_t> Read(InputFile& file, std::span<std::uint8_t> buffer);
    friend util::Result<std::int64_t> ModificationTime(InputFile& file);

    InputFile(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}

    std::FILE* file_ = nullptr;
    std::string path_;
};

// Opens the file at a UTF-8 path; the error reads "open <path>: <reason>".
util::Result<InputFile> OpenForReading(const std::string& path);
// Reads up to the buffer's size; 0 at the end of the file. Error: "read <path>: <reason>".
util::Result<std::size_t> Read(InputFile& file, std::span<std::uint8_t> buffer);
// The open file's modification time in whole seconds since 1970-01-01 00:00 UTC.
// Error: "stat <path>: <reason>".
util::Result<std::int64_t> ModificationTime(InputFile& file);

#ifdef _WIN32
// Conversions at the Windows API boundary. Unpaired surrogates, which Windows
// names may hold, survive the round trip (encoded as in WTF-8).
std::string Utf8FromWide(std::wstring_view text);
std::wstring WideFromUtf8(std::string_view text);
#endif
// Raises the limit on open descriptors to the hard limit, so that many idle
// clients do not lock out the rest as early as the default soft limit would.
void RaiseDescriptorLimit();

// Hands the allocator's free memory back to the system, after a burst whose
// blocks the allocator would otherwise keep.
void ReleaseFreeMemory();

// A long-lived client connection notices a peer that went silent (no FIN, no
// RST): keep-alive probes after 30 s of silence, every 10 s, 3 of them, and at
// most about 60 s with data unacknowledged before the connection fails.
void DetectDeadPeer(boost::asio::ip::tcp::socket& socket);
inline constexpr int kKeepAliveIdleSeconds = 30;
inline constexpr int kKeepAliveIntervalSeconds = 10;
inline constexpr int kKeepAliveProbes = 3;
inline constexpr int kUnacknowledgedSeconds = 60;

}  // namespace app::platform
