#pragma once

#include "app/scrcpy/scrcpy_service.hpp"
#include "app/websocket/connection.hpp"
#include "app/scrcpy/unit_cutter.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string>

namespace app::websocket {

// What the bridge and its pumps share for the life of one stream. The pumps
// only read and write; the bridge alone closes, in the stream's closing order.
struct Stream {
    Stream(boost::asio::any_io_executor executor, std::string serial, std::shared_ptr<Connection> connection,
           scrcpy::Listener listener, scrcpy::Server server, scrcpy::UnitCutter::Framing framing);

    // Every pump's end, however it came, is counted once.
    void PumpStopped();
    // Control, Video, Shell, the listener, then the WebSocket connection.
    void CloseAll();

    std::string Serial;
    std::shared_ptr<Connection> Websocket;
    scrcpy::Listener Listener;
    scrcpy::Server Server;
    scrcpy::UnitCutter::Framing Framing;
    int Stopped = 0;
    boost::asio::steady_timer StoppedSignal;  // cancelled at every stop
};

// Starts a pump on the stream's strand. However it ends, by returning or by
// an exception (told on standard error), the stream hears of it.
void StartPump(const std::shared_ptr<Stream>& stream, boost::asio::awaitable<void> pump);

// The scrcpy server's console output, one "shell:" line per read.
boost::asio::awaitable<void> ShellPump(std::shared_ptr<Stream> stream);
// The video connection to the WebSocket, one binary message per NAL unit.
boost::asio::awaitable<void> VideoPump(std::shared_ptr<Stream> stream);
// Every browser message to the control connection, unchanged.
boost::asio::awaitable<void> ControlPump(std::shared_ptr<Stream> stream);

}  // namespace app::websocket
