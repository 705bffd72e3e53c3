#include "app/websocket/stream.hpp"

#include "app/adb/adb_service.hpp"
#include "app/platform/platform.hpp"
#include "app/util/await.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace app::websocket {

namespace asio = boost::asio;
using boost::system::error_code;

Stream::Stream(asio::any_io_executor executor, std::string serial, std::shared_ptr<Connection> websocket,
               scrcpy::UnitCutter::Framing framing)
    : Executor(executor),
      Serial(std::move(serial)),
      Websocket(std::move(websocket)),
      Framing(framing),
      StoppedSignal(executor, asio::steady_timer::time_point::max()),
      ControlOpened(executor, asio::steady_timer::time_point::max()) {}

void Stream::PumpStopped() {
    ++Stopped;
    StoppedSignal.cancel();
}

void Stream::Deployed(scrcpy::Listener listener, scrcpy::Server server) {
    Listener.emplace(std::move(listener));
    Server.emplace(std::move(server));
}

void Stream::CloseDevice() {
    Ended = true;
    error_code ignored;
    if (Server) {
        Server->Control.close(ignored);
        Server->Video.close(ignored);
        if (Server->Audio) Server->Audio->close(ignored);
        Server->Shell.close(ignored);
    }
    if (Listener) Listener->Listener.close(ignored);
    ControlOpened.cancel();
}

void Stream::EndWith(const CloseReason& reason) {
    if (!End) End = reason;
}

void Stream::Tell(std::string json) {
    if (!Websocket->channels() || Ended) return;
    // Events are rare; each goes out on its own, between the video's messages.
    asio::co_spawn(Executor, [](std::shared_ptr<Connection> websocket, std::string text) -> asio::awaitable<void> {
        auto written = co_await websocket->WriteText(text);
        (void)written;
    }(Websocket, std::move(json)), asio::detached);
}

void Stream::Watched() {
    std::weak_ptr<Stream> weak = weak_from_this();
    WatchersHeard = scrcpy::AllViewers().Subscribe(
        [weak, serial = Serial, executor = Executor](const std::string& changed, std::size_t count) {
            if (changed != serial) return;
            asio::post(executor, [weak, count] {
                if (auto stream = weak.lock()) {
                    stream->Tell(R"({"event":"watchers","count":)" + std::to_string(count) + "}");
                }
            });
        });
    Watch = scrcpy::AllViewers().Open(Serial);
}

// Every pump runs on this strand, so the count cannot change between the look
// and the wait.
asio::awaitable<void> Stream::Finished() {
    if (Stopped > 0) co_return;
    auto [cancelled] = co_await StoppedSignal.async_wait(util::kErrorsAsValues);
    (void)cancelled;
}

asio::awaitable<void> Stream::OpenControl() {
    if (!EarlyControl.empty()) {
        const std::vector<std::uint8_t> early = std::move(EarlyControl);
        auto sent = co_await adb::AdbService::SendMessage(Server->Control, early);
        (void)sent;  // a Control that fails ends the stream through the pumps
    }
    ControlOpen = true;
    ControlOpened.cancel();
}

asio::awaitable<void> Stream::Close() {
    WatchersHeard = {};
    Watch = {};
    KeepAwake = {};
    CloseDevice();
    if (Websocket->channels() && !BrowserGone) {
        const CloseReason reason = End.value_or(close_reason::kClosed);
        co_await Websocket->CloseWith(reason.Status, reason.Word);
    } else {
        Websocket->Close();
    }
}

}  // namespace app::websocket
