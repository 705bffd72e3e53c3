#include "app/device/device_events.hpp"

#include "app/http/server.hpp"
#include "app/util/await.hpp"
#include "app/util/report.hpp"
#include "app/util/socket_io.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <string>

namespace app::device {

namespace asio = boost::asio;

namespace {

// No length: the stream lasts until either side closes. X-Accel-Buffering
// tells an nginx front not to buffer it, whatever its proxy_buffering says.
// The retry line sets how soon an EventSource client asks again.
constexpr std::string_view kHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "X-Accel-Buffering: no\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n"
    "\r\n"
    "retry: 2000\n\n";

struct EventStream {
    explicit EventStream(util::Socket socket) : Socket(std::move(socket)), Wake(Socket.get_executor()) {}

    util::Socket Socket;
    util::Timer Wake;  // cancelled when there is news
    bool Gone = false;
};

// The client sends nothing more; its end (or a reset) ends the stream at once.
asio::awaitable<void> WatchForEnd(std::shared_ptr<EventStream> stream) {
    std::array<char, 256> ignored;
    for (;;) {
        auto [ec, size] = co_await util::ReadSome(stream->Socket, asio::buffer(ignored));
        if (ec) break;
    }
    stream->Gone = true;
    stream->Wake.cancel();
}

asio::awaitable<void> Serve(std::shared_ptr<DeviceFeed> feed, std::shared_ptr<EventStream> stream) {
    auto executor = co_await asio::this_coro::executor;
    std::weak_ptr<EventStream> weak = stream;
    // The news is posted to this strand, where the look at the newest
    // snapshot and the wait that follows it cannot be split.
    DeviceFeed::Follower follower = feed->Follow(executor, [executor, weak] {
        asio::post(executor, [weak] {
            if (auto stream = weak.lock()) stream->Wake.cancel();
        });
    });
    asio::co_spawn(executor, WatchForEnd(stream), util::ReportFailure("device events reader failed"));

    std::string out(kHead);
    std::uint64_t seen = 0;
    while (!stream->Gone) {
        const DeviceFeed::Snapshot snapshot = feed->Latest();
        if (snapshot.Version != seen && !snapshot.Text.empty()) {
            seen = snapshot.Version;
            out.append("event: devices\ndata: ").append(snapshot.Text).append("\n\n");
        }
        if (!out.empty()) {
            const auto ec = co_await util::WriteAll(stream->Socket, asio::buffer(out));
            if (ec) break;
            out.clear();
            continue;
        }
        stream->Wake.expires_after(kEventKeepAlive);
        auto [cancelled] = co_await stream->Wake.async_wait();
        if (!cancelled) out = ": keep-alive\n\n";
    }
    boost::system::error_code ignored;
    stream->Socket.close(ignored);
}

}  // namespace

asio::awaitable<void> FollowDevices(std::shared_ptr<DeviceFeed> feed, ResponseWriter& writer, Request&) {
    auto taken = TakeOver(writer);
    if (!taken) {
        writer.WriteHeader(500);
        co_return;
    }
    auto stream = std::make_shared<EventStream>(std::move(taken->Socket));
    // The stream goes on by itself, so that the HTTP connection's coroutine
    // ends here and its buffers go.
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, Serve(std::move(feed), std::move(stream)), util::ReportFailure("device events failed"));
}

}  // namespace app::device
