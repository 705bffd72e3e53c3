#pragma once

#include "app/scrcpy/nalu.hpp"
#include "app/scrcpy/packet_reader.hpp"
#include "app/util/byte_buffer.hpp"
#include "app/util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace app::websocket {

// The video pump's bytes between the video connection and the WebSocket: each
// read lands behind what is still open, and hands out every unit it completed
// at once, so that they go out together, each its own message.
//
// Two framings. A plain stream is cut at start codes only, so a unit is
// complete once the next start code has arrived. A stream with scrcpy's packet
// headers is cut at packets: every unit of a packet goes out as soon as the
// packet is whole, and the headers go nowhere.
//
// Memory: a stream holds a read buffer only while its bytes flow. The buffer is
// lent by the thread (one spare per thread) and goes back when the connection
// has nothing more to read; what is still open, up to kParkedMax, then moves
// to a block of its own size. A larger unit stays where it grows, and once it
// has gone out that buffer is freed and what follows it moves to an everyday
// one. A unit or packet larger than scrcpy::kMaxUnitSize is an error, not a
// reason to grow.
class UnitBatcher {
public:
    enum class Framing { kStartCodes, kPackets };

    // A flood is read in pieces of up to this much, like a plain relay's 1 MiB buffer.
    static constexpr std::size_t kReadBufferSize = 1024 * 1024;
    static constexpr std::size_t kMinRead = 64 * 1024;     // room behind a growing unit
    static constexpr std::size_t kParkedMax = 64 * 1024;   // an unfinished unit kept apart while idle

    explicit UnitBatcher(Framing framing = Framing::kStartCodes) : framing_(framing) {}
    UnitBatcher(const UnitBatcher&) = delete;
    UnitBatcher& operator=(const UnitBatcher&) = delete;
    ~UnitBatcher();

    // Room for the next read (at least kMinRead bytes), behind what is still open.
    // Invalidates the units handed out before.
    std::span<std::uint8_t> Room();

    // The last read put `count` bytes into the room: the units they completed, in
    // stream order, as views that stay valid until the next Room or Park. An
    // error when what is open has outgrown the limit; the stream must end.
    util::Result<std::span<const std::span<const std::uint8_t>>> Commit(std::size_t count);

    // Nothing more to read for now: the read buffer goes back to the thread, and
    // an unfinished unit of up to kParkedMax bytes into a block of its own size.
    void Park();

    // Bytes still open: the unfinished unit, or packet with its header.
    std::size_t pending() const { return buffer_.allocated() ? buffer_.size() - sent_ : parked_.size(); }
    // Storage this stream holds (buffers only), for the tests.
    std::size_t held() const { return buffer_.capacity() + parked_.capacity(); }

    // At the end of the stream: what was cut short, if anything counts as cut.
    // A plain stream's last unit never has its end, so only a packet is cut.
    std::optional<std::string> Unfinished() const;

private:
    void DropSent();
    std::size_t BytesWanted() const;

    Framing framing_;
    util::ByteBuffer buffer_;  // lent by the thread while bytes flow
    util::ByteBuffer parked_;  // the unfinished unit while idle
    std::size_t sent_ = 0;     // bytes at the front of buffer_ already handed out as units
    std::size_t resume_at_ = 0;
    std::vector<scrcpy::Nalu> units_;
    std::vector<scrcpy::Packet> packets_;
    std::vector<std::span<const std::uint8_t>> messages_;
};

}  // namespace app::websocket
