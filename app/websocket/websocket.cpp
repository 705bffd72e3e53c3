#include "app/websocket/websocket.hpp"

#include "app/adb/adb_service.hpp"
#include "app/platform.hpp"
#include "app/util/await.hpp"
#include "app/util/report.hpp"
#include "app/websocket/handshake.hpp"
#include "app/websocket/unit_batcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace app::websocket {

namespace asio = boost::asio;
using adb::AdbService;
using boost::system::error_code;

namespace {

using Socket = boost::asio::ip::tcp::socket;

// Bytes a video pump handles in one go before it lets the thread's other work run.
constexpr std::size_t kYieldAfter = 1024 * 1024;

// What the bridge and its pumps share for the life of one stream. The pumps
// only read and write; the bridge alone closes, in the stream's closing order.
struct Stream {
    Stream(asio::any_io_executor executor, std::string serial, std::shared_ptr<Connection> connection,
           scrcpy::Listener listener, scrcpy::Server server)
        : serial(std::move(serial)),
          connection(std::move(connection)),
          listener(std::move(listener)),
          server(std::move(server)),
          stopped_signal(executor, asio::steady_timer::time_point::max()) {}

    void PumpStopped() {
        ++stopped;
        stopped_signal.cancel();
    }

    void CloseAll() {
        error_code ignored;
        server.Control.close(ignored);
        server.Video.close(ignored);
        server.Shell.close(ignored);
        listener.Listener.close(ignored);
        connection->Close();
    }

    std::string serial;
    std::shared_ptr<Connection> connection;
    scrcpy::Listener listener;
    scrcpy::Server server;
    int stopped = 0;
    asio::steady_timer stopped_signal;
};

asio::awaitable<void> ShellPump(std::shared_ptr<Stream> stream) {
    for (;;) {
        auto received = co_await AdbService::ReceiveData(stream->server.Shell);
        std::string text;
        if (received) text.assign(received->begin(), received->end());
        platform::WriteStdout("shell: " + stream->serial + " " + text + "\n");
        if (!received) break;
    }
    stream->PumpStopped();
}

asio::awaitable<void> VideoPump(std::shared_ptr<Stream> stream) {
    Socket& video = stream->server.Video;
    UnitBatcher batcher;
    size_t since_yield = 0;
    for (;;) {
        // Wait holding no read buffer (unless a large unit is on its way); then
        // read what has arrived, and send the units each read completes
        // together, until the connection runs dry.
        auto ready = co_await AdbService::WaitData(video);
        if (!ready) break;
        bool stopped = false;
        for (;;) {
            const std::span<std::uint8_t> room = batcher.Room();
            auto received = AdbService::ReceiveReady(video, room);
            if (!received) {
                stopped = true;
                break;
            }
            if (*received == 0) break;
            auto units = batcher.Commit(*received);
            if (!units.empty()) {
                auto sent = co_await stream->connection->WriteBinary(units);
                if (!sent) {
                    stopped = true;
                    break;
                }
            }
            // A read that did not fill the room has taken everything there was.
            if (*received < room.size()) break;
            // A source that never runs dry must not keep this thread's other streams waiting.
            since_yield += *received;
            if (since_yield >= kYieldAfter) {
                since_yield = 0;
                auto executor = co_await asio::this_coro::executor;
                co_await asio::post(executor, asio::use_awaitable);
            }
        }
        if (stopped) break;
        batcher.Park();
    }
    stream->PumpStopped();
}

asio::awaitable<void> ControlPump(std::shared_ptr<Stream> stream) {
    // Each message goes on piece by piece as its frames arrive, so a client
    // cannot make the service hold a message of any size.
    for (;;) {
        auto piece = co_await stream->connection->ReadPiece();
        if (!piece) break;
        auto sent = co_await AdbService::SendMessage(stream->server.Control, piece->bytes);
        if (!sent) break;
    }
    stream->PumpStopped();
}

}  // namespace

WebsocketService::WebsocketService(const Settings& settings)
    : upgrade_{ParseAllowedOrigins(settings.allowed_origins)}, scrcpy_(settings) {}

asio::awaitable<util::Result<std::shared_ptr<Connection>>> WebsocketService::Upgrade(ResponseWriter& writer,
                                                                                     Request& request) const {
    auto connection = co_await websocket::Upgrade(writer, request, upgrade_);
    co_return connection;
}

asio::awaitable<util::Error> WebsocketService::ConnectWebsocket(std::shared_ptr<Connection> connection,
                                                                std::string serial) const {
    auto listener = co_await scrcpy_.OpenListener();
    if (!listener) {
        connection->Close();
        co_return listener.error();
    }
    auto server = co_await scrcpy_.DeployReverse(serial, *listener);
    if (!server) {
        error_code ignored;
        listener->Listener.close(ignored);
        connection->Close();
        co_return server.error();
    }

    auto executor = co_await asio::this_coro::executor;
    auto stream = std::make_shared<Stream>(executor, std::move(serial), std::move(connection), std::move(*listener),
                                           std::move(*server));
    asio::co_spawn(executor, ShellPump(stream), util::ReportFailure("stream pump failed"));
    asio::co_spawn(executor, VideoPump(stream), util::ReportFailure("stream pump failed"));
    asio::co_spawn(executor, ControlPump(stream), util::ReportFailure("stream pump failed"));

    // Every pump runs on this strand, so the count cannot change between the
    // look and the wait.
    if (stream->stopped == 0) co_await stream->stopped_signal.async_wait(util::kUseAwaitable);
    stream->CloseAll();
    co_return util::Fail("close websocket");
}

namespace {

void LogEnd(const util::Error& error) { platform::WriteStdout("connect websocket error: " + error.message + "\n"); }

}  // namespace

asio::awaitable<void> ConnectWebsocket(std::shared_ptr<const WebsocketService> service, ResponseWriter& writer,
                                       Request& request) {
    std::string serial = request.vars["id"];
    auto connection = co_await service->Upgrade(writer, request);
    if (!connection) {
        LogEnd(connection.error());
        co_return;
    }
    // The stream goes on by itself on this strand, so that the HTTP connection's
    // coroutine ends here and its buffers go.
    auto stream = [](std::shared_ptr<const WebsocketService> service, std::shared_ptr<Connection> connection,
                     std::string serial) -> asio::awaitable<void> {
        util::Error error = co_await service->ConnectWebsocket(std::move(connection), std::move(serial));
        LogEnd(error);
    };
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, stream(std::move(service), std::move(*connection), std::move(serial)),
                   util::ReportFailure("stream failed"));
}

RouteGroup& Router(RouteTable& table, const Settings& settings) {
    auto service = std::make_shared<const WebsocketService>(settings);
    return table.Group("/websocket").Handle("/{id}", "GET", [service](ResponseWriter& writer, Request& request) {
        return ConnectWebsocket(service, writer, request);
    });
}

}  // namespace app::websocket
