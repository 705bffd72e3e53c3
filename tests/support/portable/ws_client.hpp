#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace test {

// A frame as it appeared on the wire.
struct WireFrame {
    bool fin = false;
    std::uint8_t opcode = 0;
    bool masked = false;
    size_t header_size = 0;
    std::string payload;
};

// A raw WebSocket client over one TCP connection: it sends frames exactly as
// told (masked or not, any bits) and reads the server's frames as they are.
class WsClient {
public:
    explicit WsClient(unsigned short port);
    WsClient(const boost::asio::ip::address& address, unsigned short port);

    // Sends the request bytes and reads the answer head; returns the status.
    int Handshake(const std::string& path, const std::string& extra_headers = "");
    const std::string& answer_head() const { return answer_head_; }

    // b0 holds FIN, RSV and opcode; the length takes its shortest form unless forced.
    void SendFrame(std::uint8_t b0, const std::string& payload, bool mask = true,
                   std::optional<int> length_bytes = std::nullopt);
    void SendMessage(std::uint8_t opcode, const std::string& payload) { SendFrame(0x80 | opcode, payload); }
    void SendRaw(const std::string& bytes);

    // The next frame, or nullopt when the connection closed or nothing came in time.
    std::optional<WireFrame> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the server closed the TCP connection within the timeout (frames before are dropped).
    bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void Close();

private:
    bool Fill(size_t count, std::chrono::steady_clock::time_point deadline);

    boost::asio::io_context context_;
    boost::asio::ip::tcp::socket socket_;
    std::string buffer_;
    std::string answer_head_;
    bool closed_ = false;
};

// A valid handshake request's headers for a path (Host, Upgrade, Connection, key, version).
std::string UpgradeHeaders(unsigned short port);

// "Close frame payload" helpers: the status in two bytes, then the text.
std::string ClosePayload(std::uint16_t status, const std::string& text = "");

}  // namespace test
