#pragma once

#include "app/util/async_mutex.hpp"
#include "app/util/lent_buffer.hpp"
#include "app/util/socket_io.hpp"
#include "app/util/result.hpp"
#include "app/websocket/frame.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace app::websocket {

// An accepted WebSocket connection in the server role. One coroutine reads,
// one other writes messages, and Close may come from any coroutine of the same
// strand at any moment: it ends a pending read or write at once.
class Connection {
public:
    // A stretch of the next message as it arrives; its bytes stay valid until
    // the next read. A message may come in many pieces; `last` ends it.
    struct Piece {
        std::uint8_t Opcode = kOpBinary;  // kOpText or kOpBinary
        std::span<const std::uint8_t> Bytes;
        bool Last = false;
    };

    // `channels`: the client chose the channel subprotocol in the handshake.
    explicit Connection(boost::asio::ip::tcp::socket socket, bool channels = false);

    bool channels() const { return channels_; }

    // The next piece of the incoming message. Pings are answered, pongs ignored,
    // a close is echoed; a protocol error is answered with close status 1002.
    boost::asio::awaitable<util::Result<Piece>> ReadPiece();

    // Binary messages, each in one frame of its own, straight from the caller's
    // bytes, in as few gather writes as the platform takes; returns once every
    // byte is handed to TCP.
    boost::asio::awaitable<util::Result<void>> WriteBinary(std::span<const std::span<const std::uint8_t>> payloads);
    // The same for messages of any data opcode, each with `prefix` in front
    // of its payload (a channel byte).
    boost::asio::awaitable<util::Result<void>> WriteMessages(std::uint8_t opcode, std::span<const std::uint8_t> prefix,
                                                             std::span<const std::span<const std::uint8_t>> payloads);
    // One text message.
    boost::asio::awaitable<util::Result<void>> WriteText(std::string_view text);

    // Closes the TCP connection at once; no close frame is sent.
    void Close();
    // Sends a close frame with this status and reason (when the write lock can
    // be had within a second), then closes the TCP connection.
    boost::asio::awaitable<void> CloseWith(std::uint16_t status, std::string_view reason);

private:
    // A browser's messages are small; a pasted text or a burst of touches fits.
    static constexpr size_t kReadSize = 64 * 1024;
    // The most a frame header (14 bytes) or a control frame's payload (125) needs in one piece.
    static constexpr size_t kCarrySize = 128;
    static constexpr auto kControlWait = std::chrono::seconds(1);

    enum class ControlOutcome { kWritten, kLockTimeout, kCloseSent, kFailed };

    boost::asio::awaitable<util::Result<Piece>> ParsePiece();
    boost::asio::awaitable<util::Result<void>> Need(size_t count);
    util::Result<void> Took(const boost::system::error_code& ec, util::LentBuffer block);
    std::uint8_t* Front() { return carried_ > 0 ? carry_.data() : read_.bytes().data() + begin_; }
    void Consume(size_t count);
    boost::asio::awaitable<ControlOutcome> WriteControl(std::uint8_t opcode, std::string_view payload,
                                                         util::Error* failure = nullptr);
    boost::asio::awaitable<util::Error> FailProtocol(const std::string& problems);
    util::Error LatchRead(util::Error error);

    boost::asio::ip::tcp::socket socket_;
    bool channels_ = false;

    // Read side: the last read's block, unread from begin_, let go once it is
    // all read, so that a connection waiting for its next message holds none.
    // A frame header or control frame cut by the end of a read is gathered in
    // the carry.
    util::Reader reader_{socket_, kReadSize};
    util::LentBuffer read_;
    size_t begin_ = 0;
    std::array<std::uint8_t, kCarrySize> carry_{};
    size_t carried_ = 0;
    std::uint64_t frame_remaining_ = 0;  // payload bytes still to come in the current data frame
    bool frame_fin_ = true;
    bool in_data_frame_ = false;
    bool message_open_ = false;  // a fragmented message awaits its last frame
    std::uint8_t message_opcode_ = kOpBinary;
    MaskKey mask_{};
    size_t mask_pos_ = 0;
    std::optional<util::Error> read_error_;

    // Write side.
    util::AsyncMutex write_lock_;
    std::optional<util::Error> write_error_;
};

}  // namespace app::websocket
