#include "app/websocket/pumps.hpp"

#include "app/adb/adb_service.hpp"
#include "app/platform/platform.hpp"
#include "app/scrcpy/device_messages.hpp"
#include "app/util/await.hpp"
#include "app/util/socket_io.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <array>

namespace app::websocket {

namespace asio = boost::asio;
using adb::AdbService;
using boost::system::error_code;

namespace {

// Browser messages kept while the server starts: more than a page sends
// then, less than a pasted text's worth of memory per stream.
constexpr std::size_t kEarlyControlMax = 256 * 1024;

// What the scrcpy server prints when the phone refuses injected input
// (MIUI and others, without "USB debugging (Security settings)").
constexpr std::string_view kInputRefused = "Could not invoke method";

constexpr std::array<std::uint8_t, 1> kVideoPrefix{kVideoChannel};
constexpr std::array<std::uint8_t, 1> kDevicePrefix{kDeviceChannel};
constexpr std::array<std::uint8_t, 1> kAudioPrefix{kAudioChannel};

// Why a stream ended, when it was the device's and not a close.
void LogProblem(const Stream& stream, const std::string& problem) {
    platform::WriteStderr("stream " + stream.Serial + ": " + problem + "; the stream ends\n");
}

// The whole packets of one read, as they go out on the channel wire.
void Wholes(const scrcpy::UnitCutter::Completed& completed, std::vector<std::span<const std::uint8_t>>& out) {
    out.clear();
    for (const scrcpy::Packet& packet : completed.packets()) out.push_back(packet.Whole);
}

}  // namespace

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
            stream->EndWith(close_reason::kInternal);
        }
        stream->PumpStopped();
    });
}

asio::awaitable<void> ShellPump(std::shared_ptr<Stream> stream) {
    // The phrase may be cut between two reads: the end of the last one is kept.
    std::string seen;
    bool told = false;
    for (;;) {
        auto received = co_await AdbService::ReceiveData(stream->Server->Shell);
        std::string text;
        if (received) text.assign(received->bytes().begin(), received->bytes().end());
        platform::WriteStdout("shell: " + stream->Serial + " " + text + "\n");
        if (!received) {
            stream->EndWith(close_reason::kServerExited);
            co_return;
        }
        if (told || !stream->Websocket->channels()) continue;
        seen += text;
        if (seen.find(kInputRefused) != std::string::npos) {
            told = true;
            stream->Tell(R"({"event":"input","state":"refused"})");
        }
        if (seen.size() > kInputRefused.size()) seen.erase(0, seen.size() - kInputRefused.size());
    }
}

asio::awaitable<void> VideoPump(std::shared_ptr<Stream> stream) {
    util::Reader video(stream->Server->Video);
    scrcpy::UnitCutter cutter(stream->Framing);
    const bool channels = stream->Websocket->channels();
    std::vector<std::span<const std::uint8_t>> packets;
    for (;;) {
        auto [read_error, read] = co_await video.Read();
        if (read_error) {
            stream->EndWith(close_reason::kServerExited);
            if (read_error == asio::error::eof) {
                if (auto cut = cutter.Unfinished()) {
                    LogProblem(*stream, *cut);
                    stream->End = close_reason::kBadVideo;
                }
            }
            co_return;
        }
        auto completed = cutter.Cut(read.bytes());
        if (!completed) {
            LogProblem(*stream, completed.error().Message);
            stream->EndWith(close_reason::kBadVideo);
            co_return;
        }
        util::Result<void> sent;
        if (channels) {
            Wholes(*completed, packets);
            if (packets.empty()) continue;
            sent = co_await stream->Websocket->WriteMessages(kOpBinary, kVideoPrefix, packets);
        } else {
            if (completed->units().empty()) continue;
            sent = co_await stream->Websocket->WriteBinary(completed->units());
        }
        if (!sent) co_return;
    }
}

asio::awaitable<void> ControlPump(std::shared_ptr<Stream> stream) {
    // Each message goes on piece by piece as its frames arrive, so a client
    // cannot make the service hold a message of any size.
    const bool channels = stream->Websocket->channels();
    for (;;) {
        auto piece = co_await stream->Websocket->ReadPiece();
        if (!piece) {
            stream->BrowserGone = piece.error();
            co_return;
        }
        if (channels && piece->Opcode == kOpText) continue;  // the service's, not the device's
        if (!stream->ControlOpen) {
            if (!stream->Server && stream->EarlyControl.size() + piece->Bytes.size() <= kEarlyControlMax) {
                stream->EarlyControl.insert(stream->EarlyControl.end(), piece->Bytes.begin(), piece->Bytes.end());
                continue;
            }
            // Wait for the server; meanwhile the browser waits in TCP.
            auto [waited] = co_await stream->ControlOpened.async_wait(util::kErrorsAsValues);
            (void)waited;
            if (!stream->ControlOpen) co_return;
        }
        auto sent = co_await AdbService::SendMessage(stream->Server->Control, piece->Bytes);
        if (!sent) co_return;
    }
}

asio::awaitable<void> DeviceMessagePump(std::shared_ptr<Stream> stream) {
    util::Reader control(stream->Server->Control);
    scrcpy::DeviceMessageCutter cutter;
    for (;;) {
        auto [read_error, read] = co_await control.Read();
        if (read_error) {
            stream->EndWith(close_reason::kServerExited);
            co_return;
        }
        auto messages = cutter.Cut(read.bytes());
        if (!messages) {
            LogProblem(*stream, messages.error().Message);
            stream->EndWith(close_reason::kBadDeviceMessage);
            co_return;
        }
        if (messages->empty()) continue;
        auto sent = co_await stream->Websocket->WriteMessages(kOpBinary, kDevicePrefix, *messages);
        if (!sent) co_return;
    }
}

asio::awaitable<void> AudioPump(std::shared_ptr<Stream> stream) {
    util::Reader audio(*stream->Server->Audio);
    scrcpy::UnitCutter cutter(scrcpy::UnitCutter::Framing::kPackets);
    // scrcpy writes 4 bytes instead of a stream when it has no sound to give:
    // 00 00 00 00 disabled (Android 10 or older, or the capture failed), 00 00
    // 00 01 an error (then it exits). A stream begins with its config packet,
    // whose first byte is 0x80.
    enum class Kind { kUnknown, kPackets, kSilent } kind = Kind::kUnknown;
    std::vector<std::uint8_t> code;
    std::vector<std::span<const std::uint8_t>> packets;
    for (;;) {
        auto [read_error, read] = co_await audio.Read();
        if (read_error) {
            stream->EndWith(close_reason::kServerExited);
            co_return;
        }
        const std::span<const std::uint8_t> bytes = read.bytes();
        if (kind == Kind::kUnknown && !bytes.empty()) {
            kind = code.empty() && bytes[0] == 0x80 ? Kind::kPackets : Kind::kUnknown;
            if (kind == Kind::kUnknown) {
                code.insert(code.end(), bytes.begin(), bytes.begin() + std::min<std::size_t>(4 - code.size(), bytes.size()));
                if (code.size() < 4) continue;
                kind = Kind::kSilent;
                const bool error = code[3] != 0;
                stream->Tell(std::string(R"({"event":"audio","state":"unavailable","reason":")") +
                             (error ? "error" : "disabled") + "\"}");
            }
        }
        if (kind != Kind::kPackets) continue;
        auto completed = cutter.Cut(bytes);
        if (!completed) {
            LogProblem(*stream, "sound: " + completed.error().Message);
            stream->EndWith(close_reason::kBadVideo);
            co_return;
        }
        Wholes(*completed, packets);
        if (packets.empty()) continue;
        auto sent = co_await stream->Websocket->WriteMessages(kOpBinary, kAudioPrefix, packets);
        if (!sent) co_return;
    }
}

void StartPumps(const std::shared_ptr<Stream>& stream) {
    StartPump(stream, ShellPump(stream));
    StartPump(stream, VideoPump(stream));
    if (!stream->Websocket->channels()) return;
    StartPump(stream, DeviceMessagePump(stream));
    if (stream->Server->Audio) StartPump(stream, AudioPump(stream));
}

}  // namespace app::websocket
