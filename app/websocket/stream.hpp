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
struct Stream : std::enable_shared_from_this<Stream> {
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
    // The device counts this stream among its viewers, and the page hears the
    // count whenever it changes.
    void Watched();
    // Until the first pump stops.
    boost::asio::awaitable<void> Finished();
    // The server is up: what the browser sent meanwhile goes first, in order,
    // and from now on the control pump writes straight to Control.
    boost::asio::awaitable<void> OpenControl();
    // The end: nobody counts the stream any more, the device side closes, and
    // the WebSocket, after a close frame that says why on the channel wire.
    boost::asio::awaitable<void> Close();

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


}  // namespace app::websocket
