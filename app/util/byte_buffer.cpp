#include "app/util/byte_buffer.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace app::util {

namespace {

// Blocks this large are cut down before they are freed: freeing one whole
// teaches glibc's malloc to serve later blocks of that size from its heap,
// whose memory it keeps, instead of mapping them afresh.
constexpr std::size_t kLargeBlock = 128 * 1024;

}  // namespace

void ByteBuffer::Resize(std::size_t capacity) {
    if (capacity == 0) {
        Release();
        return;
    }
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(grown);
    capacity_ = capacity;
}

void ByteBuffer::Reserve(std::size_t capacity) {
    if (capacity > capacity_) Resize(capacity);
}

void ByteBuffer::Release() {
    if (data_ == nullptr) return;
    if (capacity_ >= kLargeBlock) {
        if (void* small = std::realloc(data_, 64)) data_ = static_cast<std::uint8_t*>(small);
    }
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

void ByteBuffer::Consume(std::size_t count) {
    count = std::min(count, size_);
    if (count == 0) return;
    std::memmove(data_, data_ + count, size_ - count);
    size_ -= count;
}

void ByteBuffer::Assign(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        Release();
        return;
    }
    if (capacity_ != bytes.size()) {
        // Fresh storage: the old block may be far larger than what it keeps now.
        Release();
        Resize(bytes.size());
    }
    std::memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
}

void ByteBuffer::Append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    Reserve(size_ + bytes.size());
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

std::uint8_t* ByteBuffer::Detach() {
    size_ = 0;
    capacity_ = 0;
    return std::exchange(data_, nullptr);
}

ByteBuffer ByteBuffer::Adopt(std::uint8_t* data, std::size_t capacity) {
    ByteBuffer buffer;
    buffer.data_ = data;
    buffer.capacity_ = data ? capacity : 0;
    return buffer;
}

}  // namespace app::util
