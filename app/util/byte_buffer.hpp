#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace app::util {

// Bytes in one block of their own, front to back: [data, data + size) is in use,
// the rest of the capacity is room for the next read. Grown with realloc, so
// that a large block can grow without a copy; its memory goes back to the
// system when it is released.
class ByteBuffer {
public:
    ByteBuffer() = default;
    explicit ByteBuffer(std::size_t capacity) { Reserve(capacity); }
    ByteBuffer(ByteBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ByteBuffer& operator=(ByteBuffer&& other) noexcept {
        if (this != &other) {
            Release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer() { Release(); }

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool allocated() const { return data_ != nullptr; }
    std::span<std::uint8_t> bytes() { return {data_, size_}; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    std::span<std::uint8_t> room() { return {data_ + size_, capacity_ - size_}; }

    // At least `capacity` bytes of storage; the bytes in use are kept. Throws
    // std::bad_alloc when the system has no memory left.
    void Reserve(std::size_t capacity);
    // Frees the storage.
    void Release();

    // `count` more bytes of the room are in use.
    void Commit(std::size_t count) { size_ += count; }
    // Drops the first `count` bytes; the rest moves to the front.
    void Consume(std::size_t count);
    // Holds exactly these bytes, in storage of their size (none when empty).
    void Assign(std::span<const std::uint8_t> bytes);
    // These bytes added behind the ones in use.
    void Append(std::span<const std::uint8_t> bytes);

    // Hands the storage over to the caller (the bytes in use are forgotten), or
    // takes storage of `capacity` bytes from one: for a pool of blocks.
    std::uint8_t* Detach();
    static ByteBuffer Adopt(std::uint8_t* data, std::size_t capacity);

private:
    void Resize(std::size_t capacity);

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace app::util
