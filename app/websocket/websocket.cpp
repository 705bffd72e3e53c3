#include "app/websocket/websocket.hpp"

#include "app/platform/platform.hpp"
#include "app/util/await.hpp"
#include "app/util/report.hpp"
#include "app/websocket/handshake.hpp"
#include "app/websocket/pumps.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace app::websocket {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

scrcpy::StreamLimits LimitsOf(const Settings& settings) {
    auto limits = scrcpy::ParseStreamLimits(settings);
    return limits ? *limits : scrcpy::StreamLimits{};
}

}  // namespace

asio::awaitable<bool> WebsocketService::DeviceGone(const std::string& serial) const {
    const adb::AdbService adb(settings_, kDeviceCheckTimeout);
    auto devices = co_await adb.GetAllDevice();
    if (!devices) co_return false;
    for (const adb::Device& device : *devices) {
        if (device.Id == serial) co_return device.Type != "device";
    }
    co_return true;
}

WebsocketService::WebsocketService(const Settings& settings)
    : settings_(settings),
      upgrade_{ParseAllowedOrigins(settings.AllowedOrigins)},
      limits_(LimitsOf(settings)),
      scrcpy_(settings) {}

asio::awaitable<util::Error> WebsocketService::ConnectWebsocket(std::shared_ptr<Connection> connection,
                                                                std::string serial,
                                                                scrcpy::StreamOptions options) const {
    // Two steps, so that a running stream waits in Follow's small frame, not
    // in the deployment's.
    auto started = co_await Start(std::move(connection), serial, options);
    if (!started) co_return started.error();
    util::Error ended = co_await Follow(std::move(*started));
    co_return ended;
}

asio::awaitable<util::Result<std::shared_ptr<Stream>>> WebsocketService::Start(std::shared_ptr<Connection> connection,
                                                                              const std::string& serial,
                                                                              const scrcpy::StreamOptions& options) const {
    using namespace asio::experimental::awaitable_operators;
    const bool channels = connection->channels();
    const scrcpy::LaunchParameters launch = scrcpy::LaunchFor(scrcpy::Clamp(options, limits_), channels);
    const auto framing = launch.FrameMeta ? scrcpy::UnitCutter::Framing::kPackets
                                          : scrcpy::UnitCutter::Framing::kStartCodes;
    auto executor = co_await asio::this_coro::executor;
    auto stream = std::make_shared<Stream>(executor, serial, connection, framing);
    // A page that cannot be told why sees its connection simply close.
    auto refuse = [&](const CloseReason& reason) -> asio::awaitable<void> {
        if (channels) {
            co_await connection->CloseWith(reason.Status, reason.Word);
        } else {
            connection->Close();
        }
    };

    auto listener = co_await scrcpy_.OpenListener();
    if (!listener) {
        co_await refuse(close_reason::kInternal);
        co_return listener.error();
    }
    // The browser is read from the start, so that one who leaves while the
    // server starts ends the deployment at once, and frees the phone.
    StartPump(stream, ControlPump(stream));
    auto deploy = scrcpy_.DeployReverse(serial, *listener, launch);
    auto browser_gone = stream->Finished();
    auto deployed = co_await (std::move(deploy) || std::move(browser_gone));
    if (deployed.index() == 1) {
        error_code ignored;
        listener->Listener.close(ignored);
        stream->CloseDevice();
        connection->Close();
        co_return stream->BrowserGone.value_or(util::Fail("websocket: the browser left"));
    }
    auto& server = std::get<0>(deployed);
    if (!server) {
        error_code ignored;
        listener->Listener.close(ignored);
        stream->CloseDevice();
        co_await refuse(ForDeployment(server.error(), settings_.ScrcpyServerSource));
        co_return server.error();
    }
    stream->Deployed(std::move(*listener), std::move(*server));
    co_await stream->OpenControl();
    if (!options.Thumbnail) {
        stream->Watched();
        if (launch.FrameMeta) stream->KeepAwake = scrcpy::Screens().Keep(settings_, serial, executor);
    }
    StartPumps(stream);
    co_return stream;
}

asio::awaitable<util::Error> WebsocketService::Follow(std::shared_ptr<Stream> stream) const {
    co_await stream->Finished();
    const bool channels = stream->Websocket->channels();
    if (channels && stream->End && stream->End->Status == close_reason::kServerExited.Status) {
        // The server's streams also end when the phone goes: the device list tells which.
        auto gone = co_await DeviceGone(stream->Serial);
        if (gone) stream->End = close_reason::kDeviceGone;
    }
    co_await stream->Close();
    co_return util::Fail("close websocket");
}

namespace {

void LogEnd(const util::Error& error) { platform::WriteStdout("connect websocket error: " + error.Message + "\n"); }

void RefuseOptions(ResponseWriter& writer, const std::string& problem) {
    writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
    writer.Header().Set("X-Content-Type-Options", "nosniff");
    writer.WriteHeader(400);
    writer.Write("Bad Request: " + problem + "\n");
}

}  // namespace

asio::awaitable<void> ConnectWebsocket(std::shared_ptr<const WebsocketService> service, ResponseWriter& writer,
                                       Request& request) {
    std::string serial = request.Vars["id"];
    // Checked before the upgrade, so that nothing is deployed for a bad request.
    auto options = scrcpy::ParseStreamOptions(request.RawQuery);
    if (options && options->Audio &&
        !TokenListContains(request.Header.Values("Sec-WebSocket-Protocol"), kChannelProtocol)) {
        options = util::Fail("audio needs the " + std::string(kChannelProtocol) +
                             " subprotocol, which carries it apart from the video");
    }
    if (!options) {
        RefuseOptions(writer, options.error().Message);
        LogEnd(util::Fail("stream option " + options.error().Message));
        co_return;
    }
    auto connection = co_await Upgrade(writer, request, service->upgrade_settings());
    if (!connection) {
        LogEnd(connection.error());
        co_return;
    }
    // The stream goes on by itself on this strand, so that the HTTP connection's
    // coroutine ends here and its buffers go.
    auto stream = [](std::shared_ptr<const WebsocketService> service, std::shared_ptr<Connection> connection,
                     std::string serial, scrcpy::StreamOptions options) -> asio::awaitable<void> {
        util::Error error = co_await service->ConnectWebsocket(std::move(connection), std::move(serial), options);
        LogEnd(error);
    };
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, stream(std::move(service), std::move(*connection), std::move(serial), *options),
                   util::ReportFailure("stream failed"));
}

RouteGroup& Router(RouteTable& table, const Settings& settings) {
    auto service = std::make_shared<const WebsocketService>(settings);
    return table.Group("/websocket").Handle("/{id}", "GET", [service](ResponseWriter& writer, Request& request) {
        return ConnectWebsocket(service, writer, request);
    });
}

}  // namespace app::websocket
