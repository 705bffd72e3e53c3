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

    // Returns only once everything it opened is closed; the error tells how the
    // request ended ("close websocket" after a stream ran).
    boost::asio::awaitable<util::Error> ConnectWebsocket(ResponseWriter& writer, Request& request,
                                                         std::string serial) const;

private:
    UpgradeSettings upgrade_;
    scrcpy::ScrcpyService scrcpy_;
};

// Handler of GET /websocket/{id}: one "connect websocket error:" line per request.
boost::asio::awaitable<void> ConnectWebsocket(const WebsocketService& service, ResponseWriter& writer,
                                              Request& request);

RouteGroup& Router(RouteTable& table, const Settings& settings);

}  // namespace app::websocket
