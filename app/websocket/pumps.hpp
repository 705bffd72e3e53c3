#pragma once

#include "app/websocket/stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace app::websocket {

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

// Every pump but the control pump, once the server is up: the console, the
// video, and on the channel wire the device's messages and its sound.
void StartPumps(const std::shared_ptr<Stream>& stream);

}  // namespace app::websocket
