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

// Until the first pump stops: every pump runs on this strand, so the count
// cannot change between the look and the wait.
asio::awaitable<void> UntilAPumpStops(std::shared_ptr<Stream> stream) {
    if (stream->Stopped > 0) co_return;
    auto [cancelled] = co_await stream->StoppedSignal.async_wait(util::kErrorsAsValues);
    (void)cancelled;
}

// Every stream of the device hears how many there are, from its own start on.
void WatchCount(const std::shared_ptr<Stream>& stream) {
    std::weak_ptr<Stream> weak = stream;
    stream->WatchersHeard = scrcpy::AllViewers().Subscribe(
        [weak, serial = stream->Serial, executor = stream->Executor](const std::string& changed, std::size_t count) {
            if (changed != serial) return;
            asio::post(executor, [weak, count] {
                if (auto stream = weak.lock()) {
                    stream->Tell(R"({"event":"watchers","count":)" + std::to_string(count) + "}");
                }
            });
        });
    stream->Watch = scrcpy::AllViewers().Open(stream->Serial);
}

}  // namespace

WebsocketService::WebsocketService(const Settings& settings)
    : settings_(settings),
      upgrade_{ParseAllowedOrigins(settings.AllowedOrigins)},
      limits_(LimitsOf(settings)),
      scrcpy_(settings) {}

// g++ 12 takes the coroutine frame's own operator new and delete for a
// mismatch here (a false positive of -Wmismatched-new-delete on awaitable frames).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<util::Error> WebsocketService::ConnectWebsocket(std::shared_ptr<Connection> connection,
                                                                std::string serial,
                                                                scrcpy::StreamOptions options) const {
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
    auto browser_gone = UntilAPumpStops(stream);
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
    const bool audio = server->Audio.has_value();
    stream->Deployed(std::move(*listener), std::move(*server));
    // What the browser sent while the server started goes first, in order.
    if (!stream->EarlyControl.empty()) {
        const std::vector<std::uint8_t> early = std::move(stream->EarlyControl);
        auto sent = co_await adb::AdbService::SendMessage(stream->Server->Control, early);
        (void)sent;  // a Control that fails ends the stream through the pumps
    }
    stream->ControlOpen = true;
    stream->ControlOpened.cancel();

    if (!options.Thumbnail) {
        WatchCount(stream);
        if (launch.FrameMeta) stream->KeepAwake = scrcpy::Screens().Keep(settings_, serial, executor);
    }
    StartPump(stream, ShellPump(stream));
    StartPump(stream, VideoPump(stream));
    if (channels) StartPump(stream, DeviceMessagePump(stream));
    if (channels && audio) StartPump(stream, AudioPump(stream));

    co_await UntilAPumpStops(stream);
    // Nobody else hears of this stream from now on.
    stream->WatchersHeard = {};
    stream->Watch = {};
    stream->KeepAwake = {};
    stream->CloseDevice();
    if (channels && !stream->BrowserGone) {
        co_await connection->CloseWith(stream->End.value_or(close_reason::kClosed).Status,
                                       stream->End.value_or(close_reason::kClosed).Word);
    } else {
        connection->Close();
    }
    co_return util::Fail("close websocket");
}
#pragma GCC diagnostic pop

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
