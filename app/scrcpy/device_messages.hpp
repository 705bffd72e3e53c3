#pragma once

#include "app/util/byte_buffer.hpp"
#include "app/util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace app::scrcpy {

// What scrcpy 2.4 writes on its control socket (DeviceMessageWriter), big-endian:
//   CLIPBOARD      00, u32 length, that many bytes of UTF-8
//   ACK_CLIPBOARD  01, u64 sequence
//   UHID_OUTPUT    02, u16 id, u16 length, that many bytes
inline constexpr std::uint8_t kDeviceClipboard = 0;
inline constexpr std::uint8_t kDeviceAckClipboard = 1;
inline constexpr std::uint8_t kDeviceUhidOutput = 2;
// scrcpy's buffer for one message; a clipboard's text is at most this less its 5-byte head.
inline constexpr std::size_t kMaxDeviceMessageSize = 1 << 18;
inline constexpr std::size_t kMaxClipboardText = kMaxDeviceMessageSize - 5;

// Cuts the control socket's bytes into whole device messages, each as
// scrcpy wrote it (type byte first). Bytes in, messages out.
class DeviceMessageCutter {
public:
    // The messages the read completes, as views valid until the next Cut. An
    // error for a type scrcpy 2.4 does not write, or a clipboard longer than
    // its buffer holds: the stream must end rather than wait for more.
    util::Result<std::span<const std::span<const std::uint8_t>>> Cut(std::span<const std::uint8_t> read);

    std::size_t pending() const { return buffer_.size() - handed_out_; }

private:
    util::ByteBuffer buffer_;
    std::size_t handed_out_ = 0;  // bytes at the front already given out
    std::vector<std::span<const std::uint8_t>> messages_;
};

}  // namespace app::scrcpy
