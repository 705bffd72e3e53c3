#include "app/scrcpy/packet_reader.hpp"

namespace app::scrcpy {

std::uint64_t ReadBigEndian(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (std::uint8_t byte : bytes) value = value << 8 | byte;
    return value;
}

PacketHeader ParsePacketHeader(std::span<const std::uint8_t, kPacketHeaderSize> bytes) {
    return PacketHeader{ReadBigEndian(bytes.first(8)), static_cast<std::uint32_t>(ReadBigEndian(bytes.subspan(8, 4)))};
}

std::size_t PacketBytesNeeded(std::span<const std::uint8_t> remainder) {
    if (remainder.size() < kPacketHeaderSize) return 0;
    return kPacketHeaderSize + ParsePacketHeader(remainder.first<kPacketHeaderSize>()).Size;
}

PacketSplit ReadPackets(std::span<const std::uint8_t> buffer, std::vector<Packet>& packets) {
    packets.clear();
    while (buffer.size() >= kPacketHeaderSize) {
        const PacketHeader header = ParsePacketHeader(buffer.first<kPacketHeaderSize>());
        if (header.Size > kMaxUnitSize) {
            return PacketSplit{buffer, "a video packet of " + std::to_string(header.Size) +
                                           " bytes is larger than 16 MiB"};
        }
        if (buffer.size() - kPacketHeaderSize < header.Size) break;
        packets.push_back(Packet{header, buffer.subspan(kPacketHeaderSize, header.Size),
                                 buffer.first(kPacketHeaderSize + header.Size)});
        buffer = buffer.subspan(kPacketHeaderSize + header.Size);
    }
    return PacketSplit{buffer, std::nullopt};
}

void AppendPacketUnits(std::span<const std::uint8_t> payload, std::vector<Nalu>& units) {
    thread_local std::vector<Nalu> found;
    const auto last = SplitNalu(payload, found);
    units.insert(units.end(), found.begin(), found.end());
    if (last.empty()) return;
    // The packet ends here, so its last unit is whole.
    const std::uint8_t type = last.size() > 4 ? last[4] & 0x1F : 0;
    units.push_back(Nalu{type, last});
}

}  // namespace app::scrcpy
