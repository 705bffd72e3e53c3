#include "app/websocket/pumps.hpp"

#include "app/adb/adb_service.hpp"
#include "app/platform/platform.hpp"
#include "app/util/socket_io.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace app::websocket {

namespace asio = boost::asio;
using adb::AdbService;
using boost::system::error_code;

namespace {

// Bytes a video pump handles in one go before it lets the thread's other work run.
constexpr std::size_t kYieldAfter = 1024 * 1024;

// Why a stream ended, when it was the device's video and not a close.
void LogVideoProblem(const Stream& stream, const std::string& problem) {
    platform::WriteStderr("stream " + stream.Serial + ": " + problem + "; the stream ends\n");
}

}  // namespace

Stream::Stream(asio::any_io_executor executor, std::string serial, std::shared_ptr<Connection> connection,
               scrcpy::Listener listener, scrcpy::Server server, UnitBatcher::Framing framing)
    : Serial(std::move(serial)),
      Websocket(std::move(connection)),
      Listener(std::move(listener)),
      Server(std::move(server)),
      Framing(framing),
      StoppedSignal(executor, asio::steady_timer::time_point::max()) {}

void Stream::PumpStopped() {
    ++Stopped;
    StoppedSignal.cancel();
}

void Stream::CloseAll() {
    error_code ignored;
    Server.Control.close(ignored);
    Server.Video.close(ignored);
    Server.Shell.close(ignored);
    Listener.Listener.close(ignored);
    Websocket->Close();
}

void StartPump(const std::shared_ptr<Stream>& stream, asio::awaitable<void> pump) {
    asio::co_spawn(stream->StoppedSignal.get_executor(), std::move(pump), [stream](std::exception_ptr error) {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                platform::WriteStderr("stream " + stream->Serial + ": a pump failed: " + e.what() + "\n");
            } catch (...) {
                platform::WriteStderr("stream " + stream->Serial + ": a pump failed\n");
            }
        }
        stream->PumpStopped();
    });
}

asio::awaitable<void> ShellPump(std::shared_ptr<Stream> stream) {
    for (;;) {
        auto received = co_await AdbService::ReceiveData(stream->Server.Shell);
        std::string text;
        if (received) text.assign(received->begin(), received->end());
        platform::WriteStdout("shell: " + stream->Serial + " " + text + "\n");
        if (!received) co_return;
    }
}

asio::awaitable<void> VideoPump(std::shared_ptr<Stream> stream) {
    scrcpy::Socket& video = stream->Server.Video;
    UnitBatcher batcher(stream->Framing);
    size_t since_yield = 0;
    for (;;) {
        // Wait holding no read buffer (unless a large unit is on its way); then
        // read what has arrived, and send the units each read completes
        // together, until the connection runs dry.
        if (const error_code wait_error = co_await util::WaitReadable(video); wait_error) co_return;
        for (;;) {
            const std::span<std::uint8_t> room = batcher.Room();
            error_code ec;
            const size_t received = util::TryRead(video, asio::buffer(room.data(), room.size()), ec);
            if (util::WouldBlock(ec)) break;
            if (ec) {
                if (ec == asio::error::eof) {
                    if (auto cut = batcher.Unfinished()) LogVideoProblem(*stream, *cut);
                }
                co_return;
            }
            auto units = batcher.Commit(received);
            if (!units) {
                LogVideoProblem(*stream, units.error().Message);
                co_return;
            }
            if (!units->empty()) {
                auto sent = co_await stream->Websocket->WriteBinary(*units);
                if (!sent) co_return;
            }
            // A read that did not fill the room has taken everything there was.
            if (received < room.size()) break;
            // A source that never runs dry must not keep this thread's other streams waiting.
            since_yield += received;
            if (since_yield >= kYieldAfter) {
                since_yield = 0;
                auto executor = co_await asio::this_coro::executor;
                co_await asio::post(executor, asio::use_awaitable);
            }
        }
        batcher.Park();
    }
}

asio::awaitable<void> ControlPump(std::shared_ptr<Stream> stream) {
    // Each message goes on piece by piece as its frames arrive, so a client
    // cannot make the service hold a message of any size.
    for (;;) {
        auto piece = co_await stream->Websocket->ReadPiece();
        if (!piece) co_return;
        auto sent = co_await AdbService::SendMessage(stream->Server.Control, piece->Bytes);
        if (!sent) co_return;
    }
}

}  // namespace app::websocket
