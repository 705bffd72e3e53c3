/*
 * Speaks the HTTP upgrade and WebSocket framing by hand over one TCP connection. Received bytes
 * gather in buffer_, which Fill tops up to a wanted size; Handshake takes the answer head off its
 * front, and ReadFrame then takes one frame at a time, so the handshake has to come first. closed_
 * is set once a read finds the connection ended, and WaitClosed reports it.
 */
#include "tests/support/portable/ws_client.hpp"

#include "tests/support/portable/scripted_server.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <thread>

namespace test {

namespace asio = boost::asio;

WsClient::WsClient(unsigned short port) : WsClient(asio::ip::address_v4::loopback(), port) {}

WsClient::WsClient(const asio::ip::address& address, unsigned short port) : socket_(context_) {
    socket_.connect({address, port});
    socket_.set_option(asio::ip::tcp::no_delay(true));
}

std::string UpgradeHeaders(unsigned short port) {
    // Ends with a single CRLF; Handshake adds the second, which closes the request head. Other
    // extra headers must end with CRLF too.
    return "Host: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
}

std::string ClosePayload(std::uint16_t status, const std::string& text) {
    std::string payload;
    // High byte first: status 1000 (0x03E8) becomes 03 E8.
    payload += static_cast<char>(status >> 8);
    payload += static_cast<char>(status & 0xff);
    return payload + text;
}

int WsClient::Handshake(const std::string& path, const std::string& extra_headers) {
    SendRaw("GET " + path + " HTTP/1.1\r\n" + extra_headers + "\r\n");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        // Asking for one byte more than is held makes Fill return after the next chunk, whatever
        // its size.
        if (!Fill(buffer_.size() + 1, deadline)) return -1;
    }
    answer_head_ = buffer_.substr(0, end + 4);
    // Frames that arrived together with the head stay in buffer_ for ReadFrame.
    buffer_.erase(0, end + 4);
    return std::stoi(answer_head_.substr(9, 3));
}

void WsClient::SendRaw(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
}

void WsClient::SendFrame(std::uint8_t b0, const std::string& payload, bool mask, std::optional<int> length_bytes) {
    std::string frame;
    frame += static_cast<char>(b0);
    const std::uint8_t mask_bit = mask ? 0x80 : 0;
    const size_t n = payload.size();
    // A payload of 125 bytes fits the second header byte, 126 needs two more bytes and 65536 needs
    // eight. Forcing 2 on a 5-byte payload sends 126, 00, 05.
    int extended = length_bytes.value_or(n < 126 ? 0 : n < 65536 ? 2 : 8);
    if (extended == 0) {
        frame += static_cast<char>(mask_bit | n);
    } else {
        frame += static_cast<char>(mask_bit | (extended == 2 ? 126 : 127));
        for (int i = extended - 1; i >= 0; --i) frame += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff);
    }
    std::string body = payload;
    if (mask) {
        const char key[4] = {0x12, 0x34, 0x56, 0x78};
        frame.append(key, 4);
        for (size_t i = 0; i < body.size(); ++i) body[i] ^= key[i % 4];
    }
    SendRaw(frame + body);
}

// count is the total that buffer_ must hold, not the number of bytes to add. Bytes read before a
// timeout stay there for the next call.
bool WsClient::Fill(size_t count, std::chrono::steady_clock::time_point deadline) {
    char chunk[65536];
    while (buffer_.size() < count) {
        auto got = PollRead(socket_, chunk, deadline);
        if (!got) {
            closed_ = true;
            break;
        }
        if (*got == 0) break;
        buffer_.append(chunk, *got);
    }
    return buffer_.size() >= count;
}

std::optional<WireFrame> WsClient::ReadFrame(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!Fill(2, deadline)) return std::nullopt;
    WireFrame frame;
    auto b0 = static_cast<std::uint8_t>(buffer_[0]);
    auto b1 = static_cast<std::uint8_t>(buffer_[1]);
    frame.fin = b0 & 0x80;
    frame.opcode = b0 & 0x0f;
    frame.masked = b1 & 0x80;
    std::uint64_t length = b1 & 0x7f;
    size_t header = 2;
    if (length >= 126) {
        size_t extended = length == 126 ? 2 : 8;
        if (!Fill(2 + extended, deadline)) return std::nullopt;
        length = 0;
        for (size_t i = 0; i < extended; ++i) length = (length << 8) | static_cast<std::uint8_t>(buffer_[2 + i]);
        header += extended;
    }
    if (frame.masked) header += 4;
    // Nothing is erased before the whole frame is here, so a ReadFrame that timed out can simply
    // be repeated.
    if (!Fill(header + length, deadline)) return std::nullopt;
    frame.header_size = header;
    // A masked payload is kept as received, not unmasked.
    frame.payload = buffer_.substr(header, length);
    buffer_.erase(0, header + length);
    return frame;
}

bool WsClient::WaitClosed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && std::chrono::steady_clock::now() < deadline) {
        // A byte already held would satisfy Fill(1) without the socket being read, and the close
        // would go unseen.
        buffer_.clear();
        Fill(1, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    }
    return closed_;
}

void WsClient::Close() {
    boost::system::error_code ec;
    socket_.close(ec);
}

}  // namespace test
