#include "app/scrcpy/device_messages.hpp"

#include "app/scrcpy/packet_reader.hpp"

#include <string>

namespace app::scrcpy {

namespace {

// The whole size of the message at the front of `bytes`, 0 while its head is
// incomplete, or an error.
util::Result<std::size_t> MessageSize(std::span<const std::uint8_t> bytes) {
    switch (bytes[0]) {
        case kDeviceClipboard: {
            if (bytes.size() < 5) return std::size_t{0};
            const std::uint64_t length = ReadBigEndian(bytes.subspan(1, 4));
            if (length > kMaxClipboardText) {
                return util::Fail("a clipboard message of " + std::to_string(length) + " bytes is longer than " +
                                  std::to_string(kMaxClipboardText));
            }
            return static_cast<std::size_t>(5 + length);
        }
        case kDeviceAckClipboard:
            return std::size_t{9};
        case kDeviceUhidOutput:
            if (bytes.size() < 5) return std::size_t{0};
            return static_cast<std::size_t>(5 + ReadBigEndian(bytes.subspan(3, 2)));
        default:
            return util::Fail("a device message of unknown type " + std::to_string(bytes[0]));
    }
}

}  // namespace

util::Result<std::span<const std::span<const std::uint8_t>>> DeviceMessageCutter::Cut(
    std::span<const std::uint8_t> read) {
    buffer_.Consume(handed_out_);
    handed_out_ = 0;
    messages_.clear();
    // Nothing kept while nothing is open: the control socket is quiet most of
    // the time, and a pasted text may have been large.
    if (buffer_.size() == 0 && buffer_.capacity() > 4096) buffer_.Release();
    buffer_.Append(read);
    std::span<const std::uint8_t> rest = buffer_.bytes();
    while (!rest.empty()) {
        auto size = MessageSize(rest);
        if (!size) return size.error();
        if (*size == 0 || rest.size() < *size) break;
        messages_.push_back(rest.first(*size));
        rest = rest.subspan(*size);
    }
    handed_out_ = buffer_.size() - rest.size();
    return std::span<const std::span<const std::uint8_t>>(messages_);
}

}  // namespace app::scrcpy
