#include "app/scrcpy/unit_cutter.hpp"

#include <algorithm>

namespace app::scrcpy {

namespace {


constexpr std::uint8_t kStartCode[kStartCodeSize] = {0, 0, 0, 1};

std::string Bytes(std::size_t count) { return std::to_string(count) + " bytes"; }

// Lists that grew in a flood are not kept by a stream that has gone quiet.
template <class T>
void ClearForReuse(std::vector<T>& list) {
    constexpr std::size_t kKeptAlways = 16;
    if (list.capacity() > kKeptAlways && list.size() < list.capacity() / 8) {
        list = std::vector<T>();
    } else {
        list.clear();
    }
}

}  // namespace

std::size_t UnitCutter::held() const { return open_.capacity(); }

// Where the next start code after the open unit's own begins, as an offset into
// `read`: negative when it begins in the open unit's last bytes and the read
// completes it. nullopt when the read holds none.
std::optional<std::ptrdiff_t> UnitCutter::EndOfOpenUnit(std::span<const std::uint8_t> read) const {
    const std::span<const std::uint8_t> open = open_.bytes();
    // The open unit's first byte is where its own start code begins.
    for (std::size_t back = std::min<std::size_t>(kStartCodeSize - 1, open.size() - 1); back >= 1; --back) {
        if (back + read.size() < kStartCodeSize) continue;
        bool matches = true;
        for (std::size_t i = 0; i < kStartCodeSize && matches; ++i) {
            const std::uint8_t byte = i < back ? open[open.size() - back + i] : read[i - back];
            matches = byte == kStartCode[i];
        }
        if (matches) return -static_cast<std::ptrdiff_t>(back);
    }
    const std::size_t at = FindStartCode(read);
    if (at < read.size()) return static_cast<std::ptrdiff_t>(at);
    return std::nullopt;
}

// Adds bytes to the open unit, growing its block geometrically up to `wanted`.
void UnitCutter::Gather(std::span<const std::uint8_t> bytes, std::size_t wanted) {
    const std::size_t needed = open_.size() + bytes.size();
    if (open_.capacity() < needed) open_.Reserve(std::max(needed, std::min(2 * open_.capacity(), wanted)));
    open_.Append(bytes);
}

// The open unit is complete: its block goes with the Cut that sends it.
void UnitCutter::HandOver(Completed& done) { done.gathered_[gathered_count_++] = std::move(open_); }

util::Result<void> UnitCutter::CutStartCodes(std::span<const std::uint8_t> read, Completed& done) {
    // At most twice: a start code that began in the open unit's last bytes
    // opens a unit that the same read may complete.
    while (!open_.bytes().empty()) {
        const auto end = EndOfOpenUnit(read);
        if (!end) {
            if (open_.size() + read.size() > kMaxUnitSize) {
                return util::Fail("a NAL unit of more than 16 MiB (" + Bytes(open_.size() + read.size()) +
                                  " without a start code)");
            }
            Gather(read, kMaxUnitSize);
            return util::Result<void>();
        }
        if (*end >= 0) {
            Gather(read.first(static_cast<std::size_t>(*end)), kMaxUnitSize);
            units_.push_back(open_.bytes());
            HandOver(done);
            read = read.subspan(static_cast<std::size_t>(*end));
            break;
        }
        const std::size_t back = static_cast<std::size_t>(-*end);
        const std::span<const std::uint8_t> whole = open_.bytes();
        units_.push_back(whole.first(whole.size() - back));
        util::ByteBuffer next;
        next.Append(whole.last(back));
        HandOver(done);
        open_ = std::move(next);
    }
    const std::span<const std::uint8_t> remainder = SplitNalu(read, found_);
    for (const Nalu& unit : found_) units_.push_back(unit.Data);
    open_.Assign(remainder);
    return util::Result<void>();
}

util::Result<void> UnitCutter::CutPackets(std::span<const std::uint8_t> read, Completed& done) {
    const auto too_large = [](std::uint32_t size) {
        return util::Fail("a video packet of " + std::to_string(size) + " bytes is larger than 16 MiB");
    };
    if (!open_.bytes().empty()) {
        const std::size_t header_missing = open_.size() < kPacketHeaderSize ? kPacketHeaderSize - open_.size() : 0;
        const std::size_t header_part = std::min(header_missing, read.size());
        open_.Append(read.first(header_part));
        read = read.subspan(header_part);
        if (open_.size() < kPacketHeaderSize) return util::Result<void>();
        const PacketHeader header = ParsePacketHeader(open_.bytes().first<kPacketHeaderSize>());
        if (header.Size > kMaxUnitSize) return too_large(header.Size);
        const std::size_t whole = kPacketHeaderSize + header.Size;
        const std::size_t part = std::min(whole - open_.size(), read.size());
        Gather(read.first(part), whole);
        read = read.subspan(part);
        if (open_.size() < whole) return util::Result<void>();
        const std::span<const std::uint8_t> bytes = open_.bytes();
        packets_.push_back(Packet{header, bytes.subspan(kPacketHeaderSize), bytes});
        HandOver(done);
    }
    const PacketSplit split = ReadPackets(read, in_place_);
    if (split.Error) return too_large(ParsePacketHeader(split.Remainder.first<kPacketHeaderSize>()).Size);
    packets_.insert(packets_.end(), in_place_.begin(), in_place_.end());
    found_.clear();
    for (const Packet& packet : packets_) AppendPacketUnits(packet.Payload, found_);
    for (const Nalu& unit : found_) units_.push_back(unit.Data);
    open_.Assign(split.Remainder);
    return util::Result<void>();
}

void UnitCutter::Publish(Completed& done) {
    done.units_ = units_;
    done.packets_ = packets_;
}

util::Result<UnitCutter::Completed> UnitCutter::Cut(std::span<const std::uint8_t> read) {
    ClearForReuse(units_);
    ClearForReuse(packets_);
    ClearForReuse(in_place_);
    ClearForReuse(found_);
    gathered_count_ = 0;
    Completed done({}, {});
    util::Result<void> cut = framing_ == Framing::kStartCodes ? CutStartCodes(read, done) : CutPackets(read, done);
    if (!cut) return cut.error();
    Publish(done);
    return done;
}

std::optional<std::string> UnitCutter::Unfinished() const {
    const std::size_t open = pending();
    if (framing_ != Framing::kPackets || open == 0) return std::nullopt;
    if (open < kPacketHeaderSize) {
        return "the video ended inside a packet header (" + std::to_string(open) + " of " +
               std::to_string(kPacketHeaderSize) + " bytes)";
    }
    return "the video ended inside a packet (" + Bytes(open) + " of " + Bytes(PacketBytesNeeded(open_.bytes())) + ")";
}

}  // namespace app::scrcpy
