#include "app/websocket/connection.hpp"

#include "app/platform/platform.hpp"
#include "app/util/await.hpp"
#include "app/util/deadline.hpp"
#include "app/util/socket_io.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>

namespace app::websocket {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using util::Fail;
using util::kErrorsAsValues;

namespace {

constexpr std::string_view kErrCloseSent = "websocket: close sent";

std::string CloseText(std::uint16_t status, std::string_view reason) {
    std::string text = "websocket: close " + std::to_string(status);
    if (!reason.empty()) text.append(": ").append(reason);
    return text;
}

}  // namespace

Connection::Connection(tcp::socket socket, bool channels) : socket_(std::move(socket)), channels_(channels) {
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    // Reads and writes are tried at once and waited for only when they would block.
    util::MakeNonBlocking(socket_);
    // A browser whose network went silent must not hold the phone's server for ever.
    platform::DetectDeadPeer(socket_);
}

void Connection::Close() {
    error_code ignored;
    socket_.close(ignored);
}

asio::awaitable<void> Connection::CloseWith(std::uint16_t status, std::string_view reason) {
    co_await WriteControl(kOpClose, ClosePayload(status, reason));
    Close();
}

util::Error Connection::LatchRead(util::Error error) {
    if (!read_error_) read_error_ = std::move(error);
    return *read_error_;
}

// The block of the read that has just ended, or its error. The block before
// it went back before the read began, so an idle connection holds none.
util::Result<void> Connection::Took(const boost::system::error_code& ec, util::LentBuffer block) {
    if (ec) return Fail(ec == asio::error::eof ? "unexpected EOF" : ec.message());
    read_ = std::move(block);
    begin_ = 0;
    return util::Result<void>();
}

// Makes `count` bytes (at most kCarrySize) lie in one piece at Front(): in the
// block where they fit, else gathered in the carry across reads.
asio::awaitable<util::Result<void>> Connection::Need(size_t count) {
    while (carried_ < count) {
        const size_t unread = read_.size() - begin_;
        if (carried_ == 0 && unread >= count) co_return util::Result<void>();
        if (unread == 0) {
            read_ = util::LentBuffer();
            auto [ec, block] = co_await reader_.Read();
            if (auto took = Took(ec, std::move(block)); !took) co_return took;
            continue;
        }
        const size_t take = std::min(count - carried_, unread);
        std::memcpy(carry_.data() + carried_, read_.bytes().data() + begin_, take);
        carried_ += take;
        begin_ += take;
    }
    co_return util::Result<void>();
}

// Every Need is read whole before the next, so the carry empties at once.
void Connection::Consume(size_t count) {
    if (carried_ > 0) {
        carried_ = 0;
    } else {
        begin_ += count;
    }
}

asio::awaitable<Connection::ControlOutcome> Connection::WriteControl(std::uint8_t opcode, std::string_view payload,
                                                                     util::Error* failure) {
    // The lock wait and the write share one deadline; a frame that cannot have
    // the lock in time is skipped.
    bool locked = false;
    std::optional<util::Result<void>> outcome;  // once the lock is held: the write's, or the latched error
    auto lock_and_write = [&]() -> asio::awaitable<void> {
        const bool got = co_await write_lock_.Lock();
        if (!got) co_return;
        locked = true;
        util::UnlockOnExit unlock{write_lock_};
        if (write_error_) {
            outcome = *write_error_;
            co_return;
        }
        if (opcode == kOpClose) write_error_ = Fail(std::string(kErrCloseSent));
        ControlFrame frame = MakeControlFrame(opcode, payload);
        const error_code ec = co_await util::WriteAll(socket_, asio::buffer(frame.Bytes.data(), frame.Size));
        outcome = ec ? util::Result<void>(Fail(ec.message())) : util::Result<void>();
    };
    const bool in_time = co_await util::WithTimeout(lock_and_write(), kControlWait);
    if (!locked) co_return ControlOutcome::kLockTimeout;
    util::Result<void> written = Fail("websocket: write timeout");
    if (outcome && (in_time || outcome->ok())) written = *outcome;
    if (written) co_return ControlOutcome::kWritten;
    if (failure) *failure = written.error();
    if (written.error().Message == kErrCloseSent) co_return ControlOutcome::kCloseSent;
    if (!write_error_) write_error_ = written.error();
    co_return ControlOutcome::kFailed;
}

asio::awaitable<util::Error> Connection::FailProtocol(const std::string& problems) {
    co_await WriteControl(kOpClose, ProtocolErrorPayload(problems));
    co_return LatchRead(Fail("websocket: " + problems));
}

asio::awaitable<util::Result<Connection::Piece>> Connection::ReadPiece() {
    // An idle connection waits for its next message here, in a small frame,
    // rather than inside the parser's.
    if (!read_error_ && carried_ == 0 && begin_ == read_.size()) {
        read_ = util::LentBuffer();
        auto [ec, block] = co_await reader_.Read();
        if (auto took = Took(ec, std::move(block)); !took) co_return LatchRead(took.error());
    }
    auto piece = co_await ParsePiece();
    co_return piece;
}

asio::awaitable<util::Result<Connection::Piece>> Connection::ParsePiece() {
    if (read_error_) co_return *read_error_;
    for (;;) {
        if (in_data_frame_ && frame_remaining_ > 0) {
            if (begin_ == read_.size()) {
                read_ = util::LentBuffer();
                auto [ec, block] = co_await reader_.Read();
                if (auto took = Took(ec, std::move(block)); !took) co_return LatchRead(took.error());
            }
            size_t n = static_cast<size_t>(std::min<std::uint64_t>(frame_remaining_, read_.size() - begin_));
            std::span<std::uint8_t> bytes = read_.bytes().subspan(begin_, n);
            mask_pos_ = Unmask(bytes, mask_, mask_pos_);
            begin_ += n;
            frame_remaining_ -= n;
            const bool last = frame_remaining_ == 0 && frame_fin_;
            if (frame_remaining_ == 0) in_data_frame_ = false;
            co_return Piece{message_opcode_, bytes, last};
        }
        in_data_frame_ = false;

        if (auto needed = co_await Need(2); !needed) co_return LatchRead(needed.error());
        FrameStart start = ReadFrameStart(Front()[0], Front()[1], message_open_);
        Consume(2);
        if (!start.Problems.empty()) co_return co_await FailProtocol(start.Problems);

        const size_t extended = ExtendedLengthSize(start.Length7);
        if (auto needed = co_await Need(extended); !needed) co_return LatchRead(needed.error());
        auto length = PayloadLength(start.Length7, std::span(Front(), extended));
        if (!length) co_return LatchRead(Fail(std::string(kErrReadLimit)));
        Consume(extended);
        if (auto needed = co_await Need(4); !needed) co_return LatchRead(needed.error());
        std::memcpy(mask_.data(), Front(), 4);
        Consume(4);
        mask_pos_ = 0;

        if (IsControl(start.Opcode)) {
            if (auto needed = co_await Need(*length); !needed) co_return LatchRead(needed.error());
            std::span<std::uint8_t> payload(Front(), *length);
            Unmask(payload, mask_, 0);
            std::string text(payload.begin(), payload.end());
            Consume(*length);
            if (start.Opcode == kOpPong) continue;
            if (start.Opcode == kOpPing) {
                util::Error failure;
                // A pong that cannot be had in time, or after our close, is simply skipped.
                if (co_await WriteControl(kOpPong, text, &failure) == ControlOutcome::kFailed) {
                    co_return LatchRead(failure);
                }
                continue;
            }
            CloseReceived close = ParseClosePayload(text);
            if (!close.Problem.empty()) co_return co_await FailProtocol(close.Problem);
            co_await WriteControl(kOpClose, ClosePayload(close.Status));
            co_return LatchRead(Fail(CloseText(close.Status, close.Reason)));
        }

        if (start.Opcode != kOpContinuation) message_opcode_ = start.Opcode;
        message_open_ = !start.Fin;
        frame_fin_ = start.Fin;
        frame_remaining_ = *length;
        in_data_frame_ = true;
        if (*length == 0) {
            in_data_frame_ = false;
            if (start.Fin) co_return Piece{message_opcode_, {}, true};
        }
    }
}

asio::awaitable<util::Result<void>> Connection::WriteBinary(std::span<const std::span<const std::uint8_t>> payloads) {
    return WriteMessages(kOpBinary, {}, payloads);
}

asio::awaitable<util::Result<void>> Connection::WriteText(std::string_view text) {
    const std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto written = co_await WriteMessages(kOpText, {}, std::span(&payload, 1));
    co_return written;
}

asio::awaitable<util::Result<void>> Connection::WriteMessages(std::uint8_t opcode, std::span<const std::uint8_t> prefix,
                                                             std::span<const std::span<const std::uint8_t>> payloads) {
    if (write_error_) co_return *write_error_;
    // A free lock is taken at once, without a wait of its own.
    if (!write_lock_.TryLock()) {
        const bool locked = co_await write_lock_.Lock();
        if (!locked) co_return Fail("websocket: write cancelled");
    }
    util::UnlockOnExit unlock{write_lock_};
    if (write_error_) co_return *write_error_;

    // Each message is one frame: its header, the prefix, then its payload
    // straight from the caller's bytes, as many frames per write as the system
    // takes buffers.
    const std::size_t per_frame = prefix.empty() ? 2 : 3;
    const size_t frames_per_write = platform::kMaxSendBuffers / per_frame;
    std::vector<FrameHeader> headers(std::min(frames_per_write, payloads.size()));
    std::vector<asio::const_buffer> buffers(per_frame * headers.size());
    while (!payloads.empty()) {
        const size_t frames = std::min(frames_per_write, payloads.size());
        std::size_t at = 0;
        for (size_t i = 0; i < frames; ++i) {
            headers[i] = MakeFrameHeader(opcode, prefix.size() + payloads[i].size());
            buffers[at++] = asio::buffer(headers[i].Bytes.data(), headers[i].Size);
            if (!prefix.empty()) buffers[at++] = asio::buffer(prefix.data(), prefix.size());
            buffers[at++] = asio::buffer(payloads[i].data(), payloads[i].size());
        }
        payloads = payloads.subspan(frames);
        // Only the last write of the call pushes a partly filled segment.
        const error_code ec = co_await util::WriteAll(socket_, std::span(buffers.data(), at), !payloads.empty());
        if (ec) {
            write_error_ = Fail(ec.message());
            co_return *write_error_;
        }
    }
    co_return util::Result<void>();
}

}  // namespace app::websocket
