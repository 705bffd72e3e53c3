#pragma once

#include "app/http/http.hpp"
#include "app/util/result.hpp"
#include "app/websocket/connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace app::websocket {

struct UpgradeSettings {
    std::vector<std::string> AllowedOrigins;
};

// The handshake on the HTTP server's side: checks the request, answers a
// refusal over HTTP, or takes the TCP connection over and answers 101.
boost::asio::awaitable<util::Result<std::shared_ptr<Connection>>> Upgrade(ResponseWriter& writer, Request& request,
                                                                          const UpgradeSettings& settings);

}  // namespace app::websocket
