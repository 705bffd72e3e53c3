#include "app/websocket/websocket.hpp"

#include "app/platform/platform.hpp"
#include "app/util/await.hpp"
#include "app/util/report.hpp"
#include "app/websocket/handshake.hpp"
#include "app/websocket/pumps.hpp"

#include <boost/asio/co_spawn.hpp>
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

WebsocketService::WebsocketService(const Settings& settings)
    : upgrade_{ParseAllowedOrigins(settings.AllowedOrigins)}, limits_(LimitsOf(settings)), scrcpy_(settings) {}

asio::awaitable<util::Error> WebsocketService::ConnectWebsocket(std::shared_ptr<Connection> connection,
                                                                std::string serial,
                                                                scrcpy::StreamOptions options) const {
    auto listener = co_await scrcpy_.OpenListener();
    if (!listener) {
        connection->Close();
        co_return listener.error();
    }
    const scrcpy::LaunchParameters launch = scrcpy::LaunchFor(scrcpy::Clamp(options, limits_));
    auto server = co_await scrcpy_.DeployReverse(serial, *listener, launch);
    if (!server) {
        error_code ignored;
        listener->Listener.close(ignored);
        connection->Close();
        co_return server.error();
    }

    auto executor = co_await asio::this_coro::executor;
    const auto framing = launch.FrameMeta ? scrcpy::UnitCutter::Framing::kPackets : scrcpy::UnitCutter::Framing::kStartCodes;
    auto stream = std::make_shared<Stream>(executor, std::move(serial), std::move(connection), std::move(*listener),
                                           std::move(*server), framing);
    StartPump(stream, ShellPump(stream));
    StartPump(stream, VideoPump(stream));
    StartPump(stream, ControlPump(stream));

    // Every pump runs on this strand, so the count cannot change between the
    // look and the wait.
    if (stream->Stopped == 0) {
        auto [cancelled] = co_await stream->StoppedSignal.async_wait(util::kErrorsAsValues);
        (void)cancelled;
    }
    stream->CloseAll();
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
