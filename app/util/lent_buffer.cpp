#include "app/util/lent_buffer.hpp"

#include "app/platform/platform.hpp"
#include "app/util/byte_buffer.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace app::util {

namespace {

// A thread keeps a few blocks for the readers whose bytes flow at the moment;
// the rest go back to the system, so a burst of slow clients does not leave
// its blocks behind.
constexpr std::size_t kSpareBlocks = 2;
// A spare block whose reads touched no more than this costs little to keep.
constexpr std::size_t kCheapToKeep = 64 * 1024;
constexpr auto kIdleBeforeTrim = std::chrono::milliseconds(250);

struct Spare {
    ByteBuffer block;
    std::size_t touched = 0;
};

struct Pool {
    std::vector<Spare> spare;
    std::size_t lent = 0;
    std::uint64_t borrows = 0;
    bool trim_armed = false;
};

thread_local Pool t_pool;

}  // namespace

LentBuffer LentBuffer::Borrow() {
    LentBuffer lent;
    if (!t_pool.spare.empty()) {
        lent.touched_ = t_pool.spare.back().touched;
        lent.block_ = t_pool.spare.back().block.Detach();
        t_pool.spare.pop_back();
    } else {
        ByteBuffer block(kBlockSize);
        lent.block_ = block.Detach();
    }
    ++t_pool.lent;
    ++t_pool.borrows;
    return lent;
}

void LentBuffer::GiveBack() {
    if (block_ == nullptr) return;
    ByteBuffer block = ByteBuffer::Adopt(std::exchange(block_, nullptr), kBlockSize);
    size_ = 0;
    if (t_pool.lent > 0) --t_pool.lent;
    if (t_pool.spare.size() < kSpareBlocks) t_pool.spare.push_back(Spare{std::move(block), touched_});
    touched_ = 0;
}

namespace {

bool Costly(const Spare& spare) { return spare.touched > kCheapToKeep; }

// Our io_contexts run on one thread each, so the wait ends on this thread.
void ArmTrim(const boost::asio::any_io_executor& executor) {
    Pool& pool = t_pool;
    pool.trim_armed = true;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, kIdleBeforeTrim);
    timer->async_wait([timer, executor, borrows = pool.borrows](boost::system::error_code ec) {
        Pool& pool = t_pool;
        pool.trim_armed = false;
        if (ec) return;
        if (pool.borrows == borrows && std::erase_if(pool.spare, Costly) > 0) platform::ReleaseFreeMemory();
        // Still in use: look again a second later.
        if (std::any_of(pool.spare.begin(), pool.spare.end(), Costly)) ArmTrim(executor);
    });
}

}  // namespace

void LentBuffer::TrimWhenIdle(const boost::asio::any_io_executor& executor) {
    Pool& pool = t_pool;
    if (pool.trim_armed || std::none_of(pool.spare.begin(), pool.spare.end(), Costly)) return;
    ArmTrim(executor);
}

std::size_t LentBuffer::LentOnThisThread() { return t_pool.lent; }
std::size_t LentBuffer::SpareOnThisThread() { return t_pool.spare.size(); }

}  // namespace app::util
