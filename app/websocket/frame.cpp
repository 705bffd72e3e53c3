#include "app/websocket/frame.hpp"

#include "app/util/utf8.hpp"

#include <algorithm>
#include <cstring>

namespace app::websocket {

namespace {

constexpr std::uint8_t kFinBit = 0x80;
constexpr std::uint8_t kRsv1Bit = 0x40;
constexpr std::uint8_t kRsv2Bit = 0x20;
constexpr std::uint8_t kRsv3Bit = 0x10;
constexpr std::uint8_t kMaskBit = 0x80;

void AddProblem(std::string& problems, std::string_view problem) {
    if (!problems.empty()) problems += ", ";
    problems += problem;
}

bool ValidReceivedStatus(std::uint16_t status) {
    // 1004-1006 and 1014-1015 are reserved or only for local reporting.
    return (status >= 1000 && status <= 1003) || (status >= 1007 && status <= 1013) ||
           (status >= 3000 && status <= 4999);
}

std::size_t UnmaskBytes(std::uint8_t* p, std::size_t n, const MaskKey& key, std::size_t key_pos) {
    key_pos &= 3;
    // The key rotated to start at data[0]: whole words can then be xored at any
    // alignment, with no byte-wise lead-in.
    std::uint8_t rotated[8];
    for (std::size_t i = 0; i < 8; ++i) rotated[i] = key[(key_pos + i) & 3];
    std::uint64_t key_word;
    std::memcpy(&key_word, rotated, 8);

    std::size_t i = 0;
    // Four words per round keeps the loads and stores in flight on large payloads.
    for (; n - i >= 32; i += 32) {
        std::uint64_t w[4];
        std::memcpy(w, p + i, 32);
        w[0] ^= key_word;
        w[1] ^= key_word;
        w[2] ^= key_word;
        w[3] ^= key_word;
        std::memcpy(p + i, w, 32);
    }
    for (; n - i >= 8; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        w ^= key_word;
        std::memcpy(p + i, &w, 8);
    }
    for (; i < n; ++i) p[i] ^= rotated[i & 7];
    return (key_pos + n) & 3;
}

}  // namespace

FrameStart ReadFrameStart(std::uint8_t b0, std::uint8_t b1, bool fragmented_open) {
    FrameStart start;
    start.Fin = (b0 & kFinBit) != 0;
    start.Opcode = b0 & 0x0F;
    start.Masked = (b1 & kMaskBit) != 0;
    start.Length7 = b1 & 0x7F;

    if (b0 & kRsv1Bit) AddProblem(start.Problems, "RSV1 set");
    if (b0 & kRsv2Bit) AddProblem(start.Problems, "RSV2 set");
    if (b0 & kRsv3Bit) AddProblem(start.Problems, "RSV3 set");
    switch (start.Opcode) {
        case kOpContinuation:
            if (!fragmented_open) AddProblem(start.Problems, "continuation after FIN");
            break;
        case kOpText:
        case kOpBinary:
            if (fragmented_open) AddProblem(start.Problems, "data before FIN");
            break;
        case kOpClose:
        case kOpPing:
        case kOpPong:
            if (start.Length7 > kMaxControlPayload) AddProblem(start.Problems, "len > 125 for control");
            if (!start.Fin) AddProblem(start.Problems, "FIN not set on control");
            break;
        default:
            AddProblem(start.Problems, "bad opcode " + std::to_string(start.Opcode));
            break;
    }
    // Clients must mask every frame.
    if (!start.Masked) AddProblem(start.Problems, "bad MASK");
    return start;
}

std::optional<std::uint64_t> PayloadLength(std::uint8_t length7, std::span<const std::uint8_t> extended) {
    if (length7 < 126) return length7;
    std::uint64_t length = 0;
    for (std::uint8_t b : extended) length = length << 8 | b;
    if (length >> 63) return std::nullopt;
    return length;
}

std::size_t Unmask(std::span<std::uint8_t> data, const MaskKey& key, std::size_t key_pos) {
    return UnmaskBytes(data.data(), data.size(), key, key_pos);
}

CloseReceived ParseClosePayload(std::string_view payload) {
    CloseReceived close;
    if (payload.size() < 2) return close;
    close.Status = static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) << 8 |
                                              static_cast<std::uint8_t>(payload[1]));
    close.Reason = payload.substr(2);
    if (!ValidReceivedStatus(close.Status)) {
        close.Problem = "bad close code " + std::to_string(close.Status);
    } else if (!util::ValidUtf8(close.Reason)) {
        close.Problem = "invalid utf8 payload in close frame";
    }
    return close;
}

std::string ClosePayload(std::uint16_t status, std::string_view text) {
    if (status == kCloseNoStatus) return {};
    std::string payload;
    payload += static_cast<char>(status >> 8);
    payload += static_cast<char>(status & 0xFF);
    payload += text.substr(0, kMaxControlPayload - 2);
    return payload;
}

FrameHeader MakeFrameHeader(std::uint8_t opcode, std::uint64_t payload_size) {
    FrameHeader header;
    header.Bytes[0] = static_cast<std::uint8_t>(kFinBit | (opcode & 0x0F));
    std::size_t length_bytes = 0;
    if (payload_size <= kMaxControlPayload) {
        header.Bytes[1] = static_cast<std::uint8_t>(payload_size);
    } else if (payload_size <= 0xFFFF) {
        header.Bytes[1] = 126;
        length_bytes = 2;
    } else {
        header.Bytes[1] = 127;
        length_bytes = 8;
    }
    for (std::size_t i = 0; i < length_bytes; ++i) {
        header.Bytes[2 + i] = static_cast<std::uint8_t>(payload_size >> (8 * (length_bytes - 1 - i)));
    }
    header.Size = 2 + length_bytes;
    return header;
}

ControlFrame MakeControlFrame(std::uint8_t opcode, std::string_view payload) {
    payload = payload.substr(0, kMaxControlPayload);
    ControlFrame frame;
    const FrameHeader header = MakeFrameHeader(opcode, payload.size());
    std::copy_n(header.Bytes.begin(), header.Size, frame.Bytes.begin());
    std::copy(payload.begin(), payload.end(), frame.Bytes.begin() + header.Size);
    frame.Size = header.Size + payload.size();
    return frame;
}

}  // namespace app::websocket
