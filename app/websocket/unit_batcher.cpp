#include "app/websocket/unit_batcher.hpp"

#include "app/scrcpy/scrcpy_service.hpp"

#include <algorithm>

namespace app::websocket {

namespace {

// One spare read buffer per thread: a stream takes it when its bytes start to
// flow and gives it back when they stop. A stream that has to wait while it
// holds one (a slow client) keeps it, and the next stream gets a new one.
thread_local util::ByteBuffer t_spare;

util::ByteBuffer TakeReadBuffer() {
    if (t_spare.allocated()) return std::move(t_spare);
    return util::ByteBuffer(UnitBatcher::kReadBufferSize);
}

void GiveBack(util::ByteBuffer buffer) {
    if (!t_spare.allocated() && buffer.capacity() == UnitBatcher::kReadBufferSize) {
        buffer.Consume(buffer.size());
        t_spare = std::move(buffer);
    }
}

// Lists of units grown during a flood are not kept by an idle stream.
template <class T>
void Trim(std::vector<T>& list) {
    constexpr std::size_t kMaxKeptWhileIdle = 16;
    list.clear();
    if (list.capacity() > kMaxKeptWhileIdle) {
        list.shrink_to_fit();
    }
}

// The most a buffer ever needs: the largest unit or packet, and room to read behind it.
constexpr std::size_t kMaxBuffer = scrcpy::kMaxUnitSize + scrcpy::kPacketHeaderSize + UnitBatcher::kMinRead;

std::string Bytes(std::size_t count) { return std::to_string(count) + " bytes"; }

}  // namespace

UnitBatcher::~UnitBatcher() {
    if (buffer_.allocated()) {
        buffer_.Consume(buffer_.size());
        GiveBack(std::move(buffer_));
    }
}

void UnitBatcher::DropSent() {
    if (sent_ == 0) return;
    buffer_.Consume(sent_);
    sent_ = 0;
    messages_.clear();
    // A large unit has gone out: its memory goes back to the system, and what
    // is left moves to an everyday buffer.
    if (buffer_.capacity() > kReadBufferSize && buffer_.size() + kMinRead <= kReadBufferSize) {
        util::ByteBuffer everyday = TakeReadBuffer();
        everyday.Append(buffer_.bytes());
        buffer_ = std::move(everyday);
    }
}

// What the buffer must hold for the next read to make progress: a packet whose
// header has arrived is read whole into one buffer.
std::size_t UnitBatcher::BytesWanted() const {
    std::size_t wanted = buffer_.size() + kMinRead;
    if (framing_ == Framing::kPackets) {
        wanted = std::max(wanted, scrcpy::PacketBytesNeeded(buffer_.bytes()));
    }
    return wanted;
}

std::span<std::uint8_t> UnitBatcher::Room() {
    DropSent();
    if (!buffer_.allocated()) {
        buffer_ = TakeReadBuffer();
        buffer_.Append(parked_.bytes());
        parked_.Release();
    }
    const std::size_t wanted = BytesWanted();
    if (buffer_.capacity() < wanted) {
        buffer_.Reserve(std::max(wanted, std::min(buffer_.capacity() * 2, kMaxBuffer)));
    }
    return buffer_.room();
}

util::Result<std::span<const std::span<const std::uint8_t>>> UnitBatcher::Commit(std::size_t count) {
    buffer_.Commit(count);
    units_.clear();
    std::span<const std::uint8_t> remainder;
    if (framing_ == Framing::kStartCodes) {
        remainder = scrcpy::ScrcpyService::ReceiveNalu(buffer_.bytes(), units_, resume_at_);
        // The remainder moves to the front before the next read; the scan resumes where this one stopped.
        resume_at_ = scrcpy::NaluResumeAt(remainder);
        if (remainder.size() > scrcpy::kMaxUnitSize) {
            return util::Fail("a NAL unit of more than 16 MiB (" + Bytes(remainder.size()) + " without a start code)");
        }
    } else {
        const scrcpy::PacketSplit split = scrcpy::ReadPackets(buffer_.bytes(), packets_);
        if (split.Error) return util::Fail(*split.Error);
        for (const scrcpy::Packet& packet : packets_) scrcpy::AppendPacketUnits(packet.Payload, units_);
        remainder = split.Remainder;
    }
    sent_ = buffer_.size() - remainder.size();
    messages_.clear();
    for (const scrcpy::Nalu& unit : units_) messages_.push_back(unit.Data);
    return std::span<const std::span<const std::uint8_t>>(messages_);
}

void UnitBatcher::Park() {
    DropSent();
    Trim(units_);
    Trim(packets_);
    Trim(messages_);
    if (!buffer_.allocated() || buffer_.size() > kParkedMax) return;
    parked_.Assign(buffer_.bytes());
    buffer_.Consume(buffer_.size());
    GiveBack(std::move(buffer_));
}

std::optional<std::string> UnitBatcher::Unfinished() const {
    const std::size_t open = pending();
    if (framing_ != Framing::kPackets || open == 0) return std::nullopt;
    if (open < scrcpy::kPacketHeaderSize) {
        return "the video ended inside a packet header (" + std::to_string(open) + " of " +
               std::to_string(scrcpy::kPacketHeaderSize) + " bytes)";
    }
    const std::span<const std::uint8_t> bytes =
        buffer_.allocated() ? buffer_.bytes().subspan(sent_) : parked_.bytes();
    return "the video ended inside a packet (" + Bytes(open) + " of " + Bytes(scrcpy::PacketBytesNeeded(bytes)) + ")";
}

}  // namespace app::websocket
