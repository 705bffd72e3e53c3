#pragma once

#include "app/http/router.hpp"
#include "app/scrcpy/scrcpy_service.hpp"
#include "app/scrcpy/stream_options.hpp"
#include "app/websocket/connection.hpp"
#include "app/websocket/upgrade.hpp"

namespace app::websocket {

struct Stream;

// Joins one browser to one device: upgrade, deployment of the scrcpy server,
// then three pumps until the first of them stops.
class WebsocketService {
public:
    // The caps must have passed scrcpy::ParseStreamLimits (the service checks
    // them at start); a cap it refuses counts as no cap here.
    explicit WebsocketService(const Settings& settings);

    // The stream on an upgraded connection, launched with the given options (the
    // plain launch without any). Returns only once everything it opened is
    // closed; the error tells how it ended ("close websocket" after a stream ran).
    boost::asio::awaitable<util::Error> ConnectWebsocket(std::shared_ptr<Connection> connection, std::string serial,
                                                         scrcpy::StreamOptions options = {}) const;

    const UpgradeSettings& upgrade_settings() const { return upgrade_; }
    const scrcpy::StreamLimits& limits() const { return limits_; }

private:
    // The deployment and the start of the pumps; the stream, or why it failed.
    boost::asio::awaitable<util::Result<std::shared_ptr<Stream>>> Start(std::shared_ptr<Connection> connection,
                                                                       const std::string& serial,
                                                                       const scrcpy::StreamOptions& options) const;
    // Waits for the stream's end, then closes it.
    boost::asio::awaitable<util::Error> Follow(std::shared_ptr<Stream> stream) const;
    // Whether the ADB server no longer lists the device as usable.
    boost::asio::awaitable<bool> DeviceGone(const std::string& serial) const;
    static constexpr std::chrono::milliseconds kDeviceCheckTimeout{1000};

    Settings settings_;
    UpgradeSettings upgrade_;
    scrcpy::StreamLimits limits_;
    scrcpy::ScrcpyService scrcpy_;
};

// Handler of GET /websocket/{id}[?max_fps=&max_size=&video_bit_rate=]: one
// "connect websocket error:" line per request.
boost::asio::awaitable<void> ConnectWebsocket(std::shared_ptr<const WebsocketService> service,
                                              ResponseWriter& writer, Request& request);

RouteGroup& Router(RouteTable& table, const Settings& settings);

}  // namespace app::websocket
