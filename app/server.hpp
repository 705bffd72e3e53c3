#pragma once

#include "app/router.hpp"
#include "app/settings.hpp"
#include "app/util/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace app {

inline constexpr size_t kMaxHeaderBytes = 1048576 + 4096;

// Opens a listening socket on a "host:port" address ("" means port 80 on
// every interface, an empty host every interface).
util::Result<boost::asio::ip::tcp::acceptor> Listen(boost::asio::io_context& context, const std::string& address);

// Accepts connections until the listener fails; each connection is served on
// a strand of its own. Returns the error that ended serving.
boost::asio::awaitable<util::Error> RunHttpServer(boost::asio::ip::tcp::acceptor& acceptor, const RouteTable& routes);

// Serves one client connection: requests are read, routed and answered in turn.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket, const RouteTable& routes);

// The whole service: announces the listen address, then serves until the
// listener fails. Returns the process exit status.
int Serve(const Settings& settings);

}  // namespace app
