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

// Socket options for a listening socket before it binds: address reuse where it
// is safe (on Windows SO_REUSEADDR would let another process take the port).
void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor);

// Raises the limit on open descriptors to the hard limit, so that many idle
// clients do not lock out the rest as early as the default soft limit would.
void RaiseDescriptorLimit();

// A long-lived client connection notices a peer that went silent (no FIN, no
// RST): keep-alive probes after 30 s of silence, every 10 s, 3 of them, and at
// most about 60 s with data unacknowledged before the connection fails.
void DetectDeadPeer(boost::asio::ip::tcp::socket& socket);

}  // namespace app::platform
