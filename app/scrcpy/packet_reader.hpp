#pragma once

#include "app/scrcpy/nalu.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace app::scrcpy {

// What scrcpy writes before each video packet when launched with
// send_frame_meta=true: 8 bytes big-endian of PTS and flags, then the packet's
// size in 4 bytes big-endian.
inline constexpr std::size_t kPacketHeaderSize = 12;
// A unit, or a packet, larger than this is not video a phone makes (a 4K key
// picture is a few MiB): it ends the stream instead of growing the service.
inline constexpr std::size_t kMaxUnitSize = 16 * 1024 * 1024;

struct PacketHeader {
    static constexpr std::uint64_t kConfigFlag = std::uint64_t{1} << 63;  // parameter sets, not a picture
    static constexpr std::uint64_t kKeyFrameFlag = std::uint64_t{1} << 62;

    std::uint64_t PtsAndFlags = 0;
    std::uint32_t Size = 0;

    bool config() const { return (PtsAndFlags & kConfigFlag) != 0; }
    bool key_frame() const { return (PtsAndFlags & kKeyFrameFlag) != 0; }
    std::uint64_t pts() const { return PtsAndFlags & ~(kConfigFlag | kKeyFrameFlag); }
};

// Up to 8 bytes as one big-endian number, as scrcpy writes its numbers.
std::uint64_t ReadBigEndian(std::span<const std::uint8_t> bytes);

PacketHeader ParsePacketHeader(std::span<const std::uint8_t, kPacketHeaderSize> bytes);

struct Packet {
    PacketHeader Header;
    std::span<const std::uint8_t> Payload;  // a view into the caller's buffer
    std::span<const std::uint8_t> Whole;    // the header and the payload, as they came
};

struct PacketSplit {
    // The bytes of the packet still incomplete, its header included: the next
    // call begins with them.
    std::span<const std::uint8_t> Remainder;
    // Set when a header announces a packet larger than kMaxUnitSize.
    std::optional<std::string> Error;
};

// Cuts the whole packets off the front of a buffer that begins at a packet
// header. `packets` is cleared and filled; its storage is reused.
PacketSplit ReadPackets(std::span<const std::uint8_t> buffer, std::vector<Packet>& packets);

// The NAL units of one whole packet, the last one included: nothing in it
// waits for a later packet. Appended to `units`.
void AppendPacketUnits(std::span<const std::uint8_t> payload, std::vector<Nalu>& units);

// How many bytes the packet that `remainder` begins needs in all, header
// included; 0 while its header is incomplete.
std::size_t PacketBytesNeeded(std::span<const std::uint8_t> remainder);

}  // namespace app::scrcpy
