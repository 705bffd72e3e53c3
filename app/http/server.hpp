#pragma once

#include "app/http/http.hpp"
#include "app/http/request_reader.hpp"
#include "app/http/router.hpp"
#include "app/util/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace app {

// How long the server waits for slow or silent clients. A request must begin
// within `idle` of the last answer, and its header block be complete `header`
// after its first byte; a body may pause `idle` between reads. A connection a
// handler took over (a WebSocket) has none of these.
struct HttpTimeouts {
    std::chrono::steady_clock::duration Idle = std::chrono::seconds(120);
    std::chrono::steady_clock::duration Header = std::chrono::seconds(60);
    // Our own refusal, written before the connection closes anyway.
    std::chrono::steady_clock::duration Refusal = std::chrono::seconds(5);
};

// Opens a listening socket on a "host:port" address ("" means port 80 on
// every interface, an empty host every interface).
util::Result<boost::asio::ip::tcp::acceptor> Listen(boost::asio::io_context& context, const std::string& address);

// Accepts connections until the listener fails; each connection is served on
// the strand that `next_strand` makes for it. Returns the error that ended serving.
boost::asio::awaitable<util::Error> RunHttpServer(boost::asio::ip::tcp::acceptor& acceptor, const RouteTable& routes,
                                                  std::function<boost::asio::any_io_executor()> next_strand,
                                                  HttpTimeouts timeouts = {});

// Serves one client connection: requests are read, routed and answered in turn.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket, const RouteTable& routes,
                                             HttpTimeouts timeouts = {});

// A client connection that a handler took over from the HTTP server.
struct TakenConnection {
    boost::asio::ip::tcp::socket Socket;
    std::string Buffered;  // bytes already received behind the request
};

// Ends the HTTP server's use of the connection under the request being
// handled: the server reads and writes nothing more on it and leaves it open.
util::Result<TakenConnection> TakeOver(ResponseWriter& writer);

}  // namespace app
