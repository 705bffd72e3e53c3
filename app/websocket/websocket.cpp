#include "app/websocket/websocket.hpp"

#include "app/adb/adb_service.hpp"
#include "app/platform.hpp"
#include "app/websocket/handshake.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

namespace app::websocket {

namespace asio = boost::asio;
using adb::AdbService;
using boost::system::error_code;

namespace {

// What the bridge and its pumps share for the life of one stream. The pumps
// only read and write; the bridge alone closes, in the stream's closing order.
struct Stream {
    Stream(asio::any_io_executor executor, std::string serial, std::shared_ptr<Connection> connection,
           std::unique_ptr<scrcpy::Listener> listener, scrcpy::Server server)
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
        listener->Listener.close(ignored);
        connection->Close();
    }

    std::string serial;
    std::shared_ptr<Connection> connection;
    std::unique_ptr<scrcpy::Listener> listener;
    scrcpy::Server server;
    int stopped = 0;
    asio::steady_timer stopped_signal;
};

asio::awaitable<void> ShellPump(std::shared_ptr<Stream> stream) {
    std::array<std::uint8_t, adb::kReadSize> buffer;
    for (;;) {
        auto received = co_await AdbService::ReceiveInto(stream->server.Shell, buffer);
        std::string_view text;
        if (received) text = std::string_view(reinterpret_cast<const char*>(buffer.data()), *received);
        platform::WriteStdout("shell: " + stream->serial + " " + std::string(text) + "\n");
        if (!received) break;
    }
    stream->PumpStopped();
}

asio::awaitable<void> VideoPump(std::shared_ptr<Stream> stream) {
    // The unfinished unit stays at the front between reads; each read lands
    // behind it, and the scan resumes where the last one stopped.
    std::vector<std::uint8_t> buffer(64 * 1024);
    size_t filled = 0;
    size_t resume_at = 0;
    std::vector<scrcpy::Nalu> units;
    for (;;) {
        if (buffer.size() - filled < adb::kReadSize) buffer.resize(buffer.size() * 2);
        auto received = co_await AdbService::ReceiveInto(stream->server.Video,
                                                         std::span(buffer.data() + filled, adb::kReadSize));
        if (!received) break;
        filled += *received;
        auto remainder = scrcpy::ScrcpyService::ReceiveNalu(std::span(buffer.data(), filled), resume_at, units);
        bool written = true;
        for (const scrcpy::Nalu& unit : units) {
            auto sent = co_await stream->connection->WriteBinary(unit.Data);
            if (!(written = sent.ok())) break;
        }
        if (!written) break;
        const size_t kept = remainder.size();
        std::memmove(buffer.data(), remainder.data(), kept);
        filled = kept;
        resume_at = scrcpy::NaluResumeAt(std::span(buffer.data(), kept));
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

asio::awaitable<util::Error> WebsocketService::ConnectWebsocket(ResponseWriter& writer, Request& request,
                                                                std::string serial) const {
    auto connection = co_await Upgrade(writer, request, upgrade_);
    if (!connection) co_return connection.error();

    auto listener = co_await scrcpy_.OpenListener();
    if (!listener) {
        (*connection)->Close();
        co_return listener.error();
    }
    auto server = co_await scrcpy_.DeployReverse(serial, **listener);
    if (!server) {
        error_code ignored;
        (*listener)->Listener.close(ignored);
        (*connection)->Close();
        co_return server.error();
    }

    auto executor = co_await asio::this_coro::executor;
    auto stream = std::make_shared<Stream>(executor, std::move(serial), std::move(*connection), std::move(*listener),
                                           std::move(*server));
    auto report = [](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            platform::WriteStderr(std::string("stream pump failed: ") + e.what() + "\n");
        }
    };
    asio::co_spawn(executor, ShellPump(stream), report);
    asio::co_spawn(executor, VideoPump(stream), report);
    asio::co_spawn(executor, ControlPump(stream), report);

    // Every pump runs on this strand, so the count cannot change between the
    // look and the wait.
    if (stream->stopped == 0) {
        auto [ec] = co_await stream->stopped_signal.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    stream->CloseAll();
    co_return util::Fail("close websocket");
}

asio::awaitable<void> ConnectWebsocket(const WebsocketService& service, ResponseWriter& writer, Request& request) {
    std::string serial = request.vars["id"];
    util::Error error = co_await service.ConnectWebsocket(writer, request, std::move(serial));
    platform::WriteStdout("connect websocket error: " + error.message + "\n");
}

RouteGroup& Router(RouteTable& table, const Settings& settings) {
    auto service = std::make_shared<const WebsocketService>(settings);
    return table.Group("/websocket").Handle("/{id}", "GET", [service](ResponseWriter& writer, Request& request) {
        return ConnectWebsocket(*service, writer, request);
    });
}

}  // namespace app::websocket
