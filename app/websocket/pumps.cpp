#include "app/websocket/pumps.hpp"

#include "app/adb/adb_service.hpp"
#include "app/platform/platform.hpp"
#include "app/util/socket_io.hpp"

#include <boost/asio/co_spawn.hpp>

namespace app::websocket {

namespace asio = boost::asio;
using adb::AdbService;
using boost::system::error_code;

namespace {

// Why a stream ended, when it was the device's video and not a close.
void LogVideoProblem(const Stream& stream, const std::string& problem) {
    platform::WriteStderr("stream " + stream.Serial + ": " + problem + "; the stream ends\n");
}

}  // namespace

Stream::Stream(asio::any_io_executor executor, std::string serial, std::shared_ptr<Connection> connection,
               scrcpy::Listener listener, scrcpy::Server server, scrcpy::UnitCutter::Framing framing)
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
        if (received) text.assign(received->bytes().begin(), received->bytes().end());
        platform::WriteStdout("shell: " + stream->Serial + " " + text + "\n");
        if (!received) co_return;
    }
}

asio::awaitable<void> VideoPump(std::shared_ptr<Stream> stream) {
    util::Reader video(stream->Server.Video);
    scrcpy::UnitCutter cutter(stream->Framing);
    for (;;) {
        auto [read_error, read] = co_await video.Read();
        if (read_error) {
            if (read_error == asio::error::eof) {
                if (auto cut = cutter.Unfinished()) LogVideoProblem(*stream, *cut);
            }
            co_return;
        }
        auto completed = cutter.Cut(read.bytes());
        if (!completed) {
            LogVideoProblem(*stream, completed.error().Message);
            co_return;
        }
        if (completed->units().empty()) continue;
        auto sent = co_await stream->Websocket->WriteBinary(completed->units());
        if (!sent) co_return;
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
