#pragma once

#include "app/scrcpy/nalu.hpp"
#include "app/scrcpy/packet_reader.hpp"
#include "app/util/byte_buffer.hpp"
#include "app/util/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace app::scrcpy {

// Cuts the video's bytes, one read at a time, into what goes out: NAL units at
// start codes for a plain stream (a unit is whole once the next start code has
// arrived), or scrcpy's packets for a stream with packet headers (whole, with
// every unit in them, as soon as their last byte has arrived).
//
// A unit or packet that lies inside one read comes out as a view into that
// read. Only one that spans reads is gathered in a block of the cutter's own;
// that block goes with the Cut that hands it out, so an idle stream keeps no
// more than the bytes still open. Bytes in, units out: no sockets, no threads.
class UnitCutter {
public:
    enum class Framing { kStartCodes, kPackets };

    // What one read completed, in stream order. Its views stay valid while both
    // it and the read's bytes live, and until the next call to Cut.
    class Completed {
    public:
        Completed(Completed&&) = default;
        Completed& operator=(Completed&&) = default;

        // Every NAL unit, start code included (for packets: each packet's units).
        std::span<const std::span<const std::uint8_t>> units() const { return units_; }
        // The packets themselves (packet framing only).
        std::span<const Packet> packets() const { return packets_; }

    private:
        friend class UnitCutter;
        Completed(std::span<const std::span<const std::uint8_t>> units, std::span<const Packet> packets)
            : units_(units), packets_(packets) {}

        std::span<const std::span<const std::uint8_t>> units_;
        std::span<const Packet> packets_;
        std::array<util::ByteBuffer, 2> gathered_;  // units that spanned reads
    };

    explicit UnitCutter(Framing framing = Framing::kStartCodes) : framing_(framing) {}
    UnitCutter(const UnitCutter&) = delete;
    UnitCutter& operator=(const UnitCutter&) = delete;

    // The units the read completes. An error when what is open outgrows
    // kMaxUnitSize: the stream must end.
    util::Result<Completed> Cut(std::span<const std::uint8_t> read);

    // Bytes still open: the unfinished unit, or packet with its header.
    std::size_t pending() const { return open_.size(); }
    // Storage this cutter holds between reads, for the tests.
    std::size_t held() const;

    // At the end of the stream: what was cut short, if anything counts as cut.
    // A plain stream's last unit never has its end, so only a packet is cut.
    std::optional<std::string> Unfinished() const;

private:
    util::Result<void> CutStartCodes(std::span<const std::uint8_t> read, Completed& done);
    util::Result<void> CutPackets(std::span<const std::uint8_t> read, Completed& done);
    std::optional<std::ptrdiff_t> EndOfOpenUnit(std::span<const std::uint8_t> read) const;
    void Gather(std::span<const std::uint8_t> bytes, std::size_t wanted);
    void HandOver(Completed& done);
    void Publish(Completed& done);

    Framing framing_;
    util::ByteBuffer open_;  // the unit or packet that the next read continues
    std::size_t gathered_count_ = 0;
    std::vector<Nalu> found_;
    std::vector<Packet> packets_;
    std::vector<Packet> in_place_;
    std::vector<std::span<const std::uint8_t>> units_;
};

}  // namespace app::scrcpy
