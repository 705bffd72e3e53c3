// scrcpy's packet framing on arbitrary bytes: packets and the remainder tile
// the input, each packet's units give back its payload, and the stream cut into
// reads of varying size (as the video pump reads it) gives the same units as
// one call. The first input byte seeds the read sizes.

#include "app/scrcpy/packet_reader.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

using app::scrcpy::Nalu;
using app::scrcpy::Packet;

void Check(bool condition) {
    if (!condition) std::abort();
}

std::string Bytes(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

std::string Header(const Packet& packet) {
    std::string header;
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>(packet.Header.PtsAndFlags >> shift);
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>(packet.Header.Size >> shift);
    return header;
}

// The units of the packets, and whether packets plus remainder gave back the bytes.
std::vector<std::string> Units(const std::vector<Packet>& packets, std::string& rebuilt) {
    std::vector<std::string> out;
    std::vector<Nalu> units;
    for (const Packet& packet : packets) {
        Check(packet.Payload.size() == packet.Header.Size);
        rebuilt += Header(packet) + Bytes(packet.Payload);
        units.clear();
        app::scrcpy::AppendPacketUnits(packet.Payload, units);
        std::string joined;
        for (const Nalu& unit : units) {
            Check(!unit.Data.empty() && unit.Type < 32);
            out.push_back(Bytes(unit.Data));
            joined += out.back();
        }
        Check(joined == Bytes(packet.Payload));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    std::vector<Packet> packets;
    const auto whole_split = app::scrcpy::ReadPackets(stream, packets);
    std::string rebuilt;
    const std::vector<std::string> whole = Units(packets, rebuilt);
    Check(rebuilt + Bytes(whole_split.Remainder) == Bytes(stream));

    std::vector<std::uint8_t> buffer;
    std::vector<std::string> pieces;
    std::uint32_t state = data[0] * 2654435761u + 1;
    bool refused = false;
    for (std::size_t at = 0; at < stream.size() && !refused;) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const std::size_t count = std::min<std::size_t>(state % 8 == 0 ? state % 4096 + 1 : state % 13 + 1,
                                                        stream.size() - at);
        buffer.insert(buffer.end(), stream.begin() + at, stream.begin() + at + count);
        at += count;
        const auto split = app::scrcpy::ReadPackets(buffer, packets);
        std::string ignored;
        for (std::string& unit : Units(packets, ignored)) pieces.push_back(std::move(unit));
        refused = split.Error.has_value();
        const std::vector<std::uint8_t> rest(split.Remainder.begin(), split.Remainder.end());
        buffer = rest;
    }
    // A refusal stops the stream where the whole call stopped too.
    Check(refused == whole_split.Error.has_value());
    Check(pieces == whole);
    if (!refused) Check(Bytes(buffer) == Bytes(whole_split.Remainder));
    return 0;
}
