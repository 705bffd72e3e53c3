#pragma once

#include "app/util/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace app::util {

// A socket listening on the endpoint, for the HTTP server and for the scrcpy
// server's connections alike. dual_stack lets an IPv6 wildcard take IPv4 too.
// Errors name the step that failed: "bind: address already in use".
Result<boost::asio::ip::tcp::acceptor> OpenAcceptor(const boost::asio::any_io_executor& executor,
                                                    const boost::asio::ip::tcp::endpoint& endpoint,
                                                    bool dual_stack = false);

}  // namespace app::util
