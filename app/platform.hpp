#pragma once

// The only place that calls the operating system directly; everything else is portable.

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>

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

// Socket options for a listening socket before it binds: address reuse where it
// is safe (on Windows SO_REUSEADDR would let another process take the port).
void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace app::platform
