#pragma once

#include "app/http/http.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace app {

using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The answer to one request, with a Date field unless the handler set one.
HttpResponse MakeResponse(unsigned status, unsigned version, bool keep_alive, const Fields& header, std::string body);

// Writes the answer, or its header only.
boost::asio::awaitable<boost::system::error_code> WriteResponse(boost::asio::ip::tcp::socket& socket,
                                                                HttpResponse& response, bool header_only);

// Closes after our last answer without losing it to a reset: the client's
// unread bytes are drained for a short while before the socket goes.
boost::asio::awaitable<void> CloseGracefully(boost::asio::ip::tcp::socket& socket);

// An answer the server gives by itself (text/plain, "STATUS TEXT"), written
// within the timeout, after which it closes the connection.
boost::asio::awaitable<void> RefuseAndClose(boost::asio::ip::tcp::socket& socket, unsigned status,
                                            std::string_view text, std::chrono::steady_clock::duration timeout);

}  // namespace app
