// The WebSocket frame codec on arbitrary bytes: frame starts, lengths, masks
// and close payloads. Nothing may crash, and what is written reads back.

#include "app/util/utf8.hpp"
#include "app/websocket/frame.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using namespace app::websocket;

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto b0 = input.ConsumeIntegral<std::uint8_t>();
    const auto b1 = input.ConsumeIntegral<std::uint8_t>();
    const bool open = input.ConsumeBool();
    const FrameStart start = ReadFrameStart(b0, b1, open);
    if (start.Problems.empty()) {
        Check(start.Masked);
        Check(!IsControl(start.Opcode) || (start.Fin && start.Length7 <= kMaxControlPayload));
    }

    const auto extended = input.ConsumeBytes<std::uint8_t>(ExtendedLengthSize(start.Length7));
    if (extended.size() == ExtendedLengthSize(start.Length7)) {
        auto length = PayloadLength(start.Length7, extended);
        if (length && start.Length7 < 126) Check(*length == start.Length7);
        if (length && start.Length7 == 126) Check(*length <= 0xffff);
    }

    // A header we write reads back as the same length.
    const auto written_length = input.ConsumeIntegralInRange<std::uint64_t>(0, std::uint64_t(1) << 62);
    const FrameHeader header = MakeFrameHeader(kOpBinary, written_length);
    const FrameStart again = ReadFrameStart(header.Bytes[0], header.Bytes[1] | 0x80, false);
    Check(again.Problems.empty() && again.Fin && again.Opcode == kOpBinary);
    Check(header.Size == 2 + ExtendedLengthSize(again.Length7));
    auto read_back = PayloadLength(again.Length7, std::span(header.Bytes.data() + 2, header.Size - 2));
    Check(read_back && *read_back == written_length);

    // Unmasking in pieces equals unmasking at once, and twice gives the bytes back.
    MaskKey key{};
    for (auto& byte : key) byte = input.ConsumeIntegral<std::uint8_t>();
    const auto cut = input.ConsumeIntegral<std::uint16_t>();
    std::vector<std::uint8_t> payload = input.ConsumeRemainingBytes<std::uint8_t>();
    std::vector<std::uint8_t> whole = payload, pieces = payload;
    Unmask(whole, key, 0);
    const std::size_t split = payload.empty() ? 0 : cut % (payload.size() + 1);
    const std::size_t position = Unmask(std::span(pieces).first(split), key, 0);
    Unmask(std::span(pieces).subspan(split), key, position);
    Check(whole == pieces);
    Unmask(whole, key, 0);
    Check(whole == payload);

    // A close payload from the client, and our answer to it.
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    const CloseReceived close = ParseClosePayload(text);
    if (close.Problem.empty()) {
        Check(app::util::ValidUtf8(close.Reason));
        Check(ClosePayload(close.Status).size() <= kMaxControlPayload);
    } else {
        Check(ProtocolErrorPayload(close.Problem).size() <= kMaxControlPayload);
    }
    Check(ClosePayload(kCloseProtocolError, text).size() <= kMaxControlPayload);
    const ControlFrame frame = MakeControlFrame(kOpPong, text);
    Check(frame.Size <= 2 + kMaxControlPayload && (frame.Bytes[1] & 0x7f) == frame.Size - 2);
    return 0;
}
