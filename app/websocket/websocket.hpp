#pragma once

#include "app/router.hpp"
#include "app/scrcpy/scrcpy_service.hpp"
#include "app/websocket/connection.hpp"

namespace app::websocket {

// Joins one browser to one device: upgrade, deployment of the scrcpy server,
// then three pumps until the first of them stops.
class WebsocketService {
public:
    explicit WebsocketService(const Settings& settings);

    // The handshake, under the origin policy of the settings.
    boost::asio::awaitable<util::Result<std::shared_ptr<Connection>>> Upgrade(ResponseWriter& writer,
                                                                              Request& request) const;

    // The stream on an upgraded connection. Returns only once everything it
    // opened is closed; the error tells how it ended ("close websocket" after a
    // stream ran).
    boost::asio::awaitable<util::Error> ConnectWebsocket(std::shared_ptr<Connection> connection,
                                                         std::string serial) const;

private:
    UpgradeSettings upgrade_;
    scrcpy::ScrcpyService scrcpy_;
};

// Handler of GET /websocket/{id}: one "connect websocket error:" line per request.
boost::asio::awaitable<void> ConnectWebsocket(std::shared_ptr<const WebsocketService> service,
                                              ResponseWriter& writer, Request& request);

RouteGroup& Router(RouteTable& table, const Settings& settings);

}  // namespace app::websocket
