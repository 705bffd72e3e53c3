#pragma once

#include "app/scrcpy/scrcpy_service.hpp"
#include "app/scrcpy/screen_keeper.hpp"
#include "app/scrcpy/unit_cutter.hpp"
#include "app/scrcpy/viewers.hpp"
#include "app/websocket/close_reasons.hpp"
#include "app/websocket/connection.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::websocket {

// The first byte of each binary message on the channel wire.
inline constexpr std::uint8_t kVideoChannel = 0x00;
inline constexpr std::uint8_t kDeviceChannel = 0x01;
inline constexpr std::uint8_t kAudioChannel = 0x02;

// What the bridge and its pumps share for the life of one stream. The pumps
// only read and write; the bridge alone closes, in the stream's closing order.
struct Stream {
    Stream(boost::asio::any_io_executor executor, std::string serial, std::shared_ptr<Connection> websocket,
           scrcpy::UnitCutter::Framing framing);

    // Every pump's end, however it came, is counted once.
    void PumpStopped();
    // The server is up: its connections join the stream.
    void Deployed(scrcpy::Listener listener, scrcpy::Server server);
    // Control, Video, the sound, Shell and the listener (what is open of them);
    // the WebSocket connection is the bridge's to close.
    void CloseDevice();
    // The first cause of the end that a pump sees is the one the page hears.
    void EndWith(const CloseReason& reason);
    // A service event for the page (channel wire only), as it comes.
    void Tell(std::string json);

    boost::asio::any_io_executor Executor;
    std::string Serial;
    std::shared_ptr<Connection> Websocket;
    std::optional<scrcpy::Listener> Listener;
    std::optional<scrcpy::Server> Server;
    scrcpy::UnitCutter::Framing Framing;
    int Stopped = 0;
    boost::asio::steady_timer StoppedSignal;  // cancelled at every stop
    // Browser messages that came before the server could take them, and
    // whether Control takes them directly now.
    std::vector<std::uint8_t> EarlyControl;
    bool ControlOpen = false;
    boost::asio::steady_timer ControlOpened;  // cancelled when ControlOpen turns true, and at the end
    std::optional<util::Error> BrowserGone;   // why the browser's side ended, once it has
    std::optional<CloseReason> End;
    bool Ended = false;
    scrcpy::Viewers::Subscription WatchersHeard;
    scrcpy::Viewers::Watch Watch;
    scrcpy::ScreenKeeper::Hold KeepAwake;
};

// Starts a pump on the stream's strand. However it ends, by returning or by
// an exception (told on standard error), the stream hears of it.
void StartPump(const std::shared_ptr<Stream>& stream, boost::asio::awaitable<void> pump);

// The scrcpy server's console output, one "shell:" line per read.
boost::asio::awaitable<void> ShellPump(std::shared_ptr<Stream> stream);
// The video connection to the WebSocket: one binary message per NAL unit, or
// on the channel wire one per packet.
boost::asio::awaitable<void> VideoPump(std::shared_ptr<Stream> stream);
// Every browser message to the control connection, unchanged (on the channel
// wire, text messages are the service's and stay here). Runs from the
// upgrade on: what comes before the server is up waits for it.
boost::asio::awaitable<void> ControlPump(std::shared_ptr<Stream> stream);
// The channel wire only: the device's messages from the control connection,
// and its sound.
boost::asio::awaitable<void> DeviceMessagePump(std::shared_ptr<Stream> stream);
boost::asio::awaitable<void> AudioPump(std::shared_ptr<Stream> stream);

}  // namespace app::websocket
