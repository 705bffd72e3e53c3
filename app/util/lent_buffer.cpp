#include "app/util/lent_buffer.hpp"

#include "app/util/byte_buffer.hpp"

#include <vector>

namespace app::util {

namespace {

// A thread keeps a few blocks for the readers whose bytes flow at the moment;
// the rest go back to the system, so a burst of slow clients does not leave
// its blocks behind.
constexpr std::size_t kSpareBlocks = 2;

struct Pool {
    std::vector<ByteBuffer> spare;
    std::size_t lent = 0;
};

thread_local Pool t_pool;

}  // namespace

LentBuffer LentBuffer::Borrow() {
    ByteBuffer block;
    if (!t_pool.spare.empty()) {
        block = std::move(t_pool.spare.back());
        t_pool.spare.pop_back();
    } else {
        block.Reserve(kBlockSize);
    }
    LentBuffer lent;
    lent.block_ = block.Detach();
    ++t_pool.lent;
    return lent;
}

void LentBuffer::GiveBack() {
    if (block_ == nullptr) return;
    ByteBuffer block = ByteBuffer::Adopt(std::exchange(block_, nullptr), kBlockSize);
    size_ = 0;
    if (t_pool.lent > 0) --t_pool.lent;
    if (t_pool.spare.size() < kSpareBlocks) t_pool.spare.push_back(std::move(block));
}

std::size_t LentBuffer::LentOnThisThread() { return t_pool.lent; }
std::size_t LentBuffer::SpareOnThisThread() { return t_pool.spare.size(); }

}  // namespace app::util
