#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace app::util {

// Bytes in a block lent by this thread's pool of read blocks; the block goes
// back to the pool when the LentBuffer is dropped. Idle readers hold none:
// they wait with no buffer and borrow one only for bytes that have arrived.
class LentBuffer {
public:
    // Every block has this much room: a flood is read in pieces this large. Not
    // a whole MiB: on loopback floods, reads of 1 MiB cost a sixth more CPU per
    // GB than reads of 960 KiB, with the same system calls (the kernel's copies
    // run slower).
    static constexpr std::size_t kBlockSize = 960 * 1024;

    LentBuffer() = default;
    LentBuffer(LentBuffer&& other) noexcept
        : block_(std::exchange(other.block_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          touched_(std::exchange(other.touched_, 0)) {}
    LentBuffer& operator=(LentBuffer&& other) noexcept {
        if (this != &other) {
            GiveBack();
            block_ = std::exchange(other.block_, nullptr);
            size_ = std::exchange(other.size_, 0);
            touched_ = std::exchange(other.touched_, 0);
        }
        return *this;
    }
    LentBuffer(const LentBuffer&) = delete;
    LentBuffer& operator=(const LentBuffer&) = delete;
    ~LentBuffer() { GiveBack(); }

    // A block from the pool, holding no bytes yet. Throws std::bad_alloc when
    // the system has no memory left.
    static LentBuffer Borrow();

    // The whole block, for a read into it; then Fill says how much it took.
    std::span<std::uint8_t> room() { return {block_, block_ ? kBlockSize : 0}; }
    void Fill(std::size_t count) {
        size_ = count;
        if (count > touched_) touched_ = count;
    }

    std::span<std::uint8_t> bytes() { return {block_, size_}; }
    std::span<const std::uint8_t> bytes() const { return {block_, size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // A reader is about to wait, so this thread may be going idle: spare blocks
    // whose pages a burst filled go back to the system once the thread has
    // borrowed nothing for a quarter of a second (a flood keeps borrowing, and
    // keeps its blocks).
    static void TrimWhenIdle(const boost::asio::any_io_executor& executor);

    // Blocks lent out and kept spare by this thread, for the tests.
    static std::size_t LentOnThisThread();
    static std::size_t SpareOnThisThread();

private:
    void GiveBack();

    std::uint8_t* block_ = nullptr;
    std::size_t size_ = 0;
    std::size_t touched_ = 0;  // the most bytes this block has ever held
};

}  // namespace app::util
