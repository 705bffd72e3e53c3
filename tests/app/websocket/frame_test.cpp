#include "app/websocket/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace app::websocket;

using Bytes = std::vector<std::uint8_t>;

std::string Str(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Frame, FrameStartProblems) {
    struct Case {
        std::uint8_t b0, b1;
        bool open;
        std::string_view problems;
    };
    const Case cases[] = {
        {0x81, 0x85, false, ""},  // masked text "Hello"
        {0x01, 0x85, false, ""},
        {0x80, 0x80, true, ""},
        {0x00, 0xFF, true, ""},
        {0x82, 0xFE, false, ""},
        {0x89, 0xFD, false, ""},  // ping with 125 bytes
        {0x8A, 0x80, true, ""},   // control frames may come between fragments
        {0x88, 0x82, true, ""},
        {0xC1, 0x80, false, "RSV1 set"},
        {0xA1, 0x80, false, "RSV2 set"},
        {0x91, 0x80, false, "RSV3 set"},
        {0x80, 0x80, false, "continuation after FIN"},
        {0x81, 0x80, true, "data before FIN"},
        {0x02, 0x80, true, "data before FIN"},
        {0x89, 0xFE, false, "len > 125 for control"},
        {0x88, 0xFF, false, "len > 125 for control"},
        {0x0A, 0x80, false, "FIN not set on control"},
        {0x83, 0x80, false, "bad opcode 3"},
        {0x87, 0x80, false, "bad opcode 7"},
        {0x8B, 0x80, false, "bad opcode 11"},
        {0x8F, 0x80, true, "bad opcode 15"},
        {0x81, 0x05, false, "bad MASK"},
        {0xF0, 0x00, false, "RSV1 set, RSV2 set, RSV3 set, continuation after FIN, bad MASK"},
        {0x79, 0x7E, true, "RSV1 set, RSV2 set, RSV3 set, len > 125 for control, FIN not set on control, bad MASK"},
        {0x51, 0x00, true, "RSV1 set, RSV3 set, data before FIN, bad MASK"},
        {0x2C, 0x7F, false, "RSV2 set, bad opcode 12, bad MASK"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadFrameStart(c.b0, c.b1, c.open).Problems, c.problems)
            << std::hex << int(c.b0) << " " << int(c.b1) << " " << c.open;
    }
}

TEST(Frame, FrameStartFields) {
    const auto a = ReadFrameStart(0x81, 0x85, false);
    EXPECT_TRUE(a.Fin);
    EXPECT_EQ(a.Opcode, kOpText);
    EXPECT_TRUE(a.Masked);
    EXPECT_EQ(a.Length7, 5);
    const auto b = ReadFrameStart(0x02, 0x7F, false);
    EXPECT_FALSE(b.Fin);
    EXPECT_EQ(b.Opcode, kOpBinary);
    EXPECT_FALSE(b.Masked);
    EXPECT_EQ(b.Length7, 127);
}

TEST(Frame, PayloadLength) {
    struct Case {
        Bytes bytes;  // the second header byte and the length bytes after it
        std::optional<std::uint64_t> length;
    };
    const Case cases[] = {
        {{0x80}, 0},
        {{0xFD}, 125},
        {{0xFE, 0x00, 0x7E}, 126},
        {{0xFE, 0x01, 0x00}, 256},
        {{0xFE, 0xFF, 0xFF}, 65535},
        {{0xFE, 0x00, 0x05}, 5},  // not the shortest form, still accepted
        {{0xFF, 0, 0, 0, 0, 0, 1, 0, 0}, 65536},
        {{0xFF, 0, 0, 0, 0, 0, 0, 0, 3}, 3},
        {{0xFF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, 0x0123456789ABCDEFull},
        {{0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x7FFFFFFFFFFFFFFFull},
        {{0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto start = ReadFrameStart(0x82, c.bytes[0], false);
        ASSERT_EQ(ExtendedLengthSize(start.Length7), c.bytes.size() - 1);
        EXPECT_EQ(PayloadLength(start.Length7, std::span(c.bytes).subspan(1)), c.length)
            << testing::PrintToString(c.bytes);
    }
}

TEST(Frame, UnmaskExample) {
    // A masked "Hello" as a client sends it.
    Bytes payload = {0x7F, 0x9F, 0x4D, 0x51, 0x58};
    EXPECT_EQ(Unmask(std::span(payload), MaskKey{0x37, 0xFA, 0x21, 0x3D}, 0), 1u);
    EXPECT_EQ(Str(payload), "Hello");
}

// Every length, start offset within the key and buffer alignment, against the
// byte-by-byte definition.
TEST(Frame, UnmaskAnyLengthAlignmentAndKeyPosition) {
    const MaskKey key = {0xA1, 0x5C, 0x03, 0xF7};
    std::vector<std::uint8_t> buffer(8 + 100);
    for (std::size_t size = 0; size <= 100; ++size) {
        for (std::size_t align = 0; align < 8; ++align) {
            for (std::size_t key_pos = 0; key_pos < 4; ++key_pos) {
                for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 37 + 11);
                const Bytes before = buffer;
                const std::size_t next = Unmask(std::span(buffer).subspan(align, size), key, key_pos);
                ASSERT_EQ(next, (key_pos + size) % 4);
                for (std::size_t i = 0; i < buffer.size(); ++i) {
                    const bool inside = i >= align && i < align + size;
                    const std::uint8_t expected = inside ? before[i] ^ key[(key_pos + i - align) % 4] : before[i];
                    ASSERT_EQ(buffer[i], expected) << size << " " << align << " " << key_pos << " at " << i;
                }
            }
        }
    }
}

// A payload unmasked in pieces, as it arrives from the socket, split at every pair of offsets.
TEST(Frame, UnmaskInPiecesSplitAtEveryOffset) {
    const MaskKey key = {0x12, 0x34, 0x56, 0x78};
    std::string plain;
    for (int i = 0; i < 70; ++i) plain += static_cast<char>('0' + i % 43);
    std::string masked = plain;
    for (std::size_t i = 0; i < masked.size(); ++i) masked[i] = static_cast<char>(masked[i] ^ key[i % 4]);

    for (std::size_t first = 0; first <= masked.size(); ++first) {
        for (std::size_t second = first; second <= masked.size(); ++second) {
            std::string data = masked;
            std::span<std::uint8_t> all(reinterpret_cast<std::uint8_t*>(data.data()), data.size());
            std::size_t key_pos = Unmask(all.first(first), key, 0);
            key_pos = Unmask(all.subspan(first, second - first), key, key_pos);
            Unmask(all.subspan(second), key, key_pos);
            ASSERT_EQ(data, plain) << first << " " << second;
        }
    }
}

TEST(Frame, ParseClosePayload) {
    struct Case {
        std::string_view payload;
        std::uint16_t status;
        std::string_view reason;
        std::string_view problem;
    };
    const Case cases[] = {
        {"", 1005, "", ""},
        {"\x03", 1005, "", ""},
        {"\x03\xE8", 1000, "", ""},
        {"\x03\xE9going", 1001, "going", ""},
        {"\x03\xEA", 1002, "", ""},
        {"\x03\xEB", 1003, "", ""},
        {"\x03\xEC", 1004, "", "bad close code 1004"},
        {"\x03\xED", 1005, "", "bad close code 1005"},
        {"\x03\xEE", 1006, "", "bad close code 1006"},
        {"\x03\xEF", 1007, "", ""},
        {"\x03\xF5", 1013, "", ""},
        {"\x03\xF6", 1014, "", "bad close code 1014"},
        {"\x03\xF7", 1015, "", "bad close code 1015"},
        {"\x03\xE7", 999, "", "bad close code 999"},
        {std::string_view("\x00\x00", 2), 0, "", "bad close code 0"},
        {"\x07\xCF", 1999, "", "bad close code 1999"},
        {"\x0B\xB7", 2999, "", "bad close code 2999"},
        {"\x0B\xB8", 3000, "", ""},
        {"\x13\x87", 4999, "", ""},
        {"\x13\x88", 5000, "", "bad close code 5000"},
        {"\xFF\xFF", 65535, "", "bad close code 65535"},
        {"\x03\xE8" "caf\xC3\xA9", 1000, "caf\xC3\xA9", ""},
        {"\x03\xE8" "caf\xC3", 1000, "caf\xC3", "invalid utf8 payload in close frame"},
        {"\x03\xE8\xED\xA0\x80", 1000, "\xED\xA0\x80", "invalid utf8 payload in close frame"},
        {"\x03\xEC\xFF", 1004, "\xFF", "bad close code 1004"},  // the status is judged first
    };
    for (const auto& c : cases) {
        const auto close = ParseClosePayload(c.payload);
        EXPECT_EQ(close.Status, c.status) << testing::PrintToString(c.payload);
        EXPECT_EQ(close.Reason, c.reason) << testing::PrintToString(c.payload);
        EXPECT_EQ(close.Problem, c.problem) << testing::PrintToString(c.payload);
    }
}

TEST(Frame, ClosePayloads) {
    EXPECT_EQ(ClosePayload(1005), "");
    EXPECT_EQ(ClosePayload(1005, "ignored"), "");
    EXPECT_EQ(ClosePayload(1000), "\x03\xE8");
    EXPECT_EQ(ClosePayload(4999), "\x13\x87");
    EXPECT_EQ(ClosePayload(1009), "\x03\xF1");
    EXPECT_EQ(ProtocolErrorPayload("bad MASK"), "\x03\xEA" "bad MASK");

    const std::string long_problem(200, 'x');
    for (std::size_t size : {122u, 123u, 124u, 200u}) {
        const std::string payload = ProtocolErrorPayload(std::string_view(long_problem).substr(0, size));
        EXPECT_EQ(payload.size(), std::min<std::size_t>(2 + size, 125)) << size;
        EXPECT_EQ(payload.substr(0, 2), "\x03\xEA");
    }
}

TEST(Frame, FrameHeaderUsesTheShortestLength) {
    const std::pair<std::uint64_t, Bytes> cases[] = {
        {0, {0x82, 0x00}},
        {5, {0x82, 0x05}},
        {125, {0x82, 0x7D}},
        {126, {0x82, 0x7E, 0x00, 0x7E}},
        {256, {0x82, 0x7E, 0x01, 0x00}},
        {65535, {0x82, 0x7E, 0xFF, 0xFF}},
        {65536, {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}},
        {0x0123456789ABCDEFull, {0x82, 0x7F, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
    };
    for (const auto& [size, expected] : cases) {
        const auto header = MakeFrameHeader(kOpBinary, size);
        EXPECT_EQ(Bytes(header.Bytes.begin(), header.Bytes.begin() + header.Size), expected) << size;
    }
    const auto text = MakeFrameHeader(kOpText, 5);
    EXPECT_EQ(Bytes(text.Bytes.begin(), text.Bytes.begin() + text.Size), (Bytes{0x81, 0x05}));
}

TEST(Frame, ControlFrames) {
    struct Case {
        std::uint8_t opcode;
        std::string payload;
        Bytes expected_start;
        std::size_t expected_size;
    };
    const Case cases[] = {
        {kOpPong, "Hello", {0x8A, 0x05, 'H', 'e', 'l', 'l', 'o'}, 7},
        {kOpPong, "", {0x8A, 0x00}, 2},
        {kOpClose, "", {0x88, 0x00}, 2},
        {kOpClose, "\x03\xE8", {0x88, 0x02, 0x03, 0xE8}, 4},
        {kOpPing, std::string(125, 'p'), {0x89, 0x7D, 'p'}, 127},
        {kOpClose, std::string(130, 'c'), {0x88, 0x7D, 'c'}, 127},
    };
    for (const auto& c : cases) {
        const auto frame = MakeControlFrame(c.opcode, c.payload);
        ASSERT_EQ(frame.Size, c.expected_size) << c.payload;
        EXPECT_EQ(Bytes(frame.Bytes.begin(), frame.Bytes.begin() + c.expected_start.size()), c.expected_start);
    }
}

}  // namespace
