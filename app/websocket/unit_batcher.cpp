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
    constexpr std::size_t kKept = 16;
    list.clear();
    if (list.capacity() > kKept) {
        list.shrink_to_fit();
    }
}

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

std::span<std::uint8_t> UnitBatcher::Room() {
    DropSent();
    if (!buffer_.allocated()) {
        buffer_ = TakeReadBuffer();
        buffer_.Append(parked_.bytes());
        parked_.Release();
    }
    if (buffer_.capacity() - buffer_.size() < kMinRead) {
        buffer_.Reserve(std::max(buffer_.capacity() * 2, buffer_.size() + kMinRead));
    }
    return buffer_.room();
}

std::span<const std::span<const std::uint8_t>> UnitBatcher::Commit(std::size_t count) {
    buffer_.Commit(count);
    const auto remainder = scrcpy::ScrcpyService::ReceiveNalu(buffer_.bytes(), units_, resume_at_);
    sent_ = buffer_.size() - remainder.size();
    // The remainder moves to the front before the next read; the scan resumes where this one stopped.
    resume_at_ = scrcpy::NaluResumeAt(remainder);
    messages_.clear();
    for (const scrcpy::Nalu& unit : units_) messages_.push_back(unit.Data);
    return messages_;
}

void UnitBatcher::Park() {
    DropSent();
    Trim(units_);
    Trim(messages_);
    if (!buffer_.allocated() || buffer_.size() > kParkedMax) return;
    parked_.Assign(buffer_.bytes());
    buffer_.Consume(buffer_.size());
    GiveBack(std::move(buffer_));
}

}  // namespace app::websocket
