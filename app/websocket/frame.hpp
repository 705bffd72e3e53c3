#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace app::websocket {

inline constexpr std::uint8_t kOpContinuation = 0x0;
inline constexpr std::uint8_t kOpText = 0x1;
inline constexpr std::uint8_t kOpBinary = 0x2;
inline constexpr std::uint8_t kOpClose = 0x8;
inline constexpr std::uint8_t kOpPing = 0x9;
inline constexpr std::uint8_t kOpPong = 0xA;

inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseNoStatus = 1005;  // never sent: an empty close payload stands for it

inline constexpr std::size_t kMaxControlPayload = 125;
inline constexpr std::size_t kMaxHeaderSize = 10;  // server frames carry no mask key

// Reported when a frame announces a length the 63-bit field cannot carry.
inline constexpr std::string_view kErrReadLimit = "websocket: read limit exceeded";

constexpr bool IsControl(std::uint8_t opcode) { return opcode >= kOpClose; }

// ---- Reading client frames ----

// The first two bytes of a frame, decoded and checked.
struct FrameStart {
    bool Fin = false;
    std::uint8_t Opcode = 0;
    bool Masked = false;
    std::uint8_t Length7 = 0;  // 126 and 127 announce a 2- or 8-byte length
    std::string Problems;      // every problem found, joined with ", "; empty when the frame may be read
};

// fragmented_open: a text/binary message has started and its last frame has not arrived.
// After a data or continuation frame without problems, the message is open exactly when !fin.
FrameStart ReadFrameStart(std::uint8_t b0, std::uint8_t b1, bool fragmented_open);

// How many length bytes follow the first two: 0, 2 or 8.
constexpr std::size_t ExtendedLengthSize(std::uint8_t length7) {
    return length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
}

// The payload length from the 7-bit field and the ExtendedLengthSize(length7)
// bytes that followed it (big-endian). nullopt for an 8-byte length with the top
// bit set (kErrReadLimit). Non-shortest encodings are accepted.
std::optional<std::uint64_t> PayloadLength(std::uint8_t length7, std::span<const std::uint8_t> extended);

using MaskKey = std::array<std::uint8_t, 4>;

// Unmasks data in place. key_pos is the payload offset modulo 4 of data's first
// byte; the return value is the key_pos for the next piece of the same payload.
std::size_t Unmask(std::span<std::uint8_t> data, const MaskKey& key, std::size_t key_pos);

// A close frame received from the client.
struct CloseReceived {
    std::uint16_t Status = kCloseNoStatus;
    std::string_view Reason;  // points into the payload
    std::string Problem;      // empty when status and reason are acceptable
};

CloseReceived ParseClosePayload(std::string_view payload);

// Status (2 bytes, big-endian) and text, cut to fit a control frame.
// kCloseNoStatus gives an empty payload. The answer to a client's close is
// ClosePayload(received.status).
std::string ClosePayload(std::uint16_t status, std::string_view text = {});

// The close payload sent when the client breaks the protocol.
inline std::string ProtocolErrorPayload(std::string_view problem) {
    return ClosePayload(kCloseProtocolError, problem);
}

// ---- Writing server frames (always FIN, never masked) ----

struct FrameHeader {
    std::array<std::uint8_t, kMaxHeaderSize> Bytes{};
    std::size_t Size = 0;
};

// Shortest length form: 2 bytes up to 125, 4 up to 65535, else 10.
FrameHeader MakeFrameHeader(std::uint8_t opcode, std::uint64_t payload_size);

struct ControlFrame {
    std::array<std::uint8_t, 2 + kMaxControlPayload> Bytes{};
    std::size_t Size = 0;
};

// A whole control frame (close, ping, pong); a payload over 125 bytes is cut.
ControlFrame MakeControlFrame(std::uint8_t opcode, std::string_view payload);

}  // namespace app::websocket
